// The launchctl and ps stand-in programs against a platform root of their own, with a real job.

#include "InstallationFixture.h"

#include "platform/PlatformRoot.h"

#include <cstdlib>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

const char* kSleeperJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>test.sleeper</string>
	<key>MachServices</key><dict><key>test.sleeper</key><true/></dict>
	<key>ProgramArguments</key><array><string>/bin/sleep</string><string>30</string></array>
</dict>
</plist>
)";

} // namespace

class LaunchctlStandInTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        fs::create_directories(root / "bin");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-launchctl", root / "bin/launchctl");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-ps", root / "bin/ps");
        fs::copy_file("/bin/sleep", root / "bin/sleep");
        writeFile(paths.jobs / "test.sleeper.plist", kSleeperJob);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        platform::resetRootForTesting();
    }
    void TearDown() override {
        // Never leave a sleeper behind.
        launchctl({"bootout", "system/test.sleeper"});
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        InstallationTest::TearDown();
    }
    CommandResult launchctl(std::vector<std::string> args) {
        args.insert(args.begin(), (root / "bin/launchctl").string());
        return RuntimeProcess::run(args);
    }
    std::string job() const { return (paths.jobs / "test.sleeper.plist").string(); }
};

TEST_F(LaunchctlStandInTest, BootstrapStartsPrintShowsBootoutStops) {
    auto r = launchctl({"print", "system/test.sleeper"});
    EXPECT_EQ(r.status, 113);
    EXPECT_EQ(str(r.error), "Bad request.\nCould not find service \"test.sleeper\" in domain for system\n");

    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    r = launchctl({"print", "system/test.sleeper"});
    ASSERT_EQ(r.status, 0);
    const std::string printed = r.text();
    EXPECT_NE(printed.find("\tstate = running\n"), std::string::npos) << printed;
    const auto at = printed.find("\tpid = ");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string pid = printed.substr(at + 7, printed.find('\n', at) - at - 7);

    r = RuntimeProcess::run({(root / "bin/ps").string(), "-p", pid, "-o", "comm="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text(), (root / "bin/sleep").string() + "\n");

    r = launchctl({"bootstrap", "system", job()});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(str(r.error), "Bootstrap failed: 5: Input/output error\n");

    // The installer's own stop: bootout, then wait through ps until the process has gone.
    const NativeInstallation installation(paths);
    installation.stopService("test.sleeper", "sleep", root / "bin");
    EXPECT_NE(RuntimeProcess::run({(root / "bin/ps").string(), "-p", pid, "-o", "comm="}).status, 0);
    EXPECT_EQ(launchctl({"print", "system/test.sleeper"}).status, 113);

    r = launchctl({"bootout", "system/test.sleeper"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(str(r.error), "Boot-out failed: 3: No such process\n");
}

TEST_F(LaunchctlStandInTest, KickstartEnableDisable) {
    auto r = launchctl({"kickstart", "system/test.sleeper"});
    EXPECT_EQ(r.status, 113);
    EXPECT_EQ(str(r.error), "Could not find service \"test.sleeper\" in domain for system\n");

    EXPECT_EQ(launchctl({"disable", "system/test.sleeper"}).status, 0);
    r = launchctl({"print-disabled", "system"});
    EXPECT_NE(r.text().find("\t\"test.sleeper\" => disabled\n"), std::string::npos) << r.text();
    r = launchctl({"bootstrap", "system", job()});
    EXPECT_EQ(r.status, 119);
    EXPECT_EQ(str(r.error), "Bootstrap failed: 119: Service is disabled\n");

    EXPECT_EQ(launchctl({"enable", "system/test.sleeper"}).status, 0);
    EXPECT_NE(launchctl({"print-disabled", "system"}).text().find("\"test.sleeper\" => enabled"), std::string::npos);
    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    EXPECT_EQ(launchctl({"kickstart", "system/test.sleeper"}).status, 0);
    EXPECT_NE(launchctl({"print", "system/test.sleeper"}).text().find("state = running"), std::string::npos);
}

TEST_F(LaunchctlStandInTest, RefusesJobFilesLaunchdWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void()> make;
        int status;
    };
    const fs::path file = paths.jobs / "bad.plist";
    const Case cases[] = {
        {"missing", [] {}, 2},
        {"group-writable", [&] { writeFile(file, kSleeperJob, 0664); }, 5},
        {"not a property list", [&] { writeFile(file, "junk"); }, 5},
        {"no label", [&] { writeFile(file, "<plist><dict><key>ProgramArguments</key><array><string>/bin/sleep</string></array></dict></plist>"); }, 5},
        {"no program", [&] { writeFile(file, "<plist><dict><key>Label</key><string>x</string></dict></plist>"); }, 5},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        c.make();
        EXPECT_EQ(launchctl({"bootstrap", "system", file.string()}).status, c.status) << c.name;
    }
    EXPECT_EQ(launchctl({"print", "nonsense"}).status, 64);
    EXPECT_EQ(RuntimeProcess::run({(root / "bin/ps").string(), "-p", "abc", "-o", "comm="}).status, 1);
}
