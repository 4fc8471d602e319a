#include "app/shell/ControllerView.h"
#include "app/shell/MainWindowRules.h"
#include "app/shell/MenuRowButton.h"

#include "ShellWorld.h"

#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using test::vpn;

const std::string A = "1A000000-0000-4000-8000-000000000001";
const std::string B = "2B000000-0000-4000-8000-000000000002";
const std::string C = "3C000000-0000-4000-8000-000000000003";
const std::string G = "4D000000-0000-4000-8000-000000000004";

TEST(MainWindowRulesTest, StatusLineTakesTheFirstThatApplies) {
    using Kind = MainStatusLine::Kind;
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> connection, model;
        bool quitting, busy;
        std::optional<std::string> message;
        MainStatusLine::Line expected;
    };
    for (const Case& c : std::vector<Case>{
             {"refused", "broken", true, true, "done", {Kind::connectionError, "refused"}},
             {none, "broken", true, true, "done", {Kind::modelError, "broken"}},
             {none, none, true, true, "done", {Kind::quitting, ""}},
             {none, none, false, true, "done", {Kind::busy, ""}},
             {none, none, false, false, "done", {Kind::message, "done"}},
             {none, none, false, false, none, {Kind::none, ""}},
         })
        EXPECT_EQ(MainStatusLine::pick(c.connection, c.model, c.quitting, c.busy, c.message), c.expected);
}

TEST(MainWindowRulesTest, BannerOffersInstallOrUpdate) {
    using Kind = HelperBanner::Kind;
    struct Case {
        bool snapshot, installed, needsUpdate;
        Kind expected;
    };
    for (const Case& c : std::vector<Case>{
             {false, false, false, Kind::none},
             {true, true, false, Kind::none},
             {true, false, false, Kind::install},
             {true, true, true, Kind::update},
         })
        EXPECT_EQ(HelperBanner::kind(c.snapshot, c.installed, c.needsUpdate), c.expected);
    EXPECT_EQ(HelperBanner::button(Kind::install), "Install helper");
    EXPECT_EQ(HelperBanner::label(Kind::update), "Helper update available");
}

TEST(MainWindowRulesTest, ListHeightEstimateCapAndMeasurement) {
    EXPECT_EQ(MainListHeight::height(std::nullopt, 3, 1), 330);
    EXPECT_EQ(MainListHeight::height(std::nullopt, 5, 0), 360);
    EXPECT_EQ(MainListHeight::height(200.0, 5, 0), 200);
    struct Case {
        std::optional<double> remembered;
        double measured;
        std::optional<double> expected;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 0, std::nullopt},
             {std::nullopt, 120, 120.0},
             {200.0, 0, 200.0},
             {200.0, 200.4, 200.0},
             {200.0, 200.6, 200.6},
             {200.0, 199.4, 199.4},
         })
        EXPECT_EQ(MainListHeight::remember(c.remembered, c.measured), c.expected) << c.measured;
}

struct MainWindow : ::testing::Test {
    test::ShellWorld w;
    std::unique_ptr<AppModel> model = w.makeModel();
    int settingsOpened = 0;

    std::unique_ptr<ControllerView> view() {
        return std::make_unique<ControllerView>(*model, [this] { ++settingsOpened; });
    }
    void inventory(std::vector<VPNRecord> vpns, bool installed = true, bool needsUpdate = false) {
        Inventory inventory;
        inventory.vpns = std::move(vpns);
        inventory.installed = installed;
        inventory.running = installed;
        inventory.needsUpdate = needsUpdate;
        w.backend->current = inventory;
        model->refresh();
        w.settle();
    }
};

