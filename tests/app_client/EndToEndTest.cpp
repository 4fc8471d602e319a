// The backend, the control client and the inventory against the real helper on a fresh platform
// root, with the application side played by an ordinary user (user ID at least 501): the test runs
// this very program as that user, for the test AsTheUser: to install and configure, to stop the
// helper and to remove it. The user asks launchd itself whether the job runs; root checks it too
// between the phases.

#include "app/client/AppBackend.h"
#include "app/client/NativeControl.h"
#include "control/RuntimeProcess.h"
#include "platform/AppBundle.h"
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "tv-appclient-e2e";
const std::uint32_t kUID = 1744;
const std::string kService = "6C8E1D4A-1111-2222-3333-444455556666";
const std::string bin = TARNVIK_BIN_DIR;

Preferences settings(const std::string& subnet, const std::string& mask) {
    Configuration configuration;
    configuration.serviceIdentifier = kService;
    configuration.protectedSubnets = {{subnet, mask}};
    return Preferences{{VPNSetting{configuration, true}}};
}

CommandResult runAsRoot(std::vector<std::string> arguments, const fs::path& root) {
    arguments.insert(arguments.begin(), {"/usr/bin/env", "TARNVIK_PLATFORM_ROOT=" + root.string()});
    return RuntimeProcess::run(arguments, 60);
}

std::string text(const CommandResult& r) {
    return std::string(r.output.begin(), r.output.end()) + std::string(r.error.begin(), r.error.end());
}

TEST(EndToEnd, OrdinaryUserInstallsConfiguresStopsAndRemovesTheHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the user";
    if (std::getenv("TARNVIK_E2E_BUNDLE")) GTEST_SKIP() << "the user's half";
    // An administrator ("sudo" group) with passwordless sudo, as the osascript stand-in needs.
    // useradd may find the user database locked by a parallel test: try again.
    passwd* user = nullptr;
    for (int attempt = 0; attempt < 20 && !(user = ::getpwnam(kUser.c_str())); ++attempt) {
        std::system(("useradd -M -N -u " + std::to_string(kUID) + " -G sudo -s /bin/sh " + kUser + " >/dev/null 2>&1").c_str());
        if (!(user = ::getpwnam(kUser.c_str()))) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->pw_uid, kUID);
    test::writeFile("/etc/sudoers.d/tarnvik-appclient-e2e", kUser + " ALL=(root) NOPASSWD: ALL\n");
    fs::permissions("/etc/sudoers.d/tarnvik-appclient-e2e", fs::perms(0440));

    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path root = dir.path() / "root";
    ASSERT_EQ(RuntimeProcess::run({bin + "/platformctl", "init", root.string()}).status, 0);
    ASSERT_EQ(runAsRoot({bin + "/platformctl", "authorization", "agent", "allow"}, root).status, 0);
    CommandResult added = runAsRoot({bin + "/platformctl", "vpn", "add", kService, "Office"}, root);
    ASSERT_EQ(added.status, 0) << text(added);

    const fs::path bundle = dir.path() / "Tarnvik.app";
    fs::create_directories(bundle / "Contents/Library/LaunchServices");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy_file(bin + "/tarnix_splitd", bundle / "Contents/Library/LaunchServices/tarnix_splitd");
    fs::copy_file(bin + "/net.morvell.util.tarnvik.splitd.plist",
                  bundle / "Contents/Resources/net.morvell.util.tarnvik.splitd.plist");

    auto asTheUser = [&](const std::string& phase) {
        CommandResult half = RuntimeProcess::run(
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUID), "--regid=" + std::to_string(user->pw_gid),
             "--init-groups", "/usr/bin/env", "TARNVIK_PLATFORM_ROOT=" + root.string(),
             "TARNVIK_E2E_BUNDLE=" + bundle.string(), "TARNVIK_E2E_PHASE=" + phase, "HOME=/tmp",
             bin + "/app_client_tests", "--gtest_filter=EndToEnd.AsTheUser"},
            240);
        EXPECT_EQ(half.status, 0) << text(half);
        EXPECT_NE(text(half).find("[  PASSED  ] 1 test"), std::string::npos) << text(half);
    };
    asTheUser("install");
    // launchd's view of the job, as root sees it.
    CommandResult print =
        runAsRoot({(root / "bin/launchctl").string(), "print", "system/net.morvell.util.tarnvik.splitd"}, root);
    EXPECT_NE(text(print).find("state = running"), std::string::npos) << text(print);
    asTheUser("stop");
    print = runAsRoot({(root / "bin/launchctl").string(), "print", "system/net.morvell.util.tarnvik.splitd"}, root);
    EXPECT_EQ(text(print).find("state = running"), std::string::npos) << text(print);
    asTheUser("remove");
    print = runAsRoot({(root / "bin/launchctl").string(), "print", "system/net.morvell.util.tarnvik.splitd"}, root);
    EXPECT_NE(print.status, 0) << text(print);
    // Whatever happened, nothing of the helper keeps running.
    runAsRoot({bin + "/tarnix_splitd", "uninstall"}, root);
}

TEST(EndToEnd, AsTheUser) {
    const char* bundle = std::getenv("TARNVIK_E2E_BUNDLE");
    if (!bundle) GTEST_SKIP() << "run by OrdinaryUserInstallsConfiguresStopsAndRemovesTheHelper";
    ASSERT_GE(::getuid(), 501u);
    platform::AppBundle::setMainForTesting(fs::path(bundle));

    const std::string phase = std::getenv("TARNVIK_E2E_PHASE") ? std::getenv("TARNVIK_E2E_PHASE") : "";
    if (phase == "install") {
        AppBackend::operate("apply", settings("10.0.0.0", "255.0.0.0"));
        Inventory inventory = AppBackend::inventory();
        EXPECT_TRUE(inventory.installed);
        EXPECT_TRUE(inventory.enabled);
        EXPECT_TRUE(inventory.running);
        EXPECT_FALSE(inventory.needsUpdate);
        ASSERT_EQ(inventory.vpns.size(), 1u);
        EXPECT_EQ(inventory.vpns[0].id, "service:" + kService);

        AppBackend::operate("configure", settings("172.16.0.0", "255.240.0.0"));
        inventory = AppBackend::inventory();
        ASSERT_TRUE(inventory.configuration);
        ASSERT_EQ(inventory.configuration->connections.size(), 1u);
        EXPECT_EQ(inventory.configuration->connections[0].configuration.protectedSubnets[0].address, "172.16.0.0");
        EXPECT_FALSE(inventory.needsUpdate);
    } else if (phase == "stop") {
        EXPECT_TRUE(AppBackend::inventory().running);
        EXPECT_TRUE(NativeControl::daemonIsRunning());
        NativeControl::stopDaemon();
        EXPECT_FALSE(NativeControl::daemonIsRunning());
        EXPECT_FALSE(AppBackend::inventory().running);
    } else {
        ASSERT_EQ(phase, "remove");
        AppBackend::operate("uninstall", std::nullopt);
        Inventory inventory = AppBackend::inventory();
        EXPECT_FALSE(inventory.installed);
        EXPECT_FALSE(inventory.enabled);
        EXPECT_FALSE(inventory.running);
    }
}

} // namespace
} // namespace tarnvik
