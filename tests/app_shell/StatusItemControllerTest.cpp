/*
 * Checks the tray side of the shell: the icon's pixels, the panel's shape and position, and the
 * controller that ties icon, tooltip and panel together. The controller tests change a fixture
 * model, refresh it and then the controller, and read what reached a recording tray item. Clicks
 * and keys are sent as events to the panel's window, and the recorded log tells why a panel
 * closed. Some updates wait for the next turn of the event loop, so those tests spin it once
 * before looking.
 */
#include "app/fixtures/FixtureModel.h"
#include "app/shell/AppSettings.h"
#include "app/shell/MenuBarState.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/StatusItemController.h"
#include "app/shell/StatusPanelView.h"
#include "platform/Workspace.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(TrayIconShadeTest, TheIconShowsOnLightAndDarkTraysWhateverThePalette) {
    // Opaque enough pixels of either shade: the glyph in one, its edge in the other.
    auto shades = [](const QImage& image) {
        // Pixels less than half opaque are skipped, as the tray would show through them. Lightness
        // runs from 0 to 255: below 64 counts as dark, above 192 as light, and the greys between
        // count as neither.
        int dark = 0, light = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alphaF() < 0.5) continue;
                if (c.lightness() < 64) ++dark;
                if (c.lightness() > 192) ++light;
            }
        return std::pair{dark, light};
    };
    for (MenuBarState state : {MenuBarState::disconnected, MenuBarState::fullTunnel, MenuBarState::splitTunnel})
        for (bool monochrome : {false, true})
            for (const QColor& text : {QColor(Qt::black), QColor(Qt::white)}) {
                // Each state is drawn in both colour modes and for both text colours, twelve
                // images in all. Both shades must be present in every one, so that one of them
                // stands out whatever lies behind.
                const auto [dark, light] = shades(MenuBarImage(state, monochrome).renderForTray(text, 2));
                EXPECT_GT(dark, 10) << int(state) << monochrome << text.name().toStdString();
                EXPECT_GT(light, 10) << int(state) << monochrome << text.name().toStdString();
            }
}

TEST(StatusPanelCornersTest, WithoutACompositorThePanelIsSquareAndOpaque) {
    // The flag stands for a compositor being there. Without one a translucent window has nothing
    // to blend with, so the panel must fill its corners itself.
    for (bool compositing : {true, false}) {
        StatusPanel panel(compositing);
        panel.resize(120, 80);
        EXPECT_EQ(panel.rounded(), compositing);
        EXPECT_EQ(panel.testAttribute(Qt::WA_TranslucentBackground), compositing);
        const QImage picture = panel.grab().toImage();
        // Two pixels in from the edge lies outside the rounded shape but inside a square one, so
        // this pixel tells the two apart.
        const QColor corner = picture.pixelColor(2, 2);
        if (compositing)
            EXPECT_LT(corner.alphaF(), 0.5) << "the rounded corner leaves the desktop showing";
        else
            EXPECT_EQ(corner.rgb(), panel.palette().color(QPalette::Window).rgb()) << "no black corner";
    }
}

constexpr const char* A = "0A000000-0000-4000-8000-00000000000A";
constexpr const char* B = "0B000000-0000-4000-8000-00000000000B";

// The tray entry as the tests see it: what it shows, where its icon is, and a click on demand.
class RecordingStatusItem final : public StatusItem {
public:
    void setIcon(const QIcon& icon) override {
        this->icon = icon;
        // Counts the calls, so a test can tell that an icon was set again without comparing
        // pictures.
        ++icons;
    }
    void setToolTip(const std::string& text) override { toolTip = text; }
    QRect geometry() const override { return frame; }
    void setHighlighted(bool on) override { highlighted = on; }
    void click() { emit activated(); }

    QIcon icon;
    int icons = 0;
    std::string toolTip;
    QRect frame{600, 0, 27, 20}; // inside the offscreen screen
    bool highlighted = false;
};

