/*
 * Checks the rules behind the main window as tables of inputs and results, then drives a real
 * ControllerView over a model whose backend and connections belong to a ShellWorld. Connection
 * phases go into the world first; inventory() then puts the VPN records in the backend, refreshes
 * the model and settles the pending work, so the view can be read on return. Simulated clicks and
 * keys go the other way, and the tests look for them as a request or busy state on the model.
 * Checks of geometry, animation and focus mostly show the view and run the event loop before they
 * measure.
 */
#include "app/shell/ControllerView.h"
#include "app/shell/MainWindowRules.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"

#include "ShellWorld.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using test::vpn;

// Service IDs tie a record made by vpn() to its entry in the phases map and to the request a click
// makes. G gets no phase in the test that uses it, so its row has no state.
const std::string A = "1A000000-0000-4000-8000-000000000001";
const std::string B = "2B000000-0000-4000-8000-000000000002";
const std::string C = "3C000000-0000-4000-8000-000000000003";
const std::string G = "4D000000-0000-4000-8000-000000000004";

// Each case takes away the winner of the case before and leaves everything ranked below it, so the
// table proves the whole order: connection error, model error, quitting, busy, message, none. The
// quitting and busy lines carry no text of their own.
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
    // The first and third cases differ only in the snapshot: a helper that is not installed counts
    // as missing only once there is an inventory to say so.
    for (const Case& c : std::vector<Case>{
             {false, false, false, Kind::none},
             {true, true, false, Kind::none},
             {true, false, false, Kind::install},
             {true, true, true, Kind::update},
         })
        EXPECT_EQ(HelperBanner::kind(c.snapshot, c.installed, c.needsUpdate), c.expected);
    // The other two texts, the label for install and the button for update, are checked through
    // the view in BannerStatesAndItsButton.
    EXPECT_EQ(HelperBanner::button(Kind::install), "Install helper");
    EXPECT_EQ(HelperBanner::label(Kind::update), "Helper update available");
}

