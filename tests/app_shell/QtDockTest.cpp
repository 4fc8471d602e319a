// The Dock stand-in over Qt's own windows: what counts as open, and the notifications it passes on.
#include "app/shell/AppSettings.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(QtDockTest, ReadsTheWindowsPresentationAndHoldsThePolicy) {
    // The dock is one object for the whole process, so what one test sets on it is still there for
    // the next. This test therefore ends with refusals off and the regular policy back in place.
    Dock& dock = Dock::shared();
    QWidget main, tool(nullptr, Qt::Tool), frameless(nullptr, Qt::FramelessWindowHint),
        onTop(nullptr, Qt::WindowStaysOnTopHint);
    // A window that exists but was never shown does not count; the same window counts once show()
    // has run.
    EXPECT_FALSE(DockPresentation::counts(dock.presentation(&main)));
    for (QWidget* w : {&main, &tool, &frameless, &onTop}) w->show();
    EXPECT_TRUE(DockPresentation::counts(dock.presentation(&main)));
    EXPECT_FALSE(dock.presentation(&tool).canBecomeMain);
    EXPECT_TRUE(dock.presentation(&frameless).canBecomeMain);
    EXPECT_FALSE(dock.presentation(&frameless).titled);
    EXPECT_EQ(dock.presentation(&onTop).level, 3);
    EXPECT_TRUE(dock.windows().contains(&main));

    // The policy changes no window.
    ASSERT_TRUE(dock.setActivationPolicy(ActivationPolicy::accessory));
    EXPECT_TRUE(main.isVisible());
    dock.setRefusesChanges(true);
    EXPECT_FALSE(dock.setActivationPolicy(ActivationPolicy::regular));
    dock.setRefusesChanges(false);
    EXPECT_TRUE(dock.setActivationPolicy(ActivationPolicy::regular));
}

TEST(QtDockTest, PassesOnMiniaturisingAndClosing) {
    Dock& dock = Dock::shared();
    QWidget window;
    window.show();
    QSignalSpy spy(&dock, &Dock::notified);
    // Scans the signals recorded so far, so extra notifications and their order do not matter. A
    // match needs the kind and a non-null widget, but not a particular widget.
    auto seen = [&spy](DockNotification kind) {
        for (const QList<QVariant>& call : spy) {
            if (call.at(0).value<DockNotification>() == kind && call.at(1).value<QWidget*>()) return true;
        }
        return false;
    };
    window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen(DockNotification::windowDidMiniaturize); }, 1000));
    EXPECT_TRUE(dock.presentation(&window).miniaturized);
    // Minimising does not take a window out of the count.
    EXPECT_TRUE(DockPresentation::counts(dock.presentation(&window)));
    window.setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen(DockNotification::windowDidDeminiaturize); }, 1000));
    window.close();
    // Checked without waiting, unlike the two above: the notification must be out by the time
    // close() returns.
    EXPECT_TRUE(seen(DockNotification::windowWillClose));
}

} // namespace
} // namespace tarnvik