TEST(PanelPlacementTest, ListLimitFromTheRoomBesideTheIcon) {
    struct Case {
        double roomBelow, limit;
    };
    // The limit does not grow at one rate: from 200 to 300 points of room it gains 40, from 300 to
    // 800 it gains 300. For the first case the screen is 320 high and the icon ends at 20, which
    // leaves the 300.
    for (const Case& c : std::vector<Case>{{300, 120}, {200, 80}, {800, 420}}) {
        // A tray at the top: the icon's bottom edge `roomBelow` above the screen's bottom.
        QRectF screen(0, 0, 1440, 20 + c.roomBelow), icon(1000, 0, 27, 20);
        EXPECT_EQ(PanelPlacement::listHeightLimit(icon, screen), c.limit) << c.roomBelow;
        // Mirrored, for a tray at the bottom: the room above the icon.
        QRectF low(0, 0, 1440, 20 + c.roomBelow), bottomIcon(1000, c.roomBelow, 27, 20);
        // The icon now touches the screen's bottom edge, so the panel has to open upwards, and the
        // same room must give the same limit.
        EXPECT_TRUE(PanelPlacement::opensAbove(bottomIcon, low));
        EXPECT_EQ(PanelPlacement::listHeightLimit(bottomIcon, low), c.limit) << c.roomBelow;
    }
}

// With a 320 by 300 panel, the first icon gives x = 1027 + 8 - 320 = 715 and y = 20 + 6 = 26. The
// icon at 1420 would give 1128, which leaves no margin on the right, so x becomes 1112. The icon
// at 0 would give -292, so x becomes 8. Above the bottom icon y is 880 - 6 - 300 = 574.
TEST(PanelPlacementTest, ThePanelHangsBesideTheIconEightPointsInsideTheScreen) {
    QRectF screen(0, 0, 1440, 900);
    QSizeF panel(320, 300);
    // Below a top tray, right edge 8 right of the icon's.
    EXPECT_EQ(PanelPlacement::origin({1000, 0, 27, 20}, screen, panel), QPointF(1027 + 8 - 320, 26));
    // A panel wider than the room right of the icon is pushed left to stay 8 inside.
    EXPECT_EQ(PanelPlacement::origin({1420, 0, 20, 20}, screen, panel).x(), 1440 - 320 - 8);
    // ... and never closer than 8 to the left edge.
    EXPECT_EQ(PanelPlacement::origin({0, 0, 20, 20}, screen, panel).x(), 8);
    // Above a bottom tray, 6 from the icon; never closer than 8 to the top.
    EXPECT_EQ(PanelPlacement::origin({1000, 880, 27, 20}, screen, panel).y(), 880 - 6 - 300);
    // A panel taller than the screen cannot keep both margins. Opening upwards, 880 - 6 - 1000 =
    // -126 is raised to 8; opening downwards, the bottom margin wins and y ends at -108.
    EXPECT_EQ(PanelPlacement::origin({1000, 880, 27, 20}, screen, QSizeF(320, 1000)).y(), 8);
    // Below a top tray, never closer than 8 to the bottom.
    EXPECT_EQ(PanelPlacement::origin({1000, 0, 27, 20}, screen, QSizeF(320, 1000)).y(), 900 - 8 - 1000);
}