TEST(MainWindowRulesTest, ListHeightEstimateCapAndMeasurement) {
    // With nothing measured, the height is estimated from the two counts: 3 and 1 give 330, while
    // 5 and 0 reach the cap of 360. A remembered height overrides the estimate, so the same 5 and
    // 0 then give 200.
    EXPECT_EQ(MainListHeight::height(std::nullopt, 3, 1), 330);
    EXPECT_EQ(MainListHeight::height(std::nullopt, 5, 0), 360);
    EXPECT_EQ(MainListHeight::height(200.0, 5, 0), 200);
    struct Case {
        std::optional<double> remembered;
        double measured;
        std::optional<double> expected;
    };
    // A measurement of 0 means no measurement and leaves what was remembered, even if that is
    // nothing. Small differences are ignored so that the height does not jitter: from 200, a
    // measured 200.4 keeps 200, while 200.6 and 199.4, each 0.6 away, are taken over.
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

// The bottom limit is applied before the top one. A window of 500 at 600 would end at 1100, past
// 1025, so it moves to 1025 - 500 = 525. One of 1200 would move to -175, and the top limit brings
// it back to 25.
TEST(MainWindowRulesTest, AGrownWindowMovesUpToStayOnTheScreen) {
    struct Case {
        int top, height, expected;
    };
    // The available area runs from 25 to 25 + 1000.
    for (const Case& c : std::vector<Case>{
             {100, 500, 100},  // fits: stays
             {600, 425, 600},  // ends exactly at the bottom
             {600, 500, 525},  // would pass the bottom: moves up
             {0, 300, 25},     // above the area: moves down into it
             {300, 1200, 25},  // taller than the area: its top at the area's top
         })
        EXPECT_EQ(MainWindowPlacement::top(c.top, c.height, 25, 1000), c.expected) << c.top << " " << c.height;
}

// The model is made from the world, so the world is declared first: it is built before the model
// and destroyed after it.
struct MainWindow : ::testing::Test {
    test::ShellWorld w;
    std::unique_ptr<AppModel> model = w.makeModel();
    int settingsOpened = 0;

    // The view refers to the model and its callback to this fixture, so it must not outlive the
    // test body. Tests that do not count openings of the settings build a view with their own
    // arguments.
    std::unique_ptr<ControllerView> view() {
        return std::make_unique<ControllerView>(*model, [this] { ++settingsOpened; });
    }
    // Replaces the whole inventory rather than adding to it. The helper counts as running exactly
    // when it is installed. Phases must be set before the call, because the refresh here is what
    // brings the rows up.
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
    // Rows added to a shown view appear, and are laid out, one turn of the event loop later.
    static void laidOut() {
        // Handling one event can post another, such as a layout request once a row is shown, so
        // several passes are made. A pass with nothing pending returns at once.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
};

TEST_F(MainWindow, BeforeTheFirstInventoryItChecksOrShowsTheError) {
    // No inventory() call comes before the checks, so the model still has no snapshot, and neither
    // the list nor the banner can say anything about VPNs or the helper.
    auto v = view();
    EXPECT_EQ(v->listText(), "Checking VPN connection…");
    EXPECT_EQ(v->bannerText(), "");
    // The error takes the place of the checking text instead of standing beside it: the list text
    // goes empty and the status line shows the message.
    model->setError("Autostart could not be changed: no");
    EXPECT_EQ(v->listText(), "");
    EXPECT_EQ(v->statusText(), "Autostart could not be changed: no");
    // The settings can be opened before any inventory has arrived. The click is delivered inside
    // the call, so the counter can be read straight after it.
    QTest::mouseClick(v->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainWindow, BannerStatesAndItsButton) {
    auto v = view();
    // One view lives through all the inventories of this test, so each check also shows that the
    // banner drops its previous state.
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
    // The click starts the operation, which is not finished before settle(). The checks in between
    // see the busy state, in which the disabled button cannot start a second operation.
    QTest::mouseClick(v->bannerButton(), Qt::LeftButton);
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(v->bannerButton()->isEnabled());
    EXPECT_EQ(v->statusText(), "Applying change…");
    w.settle();
    // Asserted rather than expected, since the next line indexes the first operation.
    ASSERT_EQ(w.backend->operations.size(), 1u);
    EXPECT_EQ(w.backend->operations[0].first, "apply");
}

TEST_F(MainWindow, ListFollowsItsMeasuredRows) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}, {C, VPNPhase::disconnected}};
    auto v = std::make_unique<ControllerView>(*model, nullptr);
    inventory({vpn("Alpha", A), vpn("Beta", B), vpn("Gamma", C)});
    ASSERT_NE(v->list(), nullptr);
    // The height is empty until the rows have been measured, and the next check dereferences it.
    // There the cap is applied first and adding 0.5 rounds to whole pixels: 199.6 gives 200, and
    // 400 gives 360.
    ASSERT_TRUE(v->listHeight());
    // The column measures its own rows; the list follows the measurement below the cap.
    EXPECT_EQ(v->listFrameHeight(), int(std::min(*v->listHeight(), 360.0) + 0.5));
}

TEST_F(MainWindow, RowsClickAndShowTheirState) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}};
    auto v = view();
    // The records arrive out of order on purpose, so that the order of the rows must come from the
    // view.
    inventory({vpn("Beta", B), vpn("Alpha", A), vpn("Gone", G)});
    ASSERT_EQ(v->rowButtons().size(), 3u);
    // The connected one first, then by name; the one without a state cannot be clicked.
    EXPECT_EQ(v->rowButtons()[0]->accessibleName(), "Alpha, connected");
    EXPECT_EQ(v->rowButtons()[1]->accessibleName(), "Beta, disconnected");
    EXPECT_EQ(v->rowStatuses()[2], "VPN status unavailable");
    EXPECT_FALSE(v->rowButtons()[2]->isEnabled());
    // Three rows but one switch: Alpha, the connected one, has it.
    EXPECT_EQ(v->switches().size(), 1u);

    // No settle() follows, so the request is still pending when it is read. Beta was disconnected,
    // so the request asks for connected.
    QTest::mouseClick(v->rowButtons()[1], Qt::LeftButton);
    ASSERT_TRUE(model->vpnControl().request());
    EXPECT_TRUE(model->vpnControl().request()->connected);
    EXPECT_EQ(model->vpnControl().request()->serviceID, B);
    // While a request is pending every row waits.
    for (auto* button : v->rowButtons()) EXPECT_FALSE(button->isEnabled());
}

