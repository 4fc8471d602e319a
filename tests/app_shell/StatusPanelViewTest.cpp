/*
 * Checks the panel's content: which rows it lists and in what order, their texts, heights and
 * controls, and what clicks and keys set off. Tests change a fixture model and refresh it, then
 * read the widgets; the view has to follow the model without being rebuilt. Toggles and footer
 * actions end in recording callbacks, while a click on a row goes to the model's connection
 * controller. Visibility and the height limit come from a separate presentation object that the
 * tests set directly.
 */
#include "app/fixtures/FixtureModel.h"
#include "app/model/AppModel.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"
#include "app/shell/StatusPanelView.h"
#include "app/shell/VPNRowIcon.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

constexpr const char* A = "0A000000-0000-4000-8000-00000000000A";
constexpr const char* B = "0B000000-0000-4000-8000-00000000000B";
constexpr const char* C = "0C000000-0000-4000-8000-00000000000C";

std::string text(const QLabel* label) { return label->text().toStdString(); }

class PanelTest : public testing::Test {
protected:
    // The view over the fixture; toggles are recorded.
    StatusPanelView& view() {
        // Built on first use. A test that fills the model first sees how the view starts out; one
        // that calls view() earlier sees how it follows later changes.
        if (!view_)
            view_ = std::make_unique<StatusPanelView>(
                fixture.model(), presentation, [this] { ++opened; }, [this] { ++settings; },
                [this](const VPNRecord& vpn) { toggled.push_back(vpn.id); }, [this] { ++quits; });
        return *view_;
    }
    StatusPanelRow* row(const std::string& serviceID) {
        // Searches the current rows on each call and gives null for a service without a row.
        for (StatusPanelRow* r : view().rows())
            if (r->vpn().serviceID == serviceID) return r;
        return nullptr;
    }
    // The names as shown, from top to bottom, and so after trimming and any cutting.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        for (StatusPanelRow* r : view().rows()) names.push_back(text(r->name()));
        return names;
    }

    fixtures::FixtureModel fixture;
    StatusPanelPresentation presentation{false};
    // Declared after the model and the presentation it refers to, so it is destroyed before them.
    std::unique_ptr<StatusPanelView> view_;
    int opened = 0, settings = 0, quits = 0;
    std::vector<std::string> toggled;
};

TEST_F(PanelTest, BeforeTheFirstInventoryAndWithoutAnyVPNThereIsOnlyAMessage) {
    EXPECT_EQ(text(view().listMessage()), "Checking VPN connection…");
    EXPECT_FALSE(view().listMessage()->isHidden());
    EXPECT_TRUE(view().list()->isHidden());
    // The view already exists here, so the new message also shows that it follows the model's
    // first inventory.
    fixture.refresh();
    EXPECT_EQ(text(view().listMessage()), "No VPN available");
    EXPECT_TRUE(view().list()->isHidden());
    EXPECT_TRUE(view().rows().empty());
}

