#include "app/client/AppBackend.h"
#include "app/client/L10n.h"
#include "control/RuntimeProcess.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

// Contains double quotes and must reach the helper's request unchanged.
const std::string requirement = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";

Preferences settings() {
    Configuration configuration;
    configuration.serviceIdentifier = "6C8E1D4A-1111-2222-3333-444455556666";
    configuration.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    return Preferences{{VPNSetting{configuration, true}}};
}

// A file that cannot be opened reads as empty, so ranWith() gives no lines when the helper has not
// run.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A bundle whose "helper" records how the administrator shell ran it, and the osascript stand-in
// with an authorization agent, all under a temporary directory whose name needs quoting.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The set-up installs an authorization agent under the platform root, so it stops here
        // rather than touch the real system.
        ASSERT_NE(platform::root(), fs::path("/"));
        test::installAgent(platform::root(), dir.path() / "decision");
        decide(0);
        fs::path bundle = dir.path() / "Tarnvik.app" / "Contents";
        environment.daemon = bundle / "Library/LaunchServices/tarnix_splitd";
        // The script writes its own path and its arguments to "ran", one per line. It copies the
        // request named by its second argument, because the staging folder is gone when the test
        // looks. If "ran.fail" exists, its text goes to standard error and the script exits with
        // 1.
        test::writeFile(environment.daemon, "#!/bin/sh\n"
                                            "out=" + AppBackend::shellQuote((dir.path() / "ran").string()) + "\n"
                                            "printf '%s\\n' \"$0\" \"$@\" > \"$out\"\n"
                                            "if [ -n \"$2\" ]; then cat \"$2\" > \"$out.request\"; fi\n"
                                            "if [ -e \"$out.fail\" ]; then cat \"$out.fail\" >&2; exit 1; fi\n"
                                            "echo 'Operation completed.'\n");
        ::chmod(environment.daemon.c_str(), 0755);
        environment.jobFile = bundle / "Resources/net.morvell.util.tarnvik.splitd.plist";
        test::writeFile(environment.jobFile, plist::toXML(PlistDict{{"Label", "net.morvell.util.tarnvik.splitd"}}));
        // Spaces, both kinds of quote and a backslash: staged paths must survive quoting for the
        // shell as well as for AppleScript.
        environment.temporaryDirectory = dir.path() / "it's \"a\" \\ tmp";
        fs::create_directories(environment.temporaryDirectory);
        environment.osascript = std::string(TARNVIK_BIN_DIR) + "/standin-osascript";
        environment.process = [](const std::vector<std::string>& arguments, double timeout) {
            return RuntimeProcess::checked(arguments, timeout);
        };
        environment.requirement = [] { return requirement; };
        environment.user = 501;
        environment.inventory = [this] {
            // Counted before the possible throw, so failed reads count too.
            ++inventoryCalls;
            if (!inventoryReadable) throw PlatformError("inventory unreadable");
            return inventory;
        };
        environment.execute = [this](const ControlRequest& request) { sent.push_back(request.action); };
        inventory.installed = true;
    }

    // In these tests 0 lets the request through and 2 makes the operation end in a
    // CancellationError.
    void decide(int decision) { test::writeFile(dir.path() / "decision", std::to_string(decision)); }
    bool stagingLeft() const { return !fs::is_empty(environment.temporaryDirectory); }
    // The first line is the path the helper was started by, and its arguments follow.
    std::vector<std::string> ranWith() const {
        std::vector<std::string> lines;
        std::istringstream in(contents(dir.path() / "ran"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir;
    AppBackend::Environment environment;
    Inventory inventory;
    bool inventoryReadable = true;
    int inventoryCalls = 0;
    std::vector<std::string> sent;
};

TEST(AppBackend, ShellQuote) {
    // An empty argument needs a visible pair of quotes, or the shell would drop it.
    EXPECT_EQ(AppBackend::shellQuote(""), "''");
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
    // opens again.
    EXPECT_EQ(AppBackend::shellQuote("a'b"), "'a'\\''b'");
    EXPECT_EQ(AppBackend::shellQuote("$(rm -rf /) \"x\" \\"), "'$(rm -rf /) \"x\" \\'");
}

TEST_F(BackendTest, UnknownOperationsReadNothing) {
    // Names are case-sensitive, and they are checked before the inventory is read, hence the count
    // of zero.
    for (const char* name : {"Apply", "remove", ""})
        EXPECT_EQ(test::helperError([&] { AppBackend::operate(name, settings(), environment); }), "Unknown operation");
    EXPECT_EQ(inventoryCalls, 0);
}

TEST_F(BackendTest, NothingHappensWithoutAnInventory) {
    inventoryReadable = false;
    for (const char* name : {"apply", "configure", "uninstall"})
        EXPECT_THROW(AppBackend::operate(name, settings(), environment), PlatformError);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(stagingLeft());
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST_F(BackendTest, Configure) {
    struct Case {
        // A needed update blocks configure unless it concerns metadata only. The third case lacks
        // settings as well, yet expects the update message, so the state of the helper is checked
        // before the settings.
        bool installed, needsUpdate, metadataOnly;
        std::optional<Preferences> config;
        std::string error;
    } cases[] = {
        {true, false, false, settings(), ""},
        {true, true, true, settings(), ""},
        {true, true, false, std::nullopt, "Update the helper before changing its settings"},
        {false, false, false, settings(), "Update the helper before changing its settings"},
        {true, false, false, std::nullopt, "Missing VPN settings"},
    };
    for (const auto& c : cases) {
        inventory.installed = c.installed;
        inventory.needsUpdate = c.needsUpdate;
        inventory.metadataUpdateOnly = c.metadataOnly;
        // The list belongs to the fixture and would otherwise carry over from the previous case.
        sent.clear();
        if (c.error.empty()) {
            AppBackend::operate("configure", c.config, environment);
            EXPECT_EQ(sent, std::vector<std::string>{"configure"});
        } else {
            EXPECT_EQ(test::helperError([&] { AppBackend::operate("configure", c.config, environment); }), c.error);
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST_F(BackendTest, ApplyRunsTheStagedHelperAsAdministrator) {
    AppBackend::operate("apply", settings(), environment);
    std::vector<std::string> args = ranWith();
    ASSERT_EQ(args.size(), 3u);
    // The helper runs from a copy in its own "Tarnvik-" folder, not from the bundle.
    const fs::path staged = fs::path(args[0]).parent_path();
    EXPECT_EQ(staged.parent_path(), environment.temporaryDirectory);
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(staged.filename().string().rfind("Tarnvik-", 0), 0u);
    EXPECT_EQ(args[1], "install");
    EXPECT_EQ(args[2], (staged / "request.plist").string());
    // Reads the copy made by the script, since the original was deleted with the staging folder.
    PlistValue request = plist::parse(contents(dir.path() / "ran.request"));
    ASSERT_TRUE(request.isDictionary());
    EXPECT_EQ(request.asDictionary()->size(), 2u);
    EXPECT_EQ(*request.find("control")->find("clientRequirement")->asString(), requirement);
    EXPECT_EQ(*request.find("control")->find("userID")->asInteger(), 501);
    EXPECT_NO_THROW(Preferences::fromPlist(*request.find("configuration")).validate());
    EXPECT_FALSE(stagingLeft());
}

TEST_F(BackendTest, UninstallHasTwoWords) {
    AppBackend::operate("uninstall", std::nullopt, environment);
    std::vector<std::string> args = ranWith();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], "uninstall");
    // The script copies a request only when it gets a second argument, so this file would betray
    // one.
    EXPECT_FALSE(fs::exists(dir.path() / "ran.request"));
    EXPECT_FALSE(stagingLeft());
}

TEST_F(BackendTest, FailuresLeaveNoStagingBehind) {
    EXPECT_EQ(test::helperError([&] { AppBackend::operate("apply", std::nullopt, environment); }), "Missing VPN settings");
    Preferences invalid = settings();
    invalid.connections[0].configuration.protectedSubnets = {{"10.0.0.1", "255.0.0.0"}};
    EXPECT_EQ(test::helperError([&] { AppBackend::operate("apply", invalid, environment); }),
              "Invalid or non-canonical protected subnet");
    // One below the accepted 501.
    environment.user = 500;
    EXPECT_EQ(test::helperError([&] { AppBackend::operate("apply", settings(), environment); }),
              "Invalid control-service identity");
    environment.user = 501;
    // All three refusals must come before the helper starts. This check works only while no
    // earlier step in the test has run it.
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));

    decide(2);
    EXPECT_THROW(AppBackend::operate("apply", settings(), environment), CancellationError);
    EXPECT_THROW(AppBackend::operate("uninstall", std::nullopt, environment), CancellationError);
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));

    decide(0);
    // From here on the helper fails. Its message comes back inside the osascript error, with the
    // exit status 1 in parentheses, so the test searches for that part only.
    test::writeFile(dir.path() / "ran.fail", "Could not write helper installation files\n");
    std::string error = test::helperError([&] { AppBackend::operate("uninstall", std::nullopt, environment); });
    EXPECT_NE(error.find("execution error: Could not write helper installation files (1)"), std::string::npos) << error;
    EXPECT_EQ(L10n::error(HelperError(error)),
              "The operation could not be completed.\nDetails: " + error); // no table in this test
    EXPECT_FALSE(stagingLeft());

    // Uninstall needs the job file as well, and its absence must not leave a half-filled staging
    // folder.
    fs::remove(environment.jobFile);
    EXPECT_THROW(AppBackend::operate("uninstall", std::nullopt, environment), PlatformError);
    EXPECT_FALSE(stagingLeft());
}

} // namespace
} // namespace tarnvik