// Builds the controller on first use, so a test can prepare the model before the controller first
// reads it. The three callbacks only count.
class ControllerTest : public testing::Test {
protected:
    StatusItemController& controller() {
        if (!controller_) {
            auto item = std::make_unique<RecordingStatusItem>();
            // The plain pointer is taken before ownership moves to the controller. It is valid for
            // as long as controller_ lives.
            item_ = item.get();
            controller_ = std::make_unique<StatusItemController>(
                fixture.model(), *settings, [this] { ++mains; }, [this] { ++settingsOpened; }, std::move(item), log,
                [this] { ++quits; });
        }
        return *controller_;
    }
    RecordingStatusItem& item() {
        // Makes sure the controller exists, since item_ is null before that.
        controller();
        return *item_;
    }
    std::vector<std::string> lines() const { return log->lines(); }
    // Events go through the application, as the system delivers them.
    static void press(QWidget* window, QPoint global) {
        // A widget has no window handle until its native window is created, so the panel must have
        // been shown once before press() or key() is used. It may be closed again by then.
        QWindow* handle = window->windowHandle();
        QPointF local = handle->mapFromGlobal(global);
        QMouseEvent event(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers before it returns, so the effect can be checked on the next line.
        QCoreApplication::sendEvent(handle, &event);
    }
    static bool key(QWidget* window, int code) {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        QCoreApplication::sendEvent(window->windowHandle(), &event);
        return event.isAccepted();
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // controller goes before the settings, the log and the model it was given.
    fixtures::FixtureModel fixture;
    ManualExecutor executor;
    MemoryDock dock;
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(
        executor, std::make_shared<RecordingWorkspace>(), std::make_shared<MemoryUserDefaults>(),
        std::make_shared<platform::MemoryLoginItem>(), [](bool) { return true; },
        [] { return DockPresentation{}; }, &dock);
    std::shared_ptr<platform::RecordingLog> log =
        std::make_shared<platform::RecordingLog>(StatusItemController::logSubsystem, StatusItemController::logCategory);
    std::unique_ptr<StatusItemController> controller_;
    RecordingStatusItem* item_ = nullptr;
    int mains = 0, settingsOpened = 0, quits = 0;
};

TEST_F(ControllerTest, TooltipLinesDescribeEveryConnectedVPN) {
    // Read before any inventory has arrived, which is different from knowing that no VPN is
    // connected.
    EXPECT_EQ(item().toolTip, "Tarnvik · Checking VPN connection…");
    // The blanks and the line break around the name must not reach the tooltip, where a line
    // stands for one VPN.
    VPNRecord a = fixture.add("  Office\n", A);
    VPNRecord b = fixture.add("Home", B, true, "10.40.0.0/16", false);
    fixture.refresh();
    controller().refresh();
    EXPECT_EQ(item().toolTip, "Tarnvik · No VPN connected");
    EXPECT_EQ(controller().iconState(), MenuBarState::disconnected);

    fixture.connect(A, fixture.uptime() - 5, "10.20.0.2");
    fixture.split(A);
    fixture.connect(B, fixture.uptime() - 5, "10.40.0.2");
    // The override asks for split routing on the second VPN, but only the first had its routes set
    // by split(). The tooltip reports what is in effect, so the second says not active.
    fixture.backend().overrides = {{b.id, true}};
    fixture.refresh();
    QTest::qWait(0); // the model's change notifications are followed by a refresh
    EXPECT_EQ(controller().toolTip(), item().toolTip);
    EXPECT_EQ(item().toolTip, "Tarnvik · Office · Connected · Split routing: active\n"
                              "Home · Connected · Split routing: not active");
    // One connected VPN with active split routing is enough for the split icon, although the other
    // has none.
    EXPECT_EQ(controller().iconState(), MenuBarState::splitTunnel);

    // A conflict names itself whatever the override; without the helper's status only the state counts.
    fixture.localNetwork("10.20.7.1", "255.255.255.0");
    fixture.refresh();
    controller().refresh();
    EXPECT_EQ(item().toolTip, "Tarnvik · Office · Connected · Split routing: Paused (network conflict)\n"
                              "Home · Connected · Split routing: not active");
    fixture.backend().statusFails = true;
    fixture.refresh();
    controller().refresh();
    EXPECT_EQ(item().toolTip, "Tarnvik · Office · Connected · Split routing: Paused (network conflict)\n"
                              "Home · Connected · Split routing: not active");
    (void)a;
}

TEST_F(ControllerTest, TemporaryCaptionsInTheTooltip) {
    // The last argument turns the saved default off. With the override on and the routes in place,
    // the active routing differs from the default and is called temporary.
    VPNRecord a = fixture.add("Office", A, true, "10.20.0.0/16", false);
    fixture.connect(A, fixture.uptime() - 5);
    fixture.split(A);
    fixture.backend().overrides = {{a.id, true}};
    fixture.refresh();
    controller().refresh();
    EXPECT_EQ(item().toolTip, "Tarnvik · Office · Connected · Split routing: temporarily active");
}

TEST_F(ControllerTest, IconFollowsConnectionsAndTheMonochromeSetting) {
    fixture.add("Office", A);
    fixture.refresh();
    controller().refresh();
    // Disconnected, both settings show the same template.
    EXPECT_TRUE(controller().iconImage().isTemplate());
    EXPECT_EQ(controller().iconImage().state(), MenuBarState::disconnected);

    fixture.connect(A, fixture.uptime() - 5);
    fixture.refresh();
    controller().refresh();
    EXPECT_EQ(controller().iconState(), MenuBarState::fullTunnel);
    EXPECT_FALSE(controller().iconImage().isTemplate());
    // Remembers the count, so that a later rise can only come from the change of the setting.
    int before = item().icons;
    settings->setMonochromeIcon(true);
    // Fails only if the template image and a new icon are both there before the event loop has
    // run.
    EXPECT_FALSE(controller().iconImage().isTemplate() && item().icons > before); // not before the next turn
    QTest::qWait(0);
    EXPECT_GT(item().icons, before);
    EXPECT_TRUE(controller().iconImage().isTemplate());
    // The setting changes how the icon is drawn, not which state it stands for.
    EXPECT_EQ(controller().iconImage().state(), MenuBarState::fullTunnel);
}

TEST_F(ControllerTest, EscapeClosesAndIsSwallowedASecondClickOnTheIconCloses) {
    fixture.add("Office", A);
    fixture.refresh();
    // The log line for an icon click gives the panel's visibility before the click, so an opening
    // click logs false.
    item().click();
    ASSERT_TRUE(controller().panel().isVisible());
    EXPECT_TRUE(controller().presentation().visible());
    EXPECT_TRUE(item().highlighted);
    key(&controller().panel(), Qt::Key_A); // other keys reach the panel
    EXPECT_TRUE(controller().panel().isVisible());
    key(&controller().panel(), Qt::Key_Escape);
    EXPECT_FALSE(controller().panel().isVisible());
    EXPECT_FALSE(item().highlighted);
    // Had the panel seen the key, its cancel action would have closed it a second time.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Icon action: panel visible=false", "Close panel: escape"}));

    item().click();
    // The press on the icon itself leaves the panel alone; the icon's action then closes it.
    press(&controller().panel(), QPoint(605, 5));
    // The point 605, 5 lies within the icon's frame, which covers 600 to 626 across and 0 to 19
    // down. If the press closed the panel, the click that follows would find it closed and open it
    // again.
    EXPECT_TRUE(controller().panel().isVisible());
    item().click();
    EXPECT_FALSE(controller().panel().isVisible());
    EXPECT_FALSE(controller().presentation().visible());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Icon action: panel visible=false", "Close panel: escape",
                                                 "Icon action: panel visible=false", "Icon action: panel visible=true",
                                                 "Close panel: icon"}));
    // Closed, nothing is watched any more.
    press(&controller().panel(), QPoint(10, 500));
    // A press outside would add a closing line if the panel were still being watched; the log
    // stays at its five lines.
    EXPECT_EQ(lines().size(), 5u);
}

