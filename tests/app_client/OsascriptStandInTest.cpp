#include "control/RuntimeProcess.h"
#include "platform/AuthorizationAgent.h"
#include "platform/PlatformRoot.h"
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarnvik {
namespace {

// The stand-in run against the test's platform root with an agent that exits with agentStatus.
class OsascriptTest : public ::testing::Test {
protected:
    // A failed fatal check here keeps the test body from running, so no script is started against
    // the real root.
    void SetUp() override {
        ASSERT_NE(platform::root(), std::filesystem::path("/")); // never the machine's own files
        test::installAgent(platform::root(), dir.path() / "decision");
    }
    CommandResult run(const std::string& script, int decision = 0) {
        test::writeFile(dir.path() / "decision", std::to_string(decision));
        return RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/standin-osascript", "-e", script}, 20);
    }
    static std::string errorText(const CommandResult& r) { return std::string(r.error.begin(), r.error.end()); }
    // command is pasted in as it is, so callers must already have escaped its quotes and
    // backslashes for the script string.
    static std::string shell(const std::string& command) {
        return "do shell script \"" + command + "\" with administrator privileges";
    }
    test::TempDir dir;
};

TEST_F(OsascriptTest, RunsTheCommandWhenAllowed) {
    // Three layers of quoting are undone in turn: C++ turns c\\\\d into c\\d, the script string
    // turns that into c\d, and the shell's single quotes leave it alone. The leading 0 is the user
    // id the command sees.
    CommandResult r = run(shell("printf '%s|%s|%s' \\\"$(id -u)\\\" 'a\\\"b' 'c\\\\d'; echo ignored >&2"));
    EXPECT_EQ(r.status, 0) << errorText(r);
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "0|a\"b|c\\d");
}

TEST_F(OsascriptTest, ReportsFailuresAsTheSystemDoes) {
    const std::string failing = shell("echo 'Could not write helper installation files' >&2; exit 3");
    CommandResult r = run(failing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorText(r), "0:" + std::to_string(failing.size()) +
                                ": execution error: Could not write helper installation files (3)\n");
    // With nothing on standard error, a general sentence takes the place of the command's text.
    r = run(shell("exit 4"));
    EXPECT_NE(errorText(r).find("execution error: The command exited with a non-zero status. (4)"), std::string::npos);
}

TEST_F(OsascriptTest, TheAgentDecides) {
    const std::filesystem::path marker = dir.path() / "ran";
    const std::string touch = shell("touch " + marker.string());
    CommandResult r = run(touch, 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(errorText(r).find("execution error: User canceled. (-128)"), std::string::npos);
    r = run(touch, 1);
    EXPECT_NE(errorText(r).find("execution error: The administrator user name or password was incorrect. (-60007)"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same command creates the marker once allowed, which proves that its absence above came
    // from the refusals.
    EXPECT_EQ(run(touch, 0).status, 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(OsascriptTest, OnlyTheOneScriptForm) {
    const std::filesystem::path marker = dir.path() / "ran";
    // The agent would allow all of these, so it is the form that is refused: no privileges clause,
    // a second statement, another verb, and an unknown escape.
    for (const std::string& script : {
             "do shell script \"touch " + marker.string() + "\"",
             "do shell script \"touch " + marker.string() + "\" with administrator privileges\ndisplay dialog \"x\"",
             "display dialog \"touch " + marker.string() + "\"",
             "do shell script \"touch " + marker.string() + "\\q\" with administrator privileges",
         }) {
        CommandResult r = run(script);
        EXPECT_EQ(r.status, 1) << script;
        EXPECT_NE(errorText(r).find("syntax error"), std::string::npos) << script;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A valid script fails as well when the "-e" before it is left out.
    EXPECT_EQ(RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/standin-osascript", shell("true")}).status, 1);
}

} // namespace
} // namespace tarnvik