TEST_F(MainWindow, ListChangesAnimateUnlessMotionIsReduced) {
    w.connections->phases = {{A, VPNPhase::disconnected}, {B, VPNPhase::disconnected}};
    // Both rounds share the model, while each has its own view with the reduce flag as its third
    // argument.
    for (bool reduce : {false, true}) {
        ControllerView v(*model, nullptr, reduce);
        v.show();
        inventory({vpn("Alpha", A)});
        const int before = v.listFrameHeight();
        inventory({vpn("Alpha", A), vpn("Beta", B)});
        // Read right after the refresh has settled, while an animation is still under way. With
        // reduced motion the list must already be at rest.
        EXPECT_EQ(v.animating(), !reduce);
        // Either way the list ends at its new height.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v.animating(); }, 2000));
        EXPECT_GT(v.listFrameHeight(), before);
        EXPECT_EQ(v.listFrameHeight(), int(std::min(*v.listHeight(), 360.0) + 0.5));
        // The same rows again: nothing to animate.
        inventory({vpn("Alpha", A), vpn("Beta", B)});
        // A refresh that brings equal rows must not count as a change, or each refresh would set
        // the list moving.
        EXPECT_FALSE(v.animating());
        // The model outlives this round's view, so it is emptied here; otherwise the second round
        // would begin with two rows and the first inventory would shrink the list.
        w.backend->current = Inventory{};
        model->refresh();
        w.settle();
    }
}

TEST_F(MainWindow, AfterAnAnimatedChangeTheListEndsAtItsRowsHeight) {
    w.connections->phases = {{A, VPNPhase::disconnected}, {B, VPNPhase::disconnected}, {C, VPNPhase::disconnected}};
    ControllerView v(*model, nullptr);
    v.show();
    inventory({vpn("Alpha", A), vpn("Beta", B), vpn("Gamma", C)});
    // The first filling animates too. The height of three rows is valid for comparison only after
    // that has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.animating(); }, 2000));
    const int three = v.listFrameHeight();
    // A row goes: the list eases down to the two rows left, not to the frame it eased from.
    inventory({vpn("Alpha", A), vpn("Beta", B)});
    // Without a running animation the wait below would succeed at once, and the test would say
    // nothing about where an animation ends.
    ASSERT_TRUE(v.animating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.animating(); }, 2000));
    ASSERT_NE(v.list(), nullptr);
    // The size hint of the scrolled content comes from its rows and not from the frame around it,
    // so a frame stuck at its starting height shows up as a difference. The equality needs two
    // rows to stay below the cap of 360.
    const int natural = v.list()->widget()->sizeHint().height();
    EXPECT_LT(v.listFrameHeight(), three);
    EXPECT_EQ(v.listFrameHeight(), natural);
}

TEST_F(MainWindow, ALongNameIsCutInsideItsRowAndLeavesTheOtherRowsAlone) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}, {C, VPNPhase::connected}};
    ControllerView v(*model, nullptr);
    v.show();
    const std::string longName = "Branch office of the northern region, second floor, building C";
    inventory({vpn(longName, A), vpn("Beta", B), vpn(std::string(100000, 'W'), C)});
    laidOut();
    // ControllerView has a static width that hides the function of the same name, hence the
    // qualified call.
    EXPECT_EQ(v.QWidget::width(), ControllerView::width);
    ASSERT_EQ(v.rowButtons().size(), 3u);
    ASSERT_EQ(v.switches().size(), 2u);
    for (MenuRowButton* row : v.rowButtons()) {
        // A row's own geometry is relative to its parent, so its corner is mapped to the window
        // before its right edge is compared with the window's width.
        const QRect inView(row->mapTo(&v, QPoint(0, 0)), row->size());
        EXPECT_LE(inView.right(), ControllerView::width - 24) << "the row keeps inside the window's padding";
    }
    // The switches of both long rows stay whole inside the list.
    for (MiniSwitch* toggle : v.switches()) {
        // Mapped to the viewport, the part of the list that can be seen. A switch pushed out by a
        // long name could still lie inside a wider content widget, so checking against that would
        // miss it.
        const QPoint at = toggle->mapTo(v.list()->viewport(), QPoint(0, 0));
        EXPECT_LE(at.x() + toggle->width(), v.list()->viewport()->width());
        EXPECT_EQ(toggle->width(), 36);
    }
    // A row can hold several elided labels; the name is the bold one. The result is null if there
    // is none, so callers assert before they use it.
    auto nameOf = [](MenuRowButton* row) {
        for (auto* label : row->findChildren<ElidedLabel*>())
            if (label->font().bold()) return label;
        // The cast gives both returns the same type, which the lambda needs to deduce its result.
        return static_cast<ElidedLabel*>(nullptr);
    };
    // Connected first, then by name: the long one, the huge one, then Beta.
    ElidedLabel* cut = nameOf(v.rowButtons()[0]);
    ASSERT_NE(cut, nullptr);
    EXPECT_TRUE(cut->elided());
    EXPECT_EQ(cut->fullText().toStdString(), longName);
    // A cut name adds the whole name to the row's tooltip, beside the hint. Beta's name fits, so
    // its tooltip further down is the hint alone.
    EXPECT_TRUE(v.rowButtons()[0]->toolTip().contains(QString::fromStdString(longName)));
    EXPECT_TRUE(v.rowButtons()[0]->toolTip().contains("Click to disconnect this VPN."));
    // Cutting affects only what is painted: the accessible name keeps the full text.
    EXPECT_EQ(v.rowButtons()[0]->accessibleName().toStdString(), longName + ", connected");
    ElidedLabel* beta = nameOf(v.rowButtons()[2]);
    ASSERT_NE(beta, nullptr);
    EXPECT_FALSE(beta->elided());
    EXPECT_GT(beta->width(), 0);
    EXPECT_EQ(v.rowButtons()[2]->toolTip(), "Click to connect this VPN.");
}

