// The application's shell against the real helper and system services on a fresh platform root.
// Root sets up an ordinary administrator, two simulated VPNs (the first connected) and platformd;
// the shell runs as that user in this very program (ShellEndToEnd.AsTheUser): "Install helper"
// installs the helper through the administrator prompt, a click on the second VPN stops the first
// and connects the second, and the quit stops the helper.
#include "app/client/AppBackend.h"
#include "app/fixtures/EmptySettings.h"
#include "app/model/AppModel.h"
#include "app/shell/ApplicationDelegate.h"
#include "app/shell/ControllerView.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/StatusItem.h"
#include "app_client/EndToEndWorld.h"
#include "platform/AppBundle.h"

#include "ShellWorld.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnvik {
namespace {

const std::string kUser = "tv-shell-e2e";
// The user's half insists on a uid of at least 501, so this number has to stay above that.
const std::uint32_t kUID = 1781;
const std::string kFirst = "7D9F2E5B-AAAA-2222-3333-444455556677";
const std::string kSecond = "7D9F2E5B-BBBB-2222-3333-444455556677";

// The root half. It needs root to create the world, and it starts the other test in this program
// through asTheUser, which gets its bundle path from TARNVIK_E2E_BUNDLE. That variable also tells
// the two halves apart, so neither does the other's work.
TEST(ShellEndToEnd, InstallSwitchVPNsAndQuitThroughTheRealServices) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up the user";
    if (std::getenv("TARNVIK_E2E_BUNDLE")) GTEST_SKIP() << "the user's half";
    test::EndToEndWorld world(kUser, kUID, kFirst, "app_shell_tests");
    ASSERT_NO_FATAL_FAILURE(world.ready());
    const std::string platformctl = test::EndToEndWorld::bin() + "/platformctl";
    ASSERT_EQ(world.asRoot({platformctl, "vpn", "add", kSecond, "Lab", "--server", "198.51.100.9"}).status, 0);
    for (const std::string& service : {kFirst, kSecond})
        ASSERT_EQ(world.asRoot({platformctl, "vpn", "simulate", service, "--delay", "0.2"}).status, 0);
    ASSERT_EQ(world.asRoot({platformctl, "start", world.root().string()}).status, 0);
    // The first VPN must be up before the shell starts; otherwise the later click would be a plain
    // connect and not a switch.
    CommandResult connected = world.asRoot({platformctl, "vpn", "connect", kFirst});
    ASSERT_EQ(connected.status, 0) << test::text(connected);
    world.asTheUser("ShellEndToEnd.AsTheUser", "run");
    world.asRoot({platformctl, "stop", world.root().string()});
}

TEST(ShellEndToEnd, AsTheUser) {
    const char* bundle = std::getenv("TARNVIK_E2E_BUNDLE");
    if (!bundle) GTEST_SKIP() << "run by InstallSwitchVPNsAndQuitThroughTheRealServices";
    ASSERT_GE(::getuid(), 501u);
    platform::AppBundle::setMainForTesting(std::filesystem::path(bundle));
    // A writable array, because mkdtemp replaces the X characters in place. The settings directory
    // is then new for each run, and nothing saved earlier can change the outcome.
    char config[] = "/tmp/tv-shell-e2e-XXXXXX";
    ASSERT_TRUE(::mkdtemp(config));
    ::setenv("XDG_CONFIG_HOME", config, 1);

    auto environment = ApplicationDelegate::Environment::standard(EmptySettings::factory());
    // A null status item: the shell runs without a tray entry, and the test drives the controller
    // window alone.
    environment.statusItem = [] { return std::unique_ptr<StatusItem>(); };
    // Answers the quit question at once, so quitFlow() never waits for somebody to press a button.
    environment.confirm = []() -> QCoro::Task<QuitDecision> { co_return QuitDecision::quitting(false); };
    ApplicationDelegate d(std::move(environment));
    d.applicationDidFinishLaunching(LaunchEvent{});
    AppModel& model = d.model();
    ControllerView& view = *d.controllerView();
    // The snapshot is empty until the first inventory arrives, hence the null check before the
    // size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.snapshot() && model.snapshot()->vpns.size() == 2; }, 30000));
    ASSERT_EQ(view.bannerButton()->text(), "Install helper");

    QTest::mouseClick(view.bannerButton(), Qt::LeftButton);
    // Not being busy is no proof by itself, since that also holds before the installation has
    // begun. The helper must be reported as running too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy() && model.snapshot() && model.snapshot()->running; }, 120000))
        << model.error().value_or("");
    EXPECT_TRUE(model.snapshot()->installed);
    EXPECT_EQ(view.bannerText(), "");

    // Looks the service up afresh on each call, so it can be polled from qWaitFor. A service the
    // controller has no state for reads as unavailable.
    const auto phase = [&](const std::string& service) {
        const auto& states = model.vpnControl().states();
        const auto found = states.find(service);
        return found == states.end() ? VPNPhase::unavailable : found->second.phase;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return phase(kFirst) == VPNPhase::connected; }, 30000));
    // The connected VPN is listed first; the second row is the other one.
    ASSERT_EQ(view.rowButtons().size(), 2u);
    // A disabled button would ignore the click, and the wait below would then run into its full
    // minute.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.rowButtons()[1]->isEnabled(); }, 10000));
    QTest::mouseClick(view.rowButtons()[1], Qt::LeftButton);
    // Both phases are needed in the same moment: the second being connected would not show that
    // the first was stopped.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return phase(kSecond) == VPNPhase::connected && phase(kFirst) == VPNPhase::disconnected; }, 60000))
        << model.vpnControl().error().value_or("");
    EXPECT_EQ(model.vpnControl().error(), std::nullopt);

    // Counts the signal instead of noting it, so a quit that asks for termination twice fails as
    // well.
    int terminated = 0;
    QObject::connect(&d, &ApplicationDelegate::terminate, [&] { ++terminated; });
    auto quit = test::start(d.quitFlow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit->done; }, 60000));
    // An exception in the flow leaves the value empty, which reads as false here and fails the
    // check.
    EXPECT_TRUE(quit->value.value_or(false)) << model.error().value_or("");
    EXPECT_EQ(terminated, 1);
    // Asks the backend directly and not the model, whose snapshot may date from before the quit.
    // Quitting stops the helper but leaves it installed.
    const Inventory after = AppBackend::inventory();
    EXPECT_TRUE(after.installed);
    EXPECT_FALSE(after.running);
    std::filesystem::remove_all(config);
}

} // namespace
} // namespace tarnvik