TEST_F(PanelTest, RowsConnectedFirstWithTheirTextsAndHeights) {
    VPNRecord office = fixture.add("  Office 10\n", A);
    fixture.add("Office 9", B);
    VPNRecord other = fixture.add("Other", C, false, "");
    // 3725 seconds are one hour (3600), two minutes (120) and five seconds, shown below as
    // 01:02:05.
    fixture.connect(A, fixture.uptime() - 3725);
    fixture.split(A);
    fixture.connect(C, fixture.uptime() - 5, "10.30.0.2");
    fixture.refresh();

    // Being connected outranks the name: Other comes before Office 9 for that reason alone.
    EXPECT_EQ(order(), (std::vector<std::string>{"Office 10", "Other", "Office 9"}));
    StatusPanelRow* a = row(A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text(a->duration()), "01:02:05");
    // The accessible name carries the name as it was given, blanks and line break included, while
    // the visible label is trimmed.
    EXPECT_EQ(a->button()->accessibleName().toStdString(), "  Office 10\n, connected");
    EXPECT_EQ(a->button()->toolTip().toStdString(), "Click to disconnect this VPN.");
    EXPECT_TRUE(a->icon()->connected());
    EXPECT_TRUE(a->icon()->configured()); // split routing in effect
    EXPECT_FALSE(a->switchLine()->isHidden());
    EXPECT_TRUE(a->splitSwitch()->isChecked());
    EXPECT_TRUE(a->splitSwitch()->isEnabled());
    EXPECT_TRUE(a->temporaryMarker()->isHidden());
    EXPECT_TRUE(a->reason()->isHidden());
    // A row with a switch line is 48 high and a plain one 28; the list's height further down is
    // the sum of its rows.
    EXPECT_EQ(a->height(), 48);

    StatusPanelRow* c = row(C); // connected but not supported: no switch line
    EXPECT_TRUE(c->switchLine()->isHidden());
    EXPECT_EQ(c->height(), 28);
    // The tolerance leaves room for an alpha kept in 255 steps: 0.08 becomes 20 of 255, about
    // 0.0784.
    EXPECT_NEAR(c->icon()->circleColor().alphaF(), 0.08, 0.002);
    // Compared with the icon's own palette, so the check holds under any colour theme.
    EXPECT_EQ(c->icon()->glyphColor(), c->icon()->palette().color(QPalette::Disabled, QPalette::WindowText));

    StatusPanelRow* b = row(B);
    EXPECT_EQ(b->button()->accessibleName().toStdString(), "Office 9, disconnected");
    EXPECT_EQ(b->button()->toolTip().toStdString(), "Click to connect this VPN.");
    EXPECT_TRUE(b->duration()->isHidden());
    EXPECT_TRUE(b->statusLine()->isHidden());
    EXPECT_TRUE(b->button()->isEnabled());
    EXPECT_FALSE(b->icon()->connected());
    EXPECT_TRUE(b->icon()->configured()); // its saved default is on
    EXPECT_EQ(b->height(), 28);
    // 48 for the connected VPN with its switch and twice 28 for the others make 104. No limit cuts
    // in at this size, so the list widget is just as high.
    EXPECT_EQ(view().listHeight(), 48 + 28 + 28);
    EXPECT_EQ(view().list()->height(), 104);
    (void)office;
    (void)other;
}