TEST_F(ControllerTest, ClicksOutsideCloseClicksInsideDoNot) {
    fixture.add("Office", A);
    fixture.refresh();
    item().click();
    QRect frame = controller().panel().frameGeometry();
    press(&controller().panel(), frame.center());
    EXPECT_TRUE(controller().panel().isVisible());
    // The point is 50 left of and 50 below the panel, so it is also clear of the icon at the top,
    // whose presses are treated differently.
    press(&controller().panel(), QPoint(frame.left() - 50, frame.bottom() + 50));
    EXPECT_FALSE(controller().panel().isVisible());
    EXPECT_EQ(lines().back(), "Close panel: local outside click");

    item().click();
    // A click in another program never reaches this one as a mouse event; what can be seen is the
    // application turning inactive, so the signal is raised directly.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive); // a click in another application
    EXPECT_FALSE(controller().panel().isVisible());
    EXPECT_EQ(lines().back(), "Close panel: global outside click");
}

TEST_F(ControllerTest, PanelOpensUnderTheIconAndItsActionsCloseIt) {
    fixture.add("Office", A);
    fixture.refresh();
    item().click();
    QRect frame = controller().panel().geometry();
    // The icon ends at 20 and the gap is 6.
    EXPECT_EQ(frame.top(), 26);
    // The icon spans 600 to 627, and the panel reaches 8 further. QRect::right() is the last pixel
    // inside, one less than left plus width, hence the added 1.
    EXPECT_EQ(frame.right() + 1, 627 + 8);
    // The room is measured on the screen's available area, which may be smaller than the whole
    // screen.
    EXPECT_EQ(controller().presentation().listHeightLimit(),
              PanelPlacement::listHeightLimit(item().frame, QGuiApplication::primaryScreen()->availableGeometry()));
    EXPECT_EQ(frame.width(), StatusPanelView::panelWidth);

    QTest::mouseClick(controller().view().headerButton(), Qt::LeftButton);
    EXPECT_FALSE(controller().panel().isVisible());
    EXPECT_EQ(mains, 1);
    EXPECT_EQ(lines().back(), "Close panel: action");
    // The first action closed the panel, so it has to be opened again before the next button can
    // be clicked.
    item().click();
    QTest::mouseClick(controller().view().settingsButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(controller().panel().isVisible());

    // The tray's context menu does the same.
    emit item().showMainRequested();
    emit item().settingsRequested();
    emit item().quitRequested();
    // Main and settings go from 1 to 2 and quit from 0 to 1: the menu's signals run the same
    // callbacks as the panel's buttons, with the panel closed.
    EXPECT_EQ(mains, 2);
    EXPECT_EQ(settingsOpened, 2);
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace tarnvik
