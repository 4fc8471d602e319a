// The backend, the control client and the inventory against the real helper on a fresh platform
// root, with the application side played by an ordinary user (user ID at least 501): the test runs
// this very program as that user, for the test AsTheUser: to install and configure, to stop the
// helper and to remove it. The user asks launchd itself whether the job runs; root checks it too
// between the phases.

#include "app/client/AppBackend.h"
#include "app/client/NativeControl.h"
#include "control/RuntimeProcess.h"
#include "platform/AppBundle.h"
#include "EndToEndWorld.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "tv-appclient-e2e";
const std::uint32_t kUID = 1744;
const std::string kService = "6C8E1D4A-1111-2222-3333-444455556666";

Preferences settings(const std::string& subnet, const std::string& mask) {
    Configuration configuration;
    configuration.serviceIdentifier = kService;
    configuration.protectedSubnets = {{subnet, mask}};
    return Preferences{{VPNSetting{configuration, true}}};
}

TEST(EndToEnd, OrdinaryUserInstallsConfiguresStopsAndRemovesTheHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the user";
    if (std::getenv("TARNVIK_E2E_BUNDLE")) GTEST_SKIP() << "the user's half";
    test::EndToEndWorld world(kUser, kUID, kService, "app_client_tests");
    ASSERT_NO_FATAL_FAILURE(world.ready());
    const std::string launchctl = (world.root() / "bin/launchctl").string();
    const std::string job = "system/net.morvell.util.tarnvik.splitd";

    world.asTheUser("EndToEnd.AsTheUser", "install");
    // launchd's view of the job, as root sees it.
    CommandResult print = world.asRoot({launchctl, "print", job});
    EXPECT_NE(test::text(print).find("state = running"), std::string::npos) << test::text(print);
    world.asTheUser("EndToEnd.AsTheUser", "stop");
    print = world.asRoot({launchctl, "print", job});
    EXPECT_EQ(test::text(print).find("state = running"), std::string::npos) << test::text(print);
    world.asTheUser("EndToEnd.AsTheUser", "remove");
    print = world.asRoot({launchctl, "print", job});
    EXPECT_NE(print.status, 0) << test::text(print);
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