// The duration is read from the model's uptime clock, never this machine's: one booted a minute ago
// shows the same as one up for days.
TEST(PanelDuration, CountsFromTheConnectTimeOnTheModelsClock) {
    // Fractions are cut, not rounded: 59.5 seconds show as 59, and one second later 60.5 show as
    // one minute. In the last case 359999 seconds are 99:59:59, and the hours then grow to three
    // digits instead of wrapping.
    struct Case {
        double uptime;
        double connectedFor;
        const char* shown;
        const char* secondLater;
    };
    const Case cases[] = {
        {60, 55, "00:00:55", "00:00:56"},
        {60, 0.4, "00:00:00", "00:00:01"},
        {60, 59.5, "00:00:59", "00:01:00"},
        {86400, 3725, "01:02:05", "01:02:06"},
        {400000, 360000 - 1, "99:59:59", "100:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "uptime " << c.uptime << ", connected for " << c.connectedFor);
        fixtures::FixtureModel fixture(c.uptime);
        StatusPanelPresentation presentation{false};
        fixture.add("Office", A);
        // The connect time is given on the same clock the view reads, so the difference is exactly
        // the case's value.
        fixture.connect(A, fixture.uptime() - c.connectedFor);
        fixture.refresh();
        StatusPanelView view(fixture.model(), presentation, [] {}, [] {}, [](const VPNRecord&) {}, [] {});
        ASSERT_EQ(view.rows().size(), 1u);
        EXPECT_EQ(text(view.rows()[0]->duration()), c.shown);
        fixture.advance(1);
        // The presentation is not visible, so no tick redraws the row; the test has to ask for it
        // after moving the clock.
        view.render();
        EXPECT_EQ(text(view.rows()[0]->duration()), c.secondLater);
    }
}

TEST_F(PanelTest, ListHeightFollowsTheLimit) {
    // The second character of each id is its letter, which gives the names VPN A, VPN B and VPN C.
    for (const char* id : {A, B, C}) fixture.add(std::string("VPN ") + id[1], id);
    fixture.refresh();
    // Three plain rows of 28. The limit of 60 set next is lower than these 84, so it decides, and
    // it must take effect on a view that already exists.
    EXPECT_EQ(view().listHeight(), 84);
    presentation.setListHeightLimit(60);
    EXPECT_EQ(view().listHeight(), 60);
    EXPECT_EQ(view().list()->height(), 60);
}

TEST_F(PanelTest, AnUnavailableSwitchShowsItsReasonAndAConflictExplainsItself) {
    fixture.add("Office", A);
    fixture.connect(A, fixture.uptime() - 5, "10.20.0.2");
    // The VPN itself stays connected; only the helper that does the routing is reported as
    // stopped.
    fixture.backend().current.running = false;
    fixture.refresh();
    StatusPanelRow* a = row(A);
    EXPECT_FALSE(a->reason()->isHidden());
    EXPECT_EQ(text(a->reason()), "Helper is not running");
    EXPECT_EQ(a->reason()->toolTip().toStdString(), "<qt>Helper is not running</qt>");
    EXPECT_FALSE(a->splitSwitch()->isEnabled());
    // The reason adds 32 to the 48 of a row with a switch line.
    EXPECT_EQ(a->height(), 80);

    fixture.backend().current.running = true;
    fixture.localNetwork("10.20.5.1", "255.255.255.0");
    fixture.refresh();
    // The same row pointer is read after another refresh, so the row has to be updated in place
    // and not replaced.
    EXPECT_EQ(text(a->reason()), "Paused (network conflict)");
    EXPECT_EQ(a->reason()->toolTip().toStdString(),
              "<qt>The local network overlaps the VPN target network. The saved split-tunneling default remains "
              "unchanged.</qt>");
    EXPECT_FALSE(a->splitSwitch()->isChecked());
    EXPECT_EQ(a->height(), 80);
}

TEST_F(PanelTest, APendingRequestDisablesEveryRowAndShowsItsProgress) {
    fixture.add("Home", A);
    fixture.add("Office", B);
    fixture.connect(A, fixture.uptime() - 5);
    fixture.refresh();
    // Creates the view before the request is made, so the checks below show that it follows the
    // controller.
    view();
    fixture.model().vpnControl().setConnected(true, B);
    fixture.settle();
    // The request stays open because the first VPN is still connected and nothing in the test
    // takes it down.
    ASSERT_TRUE(fixture.model().vpnControl().request());
    StatusPanelRow* b = row(B);
    EXPECT_FALSE(b->spinner()->isHidden());
    EXPECT_FALSE(b->statusLine()->isHidden());
    // A is still up, so B waits for it to go down first.
    EXPECT_EQ(text(b->statusLine()), "Waiting for the current VPN to disconnect…");
    EXPECT_EQ(b->height(), 48);
    // Only one request runs at a time, so the rows that are not part of it are locked as well.
    for (StatusPanelRow* r : view().rows()) EXPECT_FALSE(r->button()->isEnabled()) << text(r->name());
    EXPECT_FALSE(row(A)->splitSwitch()->isEnabled());
    // Progress belongs to the VPN that was asked for, not to the one that has to go down first.
    EXPECT_TRUE(row(A)->spinner()->isHidden());
}

TEST_F(PanelTest, StatusLinesOfTheConnectionAndOfTheModel) {
    fixture.add("Office", A);
    fixture.setState(A, {VPNPhase::unavailable, std::nullopt});
    fixture.backend().current.needsUpdate = true;
    fixture.refresh();
    StatusPanelRow* a = row(A);
    EXPECT_EQ(text(a->statusLine()), "VPN status unavailable");
    EXPECT_FALSE(a->button()->isEnabled());
    // An unknown state is not progress: the row is locked, but nothing spins.
    EXPECT_TRUE(a->spinner()->isHidden());
    EXPECT_FALSE(view().updateLine()->isHidden());
    EXPECT_TRUE(view().statusLine()->isHidden());

    fixture.backend().current.needsUpdate = false;
    // With the update notice gone and the status call failing, the general line takes over. In
    // both halves of this test just one of the two lines is visible.
    fixture.backend().statusFails = true;
    fixture.setState(A, {VPNPhase::connecting, std::nullopt});
    fixture.refresh();
    EXPECT_EQ(text(a->statusLine()), "Connecting…");
    EXPECT_FALSE(a->spinner()->isHidden());
    EXPECT_TRUE(view().updateLine()->isHidden());
    EXPECT_FALSE(view().statusLine()->isHidden());
    EXPECT_EQ(text(view().statusLine()), "Open Tarnvik to view the error.");
}

TEST_F(PanelTest, ClicksReachTheControllerTheToggleAndTheActions) {
    fixture.add("Home", A);
    fixture.add("Office", B);
    fixture.connect(A, fixture.uptime() - 5);
    fixture.refresh();
    QTest::mouseClick(row(A)->splitSwitch(), Qt::LeftButton);
    EXPECT_EQ(toggled, std::vector<std::string>{row(A)->vpn().id});
    // The callback here only records, so the model has not changed. The switch must go on showing
    // the model's state and not the position the click would have given it.
    EXPECT_TRUE(row(A)->splitSwitch()->isChecked() == fixture.model().splitIsActive(row(A)->vpn()));

    QTest::mouseClick(row(A)->button(), Qt::LeftButton);
    fixture.settle();
    // The first VPN is connected, so a click on its row asks for a disconnect: false with its
    // service.
    EXPECT_EQ(fixture.connections().requests(), (std::vector<std::pair<bool, std::string>>{{false, A}}));

    QTest::mouseClick(view().headerButton(), Qt::LeftButton);
    QTest::mouseClick(view().settingsButton(), Qt::LeftButton);
    QTest::mouseClick(view().quitButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(quits, 1);
}

TEST_F(PanelTest, QuittingDisablesThePanelAndTheClockTicksOnlyWhileShown) {
    fixture.add("Office", A);
    fixture.connect(A, fixture.uptime() - 5);
    fixture.refresh();
    // The timer depends on visibility, not on there being a connected VPN: one is connected here
    // and nothing ticks until the panel is shown.
    EXPECT_FALSE(view().ticking());
    presentation.setVisible(true);
    EXPECT_TRUE(view().ticking());
    presentation.setVisible(false);
    EXPECT_FALSE(view().ticking());

    EXPECT_TRUE(view().isEnabled());
    fixture.model().suspendForQuit();
    fixture.settle();
    ASSERT_TRUE(fixture.model().quitting());
    // The whole view is disabled, which in Qt disables each control inside it too.
    EXPECT_FALSE(view().isEnabled());
}

TEST_F(PanelTest, TheTemporaryMarkerShowsAnAppliedOverrideThatDiffersFromTheDefault) {
    // The saved default is off and the override below is on. The marker needs that difference, and
    // also the routes that split() puts in place.
    VPNRecord a = fixture.add("Office", A, true, "10.20.0.0/16", false);
    fixture.connect(A, fixture.uptime() - 5);
    fixture.split(A);
    fixture.backend().overrides = {{a.id, true}};
    fixture.refresh();
    EXPECT_FALSE(row(A)->temporaryMarker()->isHidden());
    EXPECT_TRUE(row(A)->splitSwitch()->isChecked());

    // Not while a conflict holds the routing back.
    fixture.localNetwork("10.20.7.1", "255.255.255.0");
    fixture.refresh();
    EXPECT_TRUE(row(A)->temporaryMarker()->isHidden());
}

TEST_F(PanelTest, ALongNameIsCutAndTheSwitchStaysInThePanel) {
    const std::string longName = "Branch office of the northern region, second floor";
    fixture.add(longName, A);
    // A name far wider than any screen: if a label asked for its full width, the panel or the
    // switch would be pushed out of place.
    fixture.add(std::string(100000, 'W'), B);
    fixture.add("Home", C);
    fixture.connect(A, systemUptime() - 5);
    fixture.connect(B, systemUptime() - 5);
    view().show();
    fixture.refresh();
    // Laying out one widget can post events for others, so several rounds are run before sizes are
    // read.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(view().width(), StatusPanelView::panelWidth);
    for (StatusPanelRow* r : view().rows()) {
        // The row's right edge in the view's coordinates must leave a margin of 12.
        EXPECT_LE(r->mapTo(&view(), QPoint(r->width(), 0)).x(), StatusPanelView::panelWidth - 12);
        // The disconnected row has no switch line to measure.
        if (!r->switchLine()->isHidden()) {
            const QPoint end = r->splitSwitch()->mapTo(r, QPoint(r->splitSwitch()->width(), 0));
            EXPECT_LE(end.x(), r->width()) << "the switch stays whole";
        }
    }
    EXPECT_TRUE(row(A)->name()->elided());
    // Only the drawn text is cut. The label keeps the whole name, and the button's tooltip offers
    // it to the reader.
    EXPECT_EQ(row(A)->name()->fullText().toStdString(), longName);
    EXPECT_TRUE(row(A)->button()->toolTip().contains(QString::fromStdString(longName)));
    EXPECT_TRUE(row(B)->name()->elided());
    EXPECT_FALSE(row(C)->name()->elided());
    // A short name must not be squeezed to nothing by the layout that cuts the long ones.
    EXPECT_GT(row(C)->name()->width(), 0);
    EXPECT_EQ(text(row(C)->name()), "Home");
}

TEST_F(PanelTest, TheKeyboardGoesFromRowToRowAndPressesRowsAndSwitches) {
    fixture.add("Home", A);
    fixture.add("Office", B);
    fixture.connect(A, systemUptime() - 5);
    view().show();
    view().activateWindow();
    // Focus belongs to the active window; without this wait focusWidget() could be null and the
    // keys would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    fixture.refresh();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    // Tab: the header, each row with its switch, Settings, Quit.
    view().headerButton()->setFocus(Qt::TabFocusReason);
    // The second VPN is disconnected and shows no switch, so it is a single stop.
    const std::vector<QWidget*> order{row(A)->button(), row(A)->splitSwitch(), row(B)->button(), view().settingsButton(),
                                      view().quitButton()};
    for (QWidget* next : order) {
        // The key goes to whatever has the focus at that moment, so each step starts where the
        // last one really ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    // Down and up walk the menu's rows.
    view().headerButton()->setFocus(Qt::TabFocusReason);
    // Unlike Tab, the arrow keys pass over the switch and go from row to row, then on to Settings.
    for (QWidget* next : std::vector<QWidget*>{row(A)->button(), row(B)->button(), view().settingsButton()}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), row(B)->button());

    QTest::keyClick(row(A)->splitSwitch(), Qt::Key_Space);
    EXPECT_EQ(toggled, std::vector<std::string>{row(A)->vpn().id});
    QTest::keyClick(row(B)->button(), Qt::Key_Return);
    // Connecting the second VPN has to wait for the first to go down, so the request is still
    // there to be read.
    ASSERT_TRUE(fixture.model().vpnControl().request());
    EXPECT_EQ(fixture.model().vpnControl().request()->serviceID, B);
    EXPECT_TRUE(fixture.model().vpnControl().request()->connected);
}

// A VPN's name comes from outside and could be taken for markup. The label must show its tags and
// the entity letter for letter.
TEST_F(PanelTest, OutsideTextStaysPlain) {
    fixture.add("<b>Office</b> &amp;", A);
    fixture.refresh();
    StatusPanelRow* a = row(A);
    EXPECT_EQ(a->name()->textFormat(), Qt::PlainText);
    EXPECT_EQ(text(a->name()), "<b>Office</b> &amp;");
    // Tooltips are sent as rich text, so here the special characters are escaped instead, and a
    // line break becomes a br tag.
    EXPECT_EQ(plainToolTip("a <b> & \"c\"\nd").toStdString(), "<qt>a &lt;b&gt; &amp; &quot;c&quot;<br>d</qt>");
}

} // namespace
} // namespace tarnvik