TEST_F(MainWindow, TheKeyboardReachesEveryRowAndSwitch) {
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}, {C, VPNPhase::disconnected}};
    ControllerView v(*model, [this] { ++settingsOpened; });
    v.show();
    v.activateWindow();
    // Key focus exists only in an active window, so every hasFocus() check below depends on this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    inventory({vpn("Alpha", A), vpn("Beta", B), vpn("Gamma", C)});
    laidOut();
    ASSERT_EQ(v.rowButtons().size(), 3u);
    ASSERT_EQ(v.switches().size(), 1u);
    // Tab runs through the list in its order, each switch right after its row, then to the gear.
    // (The switch here cannot be used, so Tab passes it by; the panel's tests press one.)
    bool switchBetween = false;
    // The focus chain is a ring that also holds widgets Tab skips, so the unusable switch can be
    // found here though no key press stops on it. The walk ends when it reaches the second row.
    for (QWidget* x = v.rowButtons()[0]->nextInFocusChain(); x != v.rowButtons()[1]; x = x->nextInFocusChain())
        switchBetween = switchBetween || x == v.switches()[0];
    EXPECT_TRUE(switchBetween);
    EXPECT_TRUE(v.switches()[0]->focusPolicy() & Qt::TabFocus);
    v.rowButtons()[0]->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(v.rowButtons()[0]->hasFocus());
    const std::vector<QWidget*> order{v.rowButtons()[1], v.rowButtons()[2], v.settingsButton()};
    for (QWidget* next : order) {
        // Each key goes to the widget that has the focus at that moment, so one wrong stop makes
        // the following steps differ too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    // The arrows move between rows.
    v.rowButtons()[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(v.rowButtons()[0], Qt::Key_Down);
    EXPECT_TRUE(v.rowButtons()[1]->hasFocus());
    QTest::keyClick(v.rowButtons()[1], Qt::Key_Up);
    EXPECT_TRUE(v.rowButtons()[0]->hasFocus());

    // Space on Alpha disconnects it; Return on Beta would connect it.
    QTest::keyClick(v.rowButtons()[0], Qt::Key_Space);
    ASSERT_TRUE(model->vpnControl().request());
    EXPECT_EQ(model->vpnControl().request()->serviceID, A);
    // The request holds the state that is wanted, not the present one: Alpha is connected, so it
    // asks for false.
    EXPECT_FALSE(model->vpnControl().request()->connected);
}

// The focus ring of a switch stands apart from its track, on the blue of a switch that is on as on
// the grey of one that is off: above the track, in a column the knob leaves free, the ring is drawn
// and a line of the background lies between the two.
TEST(MiniSwitchTest, TheFocusRingShowsApartFromTheTrack) {
    for (bool on : {true, false}) {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* toggle = new MiniSwitch(&window);
        // A second widget takes the focus for the plain picture; with the switch alone, activating
        // the window could focus it.
        auto* other = new QPushButton("Other", &window);
        layout->addWidget(toggle);
        layout->addWidget(other);
        toggle->setChecked(on);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        other->setFocus(Qt::TabFocusReason);
        ASSERT_FALSE(toggle->hasFocus());
        // Both pictures are cut from the window at the same rectangle, so the window's background
        // is in them and their pixels can be compared one to one.
        const QImage plain = window.grab(toggle->geometry()).toImage();
        toggle->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(toggle->hasFocus());
        const QImage ringed = window.grab(toggle->geometry()).toImage();

        // Where the track runs straight, beside the knob.
        const int x = on ? 14 : 22;
        // Sums the differences of the three channels. Two greys 20 steps apart give exactly 60 and
        // count as equal; at 21 steps the sum is 63 and they count as different.
        auto apart = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60;
        };
        const QColor background = plain.pixelColor(x, 0);

        // Without focus the top pixel is background, so the first row that differs from it is the
        // track's upper edge. The search stops at half the height if nothing differs.
        int track = 0;
        while (track < plain.height() / 2 && !apart(plain.pixelColor(x, track), background)) ++track;
        // Ends as the lowest row above the track that the focus changed, or stays -1 if none did.
        // With the track at row 4, a ring down to row 2 leaves row 3 free and passes; a ring down
        // to row 3 fails.
        int ring = -1;
        for (int y = 0; y < track; ++y)
            if (apart(ringed.pixelColor(x, y), plain.pixelColor(x, y))) ring = y;
        EXPECT_GE(ring, 0) << "no ring above the track, which starts at " << track << (on ? " (on)" : " (off)");
        EXPECT_LT(ring, track - 1) << "the ring touches the track" << (on ? " (on)" : " (off)");
    }
}

