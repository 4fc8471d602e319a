// The command line of the real program against a fresh platform root.

#include "DaemonFixture.h"

#include <regex>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

const std::string kUsage = "Usage: tarnix_splitd check|run|restore --config FILE --journal FILE [--seconds N]";
const std::string kAdmin = "This action requires administrator rights";

// The message of a report line: the time stamp and one blank cut off.
std::string reported(const std::string& out) {
    auto line = out.substr(0, out.find('\n'));
    return line.size() > 21 ? line.substr(21) : line;
}

using CommandLine = DaemonRoot;

TEST_F(CommandLine, ModesArgumentsAndPrivilege) {
    install();
    const std::string c = config.string(), j = journal.string(), d = daemon.string();
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::optional<Account> as;
        std::string out; // the reported message, when there is one
        std::string err;
    };
    const std::vector<Case> cases{
        {"no arguments", {d}, std::nullopt, "Error: " + kUsage, ""},
        {"unknown mode", {d, "split", "--config", c, "--journal", j}, std::nullopt, "Error: " + kUsage, ""},
        {"--config last", {d, "check", "--journal", j, "--config"}, std::nullopt, "Error: " + kUsage, ""},
        {"--journal missing", {d, "restore", "--config", c}, std::nullopt, "Error: " + kUsage, ""},
        {"restore as a user", {d, "restore", "--config", c, "--journal", j}, plain, "Error: " + kAdmin, ""},
        {"run as a user", {d, "run", "--config", c, "--journal", j}, plain, "Error: " + kAdmin, ""},
        // The installer runs the right modes and takes their standard error as the failure's text.
        {"install-right as a user", {d, "install-right"}, plain, "Error: " + kAdmin, kAdmin + "\n"},
        {"remove-right as a user", {d, "remove-right"}, plain, "Error: " + kAdmin, kAdmin + "\n"},
        {"install as a user", {d, "install", "/tmp/request.plist"}, plain, "", kAdmin + "\n"},
        {"uninstall as a user", {d, "uninstall"}, plain, "", kAdmin + "\n"},
        {"install without a request", {d, "install"}, std::nullopt, "", "Invalid installation request\n"},
        {"uninstall with arguments", {d, "uninstall", "now"}, std::nullopt, "", "Unknown operation\n"},
        {"four seconds", {d, "run", "--config", c, "--journal", j, "--seconds", "4"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
        {"thirty-one seconds", {d, "run", "--config", c, "--journal", j, "--seconds", "31"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
        {"not a number", {d, "run", "--config", c, "--journal", j, "--seconds", "5s"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
    };
    for (const auto& k : cases) {
        auto r = run(k.argv, k.as);
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_EQ(reported(r.out), k.out) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
    }
    // Report lines carry an ISO-8601 time in UTC.
    auto r = run({d});
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ Error: "))) << r.out;
}

TEST_F(CommandLine, CheckAsAUserChangesAndCreatesNothing) {
    install();
    connectVpn();
    fs::remove_all(runtimeDir);
    const auto before = snapshot();
    auto r = run({daemon.string(), "check", "--config", config.string(), "--journal", journal.string()}, plain);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Read-only check passed; no system state changed."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(runtimeDir));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CommandLine, RestoreWithoutJournalsSucceedsAndCreatesTheJournalDirectory) {
    install();
    fs::remove_all(runtimeDir);
    auto r = run({daemon.string(), "restore", "--config", config.string(), "--journal", journal.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(reported(r.out), "Routing journal restored or session already ended.");
    struct stat st {};
    ASSERT_EQ(::stat(runtimeDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CommandLine, RunWithoutAControlServiceStopsItsEnginesAndFails) {
    install();
    connectVpn();
    const auto seed = snapshot();
    fs::remove(installDir / "control.plist");
    pid_t pid = startDaemon();
    EXPECT_EQ(reap(pid), 1);
    EXPECT_NE(daemonLog().find("Error: "), std::string::npos);
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());
}

} // namespace
