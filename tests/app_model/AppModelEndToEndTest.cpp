// The application model against the real helper on a fresh platform root. Root sets up an
// ordinary administrator (user ID at least 501) and drives the VPN with platformctl; the model's
// side runs as that user in this very program (the test ModelEndToEnd.AsTheUser): it installs the
// helper, then sees the connected VPN split and switches split routing off and on for the current
// connection through the daemon.

#include "app/model/AppModel.h"

#include "app/client/L10n.h"
#include "app_client/EndToEndWorld.h"
#include "platform/AppBundle.h"

#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "tv-appmodel-e2e";
const std::uint32_t kUID = 1745;
const std::string kService = "7D9F2E5B-1111-2222-3333-444455556677";

TEST(ModelEndToEnd, ConnectedSplitVPNIsAppliedAndSwitchedForTheConnectionThroughTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the user";
    if (std::getenv("TARNVIK_E2E_BUNDLE")) GTEST_SKIP() << "the user's half";
    test::EndToEndWorld world(kUser, kUID, kService, "app_model_tests");
    ASSERT_NO_FATAL_FAILURE(world.ready());
    world.asTheUser("ModelEndToEnd.AsTheUser", "install");
    const std::string platformctl = test::EndToEndWorld::bin() + "/platformctl";
    CommandResult connected =
        world.asRoot({platformctl, "vpn", "connect", kService, "--address", "10.8.0.5", "--server", "198.51.100.7"});
    ASSERT_EQ(connected.status, 0) << test::text(connected);
    world.asTheUser("ModelEndToEnd.AsTheUser", "toggle");
    world.asRoot({platformctl, "vpn", "disconnect", kService});
}

// The model as the application makes it, refreshed until `done` holds. A refresh asked for while
// another one runs (such as the one that ends an operation) returns at once and is served later:
// the running one is waited for too, so that its result, not the state before it, is judged.
bool refreshUntil(AppModel& model, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        bool finished = false;
        [](AppModel& m, bool& flag) -> QCoro::Task<> {
            QCoro::Task<> refreshed = m.refresh();
            co_await refreshed;
            flag = true;
        }(model, finished);
        if (!QTest::qWaitFor([&] { return finished && !model.refreshing() && !model.busy(); }, 30000)) return false;
        if (done()) return true;
        QTest::qWait(100);
    }
    return false;
}

TEST(ModelEndToEnd, AsTheUser) {
    const char* bundle = std::getenv("TARNVIK_E2E_BUNDLE");
    if (!bundle) GTEST_SKIP() << "run by ConnectedSplitVPNIsAppliedAndSwitchedForTheConnectionThroughTheDaemon";
    ASSERT_GE(::getuid(), 501u);
    platform::AppBundle::setMainForTesting(fs::path(bundle));
    const std::string phase = std::getenv("TARNVIK_E2E_PHASE") ? std::getenv("TARNVIK_E2E_PHASE") : "";

    AppModel model;
    if (phase == "install") {
        Configuration c;
        c.serviceIdentifier = kService;
        c.protectedSubnets = {{"172.16.0.0", "255.240.0.0"}};
        model.perform("apply", Preferences{{VPNSetting{c, true}}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy() && !model.refreshing(); }, 120000));
        EXPECT_EQ(model.error(), std::nullopt);
        EXPECT_EQ(model.message(), L10n::text("Settings applied."));
        ASSERT_TRUE(model.snapshot());
        EXPECT_TRUE(model.snapshot()->installed);
        EXPECT_TRUE(model.snapshot()->running);
        EXPECT_TRUE(model.runtimeAvailable());
        return;
    }
    ASSERT_EQ(phase, "toggle");
    ASSERT_TRUE(refreshUntil(model, [&] { return model.snapshot() && model.snapshot()->vpns.size() == 1; }));
    const VPNRecord vpn = model.snapshot()->vpns[0];
    ASSERT_EQ(vpn.id, "service:" + kService);
    ASSERT_TRUE(refreshUntil(model, [&] { return model.splitIsActive(vpn); })) << model.routingStatus(vpn);
    EXPECT_EQ(model.routingStatus(vpn), L10n::text("Active"));
    EXPECT_FALSE(model.temporaryNotice(vpn));

    ASSERT_TRUE(model.canToggleTemporary(vpn)) << *model.temporaryUnavailableReason(vpn);
    model.toggleTemporary(vpn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 60000));
    EXPECT_EQ(model.error(), std::nullopt);
    ASSERT_TRUE(refreshUntil(model, [&] { return !model.appliedSplitVPNs().count(vpn.id); }));
    EXPECT_EQ(model.temporaryModes(), (std::map<std::string, bool>{{vpn.id, false}}));
    EXPECT_EQ(model.routingState(vpn), SplitRoutingState::off());
    EXPECT_EQ(model.temporaryNotice(vpn), L10n::text("Split routing temporarily off."));

    ASSERT_TRUE(refreshUntil(model, [&] { return model.canToggleTemporary(vpn); }));
    model.toggleTemporary(vpn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 60000));
    EXPECT_EQ(model.error(), std::nullopt);
    ASSERT_TRUE(refreshUntil(model, [&] { return model.splitIsActive(vpn); }));
    EXPECT_EQ(model.temporaryModes(), (std::map<std::string, bool>{{vpn.id, true}}));
    EXPECT_FALSE(model.temporaryNotice(vpn));
}

} // namespace
} // namespace tarnvik