TEST_F(MainWindow, TheFocusStaysOnItsRowWhenTheListIsRebuilt) {
    // Each change rebuilds the rows; the keyboard stays on the row it was on.
    w.connections->phases = {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}};
    ControllerView v(*model, nullptr);
    v.show();
    v.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    inventory({vpn("Alpha", A), vpn("Beta", B)});
    laidOut();
    QWidget* before = v.rowButtons()[1];
    before->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(before->hasFocus());
    // Gamma has no phase and sorts last, so Beta keeps index 1 and the rows before and after can
    // be compared.
    inventory({vpn("Alpha", A), vpn("Beta", B), vpn("Gamma", C)});
    laidOut();
    ASSERT_EQ(v.rowButtons().size(), 3u);
    // Shows that the row really is a new widget, without which the focus check would prove little.
    // Only the pointer is compared, because the old row may be gone.
    EXPECT_NE(v.rowButtons()[1], before);
    EXPECT_EQ(QApplication::focusWidget(), v.rowButtons()[1]);
}

TEST_F(MainWindow, ReturnOnARowConnectsIt) {
    w.connections->phases = {{A, VPNPhase::disconnected}};
    ControllerView v(*model, nullptr);
    v.show();
    inventory({vpn("Alpha", A)});
    laidOut();
    ASSERT_EQ(v.rowButtons().size(), 1u);
    // The key is sent straight to the row, so this test needs neither an active window nor the
    // focus.
    QTest::keyClick(v.rowButtons()[0], Qt::Key_Return);
    ASSERT_TRUE(model->vpnControl().request());
    EXPECT_EQ(model->vpnControl().request()->serviceID, A);
    EXPECT_TRUE(model->vpnControl().request()->connected);
}

TEST_F(MainWindow, ConnectionErrorWinsAndQuittingDisablesTheView) {
    auto v = view();
    inventory({});
    model->setError("model failed");
    EXPECT_EQ(v->statusText(), "model failed");
    auto suspended = test::start(model->suspendForQuit());
    // Runs the suspension to its end; the assertion on done makes sure the view is checked after
    // it and not halfway.
    w.settle();
    ASSERT_TRUE(suspended->done);
    // A model error ranks above quitting, so the quitting text can appear only after the error has
    // been cleared.
    model->setError(std::nullopt);
    EXPECT_FALSE(v->isEnabled());
    EXPECT_EQ(v->statusText(), "Restoring routing and stopping helper…");
}

} // namespace
} // namespace tarnvik
