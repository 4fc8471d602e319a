// The real tray icon on an X display: a virtual server with a system tray (trayer), the icon
// clicked with xdotool. The test runs itself as a child on that display, since this process's Qt
// is offscreen.
#include "app/fixtures/FixtureModel.h"
#include "app/shell/AppSettings.h"
#include "app/shell/StatusItemController.h"
#include "platform/Workspace.h"

#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarnvik {
namespace {

constexpr const char* childVariable = "TARNVIK_TRAY_CHILD";

bool installed(const char* program) { return std::filesystem::exists(std::string("/usr/bin/") + program); }

TEST(TrayIconTest, ClickingTheRealTrayIconOpensThePanelBesideIt) {
    for (const char* program : {"xvfb-run", "Xvfb", "xauth", "trayer", "xdotool"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert(childVariable, "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // trayer ends with the server, which xvfb-run stops when the child is done.
    child.start("xvfb-run", {"-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "sh", "-c",
                             "trayer --edge top --align right --widthtype request --height 24 & "
                             "exec \"$0\" --gtest_filter=TrayChild.*",
                             QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string())});
    ASSERT_TRUE(child.waitForFinished(90'000));
    std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[       OK ] TrayChild.ClickOpensAndClosesThePanel"), std::string::npos) << output;
}

// Moves the pointer there (waiting until it has moved) and clicks.
bool click(QPoint point) {
    return QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(point.x()), QString::number(point.y()),
                                         "click", "1"}) == 0;
}

// Clicks where the pointer is (a move to the same place would wait for motion that never comes).
bool clickAgain() { return QProcess::execute("xdotool", {"click", "1"}) == 0; }

TEST(TrayChild, ClickOpensAndClosesThePanel) {
    if (!std::getenv(childVariable)) GTEST_SKIP() << "runs on the X display of TrayIconTest";
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15'000));
    fixtures::FixtureModel fixture;
    fixture.add("Office", "0A000000-0000-4000-8000-00000000000A");
    fixture.refresh();
    ManualExecutor executor;
    MemoryDock dock;
    AppSettings settings(executor, std::make_shared<RecordingWorkspace>(), std::make_shared<MemoryUserDefaults>(),
                         std::make_shared<platform::MemoryLoginItem>(), [](bool) { return true; },
                         [] { return DockPresentation{}; }, &dock);
    auto log = std::make_shared<platform::RecordingLog>(StatusItemController::logSubsystem,
                                                        StatusItemController::logCategory);
    std::unique_ptr<StatusItem> item = SystemTrayStatusItem::make();
    ASSERT_NE(item, nullptr);
    StatusItemController controller(fixture.model(), settings, [] {}, [] {}, std::move(item), log);
    StatusItem& tray = *controller.item();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.geometry().isValid() && !tray.geometry().isEmpty(); }, 15'000));
    QTest::qWait(300); // let the tray settle the icon's place

    QRect icon = tray.geometry();
    ASSERT_TRUE(click(icon.center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.panel().isVisible(); }, 10'000));
    // The X server may confirm the panel's place after it is mapped.
    const QRect screen = controller.panel().screen()->availableGeometry();
    static_cast<void>(QTest::qWaitFor([&] { return controller.panel().geometry().top() == icon.bottom() + 1 + 6; }, 5'000));
    const QRect panel = controller.panel().geometry();
    // Below the icon at the top of the screen, its right edge by the icon's, inside the screen.
    EXPECT_EQ(panel.top(), icon.bottom() + 1 + 6) << icon.y() << " " << icon.height();
    EXPECT_EQ(panel.right() + 1, std::min(icon.right() + 1 + 8, screen.right() + 1 - 8));
    EXPECT_GE(panel.left(), screen.left() + 8);

    ASSERT_TRUE(clickAgain());
    bool closed = QTest::qWaitFor([&] { return !controller.panel().isVisible(); }, 10'000);
    std::vector<std::string> lines = log->lines();
    std::string all;
    for (const std::string& line : lines) all += line + "; ";
    ASSERT_TRUE(closed) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Close panel: icon");
}

} // namespace
} // namespace tarnvik