TEST_F(MainWindow, BeforeTheFirstInventoryItChecksOrShowsTheError) {
    auto v = view();
    EXPECT_EQ(v->listText(), "Checking VPN connection…");
    EXPECT_EQ(v->bannerText(), "");
    model->setError("Autostart could not be changed: no");
    EXPECT_EQ(v->listText(), "");
    EXPECT_EQ(v->statusText(), "Autostart could not be changed: no");
    QTest::mouseClick(v->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainWindow, BannerStatesAndItsButton) {
    auto v = view();
    inventory({}, false);
    EXPECT_EQ(v->listText(), "No VPNs found.");
    EXPECT_EQ(v->bannerText(), "Helper not installed");
    EXPECT_EQ(v->bannerButton()->text(), "Install helper");
    inventory({}, true, true);
    EXPECT_EQ(v->bannerText(), "Helper update available");
    EXPECT_EQ(v->bannerButton()->text(), "Update helper");
    inventory({}, true, false);
    EXPECT_EQ(v->bannerText(), "");

    inventory({}, false);
    QTest::mouseClick(v->bannerButton(), Qt::LeftButton);
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(v->bannerButton()->isEnabled());
    EXPECT_EQ(v->statusText(), "Applying change…");
    w.settle();
    ASSERT_EQ(w.backend->operations.size(), 1u);
    EXPECT_EQ(w.backend->operations[0].first, "apply");
}

TEST_F(MainWindow, ListFollowsItsMeasuredRows) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}, {C, VPNPhase::disconnected}};
    auto v = std::make_unique<ControllerView>(*model, nullptr);
    inventory({vpn("Alpha", A), vpn("Beta", B), vpn("Gamma", C)});
    ASSERT_NE(v->list(), nullptr);
    ASSERT_TRUE(v->listHeight());
    // The column measures its own rows; the list follows the measurement below the cap.
    EXPECT_EQ(v->listFrameHeight(), int(std::min(*v->listHeight(), 360.0) + 0.5));
}

TEST_F(MainWindow, RowsClickAndShowTheirState) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}};
    auto v = view();
    inventory({vpn("Beta", B), vpn("Alpha", A), vpn("Gone", G)});
    ASSERT_EQ(v->rowButtons().size(), 3u);
    // The connected one first, then by name; the one without a state cannot be clicked.
    EXPECT_EQ(v->rowButtons()[0]->accessibleName(), "Alpha, connected");
    EXPECT_EQ(v->rowButtons()[1]->accessibleName(), "Beta, disconnected");
    EXPECT_EQ(v->rowStatuses()[2], "VPN status unavailable");
    EXPECT_FALSE(v->rowButtons()[2]->isEnabled());
    EXPECT_EQ(v->switches().size(), 1u);

    QTest::mouseClick(v->rowButtons()[1], Qt::LeftButton);
    ASSERT_TRUE(model->vpnControl().request());
    EXPECT_TRUE(model->vpnControl().request()->connected);
    EXPECT_EQ(model->vpnControl().request()->serviceID, B);
    // While a request is pending every row waits.
    for (auto* button : v->rowButtons()) EXPECT_FALSE(button->isEnabled());
}

TEST_F(MainWindow, ListChangesAnimateUnlessMotionIsReduced) {
    w.connections->phases = {{A, VPNPhase::disconnected}, {B, VPNPhase::disconnected}};
    for (bool reduce : {false, true}) {
        ControllerView v(*model, nullptr, reduce);
        v.show();
        inventory({vpn("Alpha", A)});
        const int before = v.listFrameHeight();
        inventory({vpn("Alpha", A), vpn("Beta", B)});
        EXPECT_EQ(v.animating(), !reduce);
        // Either way the list ends at its new height.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v.animating(); }, 2000));
        EXPECT_GT(v.listFrameHeight(), before);
        EXPECT_EQ(v.listFrameHeight(), int(std::min(*v.listHeight(), 360.0) + 0.5));
        // The same rows again: nothing to animate.
        inventory({vpn("Alpha", A), vpn("Beta", B)});
        EXPECT_FALSE(v.animating());
        w.backend->current = Inventory{};
        model->refresh();
        w.settle();
    }
}

TEST_F(MainWindow, ConnectionErrorWinsAndQuittingDisablesTheView) {
    auto v = view();
    inventory({});
    model->setError("model failed");
    EXPECT_EQ(v->statusText(), "model failed");
    auto suspended = test::start(model->suspendForQuit());
    w.settle();
    ASSERT_TRUE(suspended->done);
    model->setError(std::nullopt);
    EXPECT_FALSE(v->isEnabled());
    EXPECT_EQ(v->statusText(), "Restoring routing and stopping helper…");
}

} // namespace
} // namespace tarnvik
