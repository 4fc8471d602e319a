// Application settings: the login item, the Dock policy with its presentation grace, and the
// first-run default, over the login-item double, the Dock double and defaults in memory.
#include "app/shell/AppSettings.h"
#include "platform/Workspace.h"
#include "app/support/Executor.h"
#include "support/FakeUptime.h"

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace tarnvik {
namespace {

using platform::MemoryLoginItem;
// Checks that the stored preferences, the login item and the Dock policy stay in step, through
// failures too. Constructing the settings only reads the preferences; initialize applies the Dock
// policy, starts observing the Dock and makes the first-run registration. A Dock notification
// queues an evaluation on the main executor, so the tests call runMain before they look at the
// policy. The presentation grace is measured on a fake clock but looked at by a real timer, so
// those tests move the clock and then let Qt's event loop run.
constexpr auto notRegistered = LoginItemStatus::notRegistered;
constexpr auto enabled = LoginItemStatus::enabled;
// Registered, but still to be approved by the user: it does not count as launching at login, and
// it needs no second registration.
constexpr auto waiting = LoginItemStatus::requiresApproval;
// Handled like an item that is not registered: switching on registers it, switching off has
// nothing to do.
constexpr auto notFound = LoginItemStatus::notFound;

class SettingsTest : public ::testing::Test {
protected:
    // The grace ends on the test's clock, looked at every 10 ms.
    std::unique_ptr<AppSettings> make(double grace = AppSettings::defaultPresentationGrace) {
        // Each call makes a new object over the same doubles, so a second one finds what the first
        // has stored, as a later run would.
        return std::make_unique<AppSettings>(executor, workspace, defaults, item, policy,
                                             AppSettings::PresentationOperation{}, &dock, grace, uptime.clock(), 0.01);
    }
    // The Dock policy as the settings apply it, each request remembered.
    AppSettings::ActivationPolicyOperation policy = [this](bool hide) {
        requests.push_back(hide);
        return AppSettings::applyDockPolicy(hide, dock);
    };
    bool accessory() const { return dock.activationPolicy() == ActivationPolicy::accessory; }

    ManualExecutor executor;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemoryLoginItem> item = std::make_shared<MemoryLoginItem>();
    MemoryDock dock;
    // The policy requests in order; true asks for the icon to be hidden, false for it to be shown.
    std::vector<bool> requests;
    testing::FakeUptime uptime;
};

// One first run: the status found, the status the double takes on once it is registered, and the
// calls and flags that must follow.
struct FirstRunCase {
    const char* name;
    LoginItemStatus before;
    LoginItemStatus afterRegister;
    int registers;
    bool launchAtLogin;
    bool requiresApproval;
};

class FirstRun : public SettingsTest, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(FirstRun, RegistersOnlyAnItemThatIsNotThereAndOnlyOnce) {
    const FirstRunCase& c = GetParam();
    item->current = c.before;
    item->afterRegister = c.afterRegister;
    auto settings = make();
    settings->initialize();
    EXPECT_EQ(item->registers, c.registers);
    // The key is written even when nothing had to be registered, as with an item already enabled;
    // without it a later run would take itself for the first.
    EXPECT_TRUE(defaults->contains(AppSettings::loginItemDefaultKey));
    // The flags follow the status after registering: an item that ends up awaiting approval gives
    // launchAtLogin false and requiresLoginApproval true.
    EXPECT_EQ(settings->launchAtLogin(), c.launchAtLogin);
    EXPECT_EQ(settings->requiresLoginApproval(), c.requiresApproval);

    // The user switched it off since: a later run leaves it so.
    item->current = notRegistered;
    // The status alone would call for a registration again; only the stored key holds it back.
    auto second = make();
    second->initialize();
    EXPECT_EQ(item->registers, c.registers);
    EXPECT_EQ(item->unregisters, 0);
    EXPECT_FALSE(second->launchAtLogin());
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FirstRun,
                         ::testing::Values(FirstRunCase{"notRegistered", notRegistered, enabled, 1, true, false},
                                           FirstRunCase{"notFound", notFound, enabled, 1, true, false},
                                           FirstRunCase{"registeredAwaitsApproval", notRegistered, waiting, 1, false,
                                                        true},
                                           FirstRunCase{"alreadyEnabled", enabled, enabled, 0, true, false},
                                           FirstRunCase{"alreadyAwaiting", waiting, waiting, 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AFailedFirstRegistrationIsReportedAndNotRetried) {
    item->registerFailure = "no session";
    auto settings = make();
    settings->initialize();
    EXPECT_EQ(settings->error(), "Autostart could not be changed: no session");
    EXPECT_FALSE(settings->changingLoginItem());
    // The first attempt counts even though it failed: the key is stored, so a second start leaves
    // the number of registrations at 1.
    make()->initialize();
    EXPECT_EQ(item->registers, 1);
}

// A wish, the status it meets, and the calls expected on the login item.
struct LaunchCase {
    bool enable;
    LoginItemStatus before;
    int registers;
    int unregisters;
};

class LaunchAtLogin : public SettingsTest, public ::testing::WithParamInterface<LaunchCase> {};

// An item awaiting approval is already registered: switching on makes no call, while switching off
// must still take it back.
TEST_P(LaunchAtLogin, CallsOnlyWhatTheStatusNeedsAndRefreshes) {
    const LaunchCase& c = GetParam();
    item->current = c.before;
    auto settings = make();
    // Matters only in the rows that register; the others keep the status they began with.
    item->afterRegister = enabled;
    settings->setLaunchAtLogin(c.enable);
    EXPECT_EQ(item->registers, c.registers);
    EXPECT_EQ(item->unregisters, c.unregisters);
    // Compared with the item's own status and not with the wish, so the flags must have been read
    // again after the change.
    EXPECT_EQ(settings->launchAtLogin(), item->current == enabled);
    EXPECT_EQ(settings->requiresLoginApproval(), item->current == waiting);
    EXPECT_FALSE(settings->error());
}

// Both wishes are paired with each of the four statuses.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchAtLogin,
                         ::testing::Values(LaunchCase{true, notRegistered, 1, 0}, LaunchCase{true, notFound, 1, 0},
                                           LaunchCase{true, enabled, 0, 0}, LaunchCase{true, waiting, 0, 0},
                                           LaunchCase{false, enabled, 0, 1}, LaunchCase{false, waiting, 0, 1},
                                           LaunchCase{false, notRegistered, 0, 0}, LaunchCase{false, notFound, 0, 0}));

TEST_F(SettingsTest, ALoginItemFailureIsTheErrorAndTheNextChangeClearsIt) {
    item->current = enabled;
    item->unregisterFailure = "Operation not permitted";
    auto settings = make();
    settings->setLaunchAtLogin(false);
    EXPECT_EQ(settings->error(), "Autostart could not be changed: Operation not permitted");
    EXPECT_FALSE(settings->changingLoginItem());
    // The item is still enabled, so the setting says so and does not show the wish that failed.
    EXPECT_TRUE(settings->launchAtLogin());

    // An empty text lets the double succeed again.
    item->unregisterFailure.clear();
    settings->setLaunchAtLogin(false);
    EXPECT_FALSE(settings->error());
    EXPECT_FALSE(settings->launchAtLogin());
}

TEST_F(SettingsTest, TheInitialiserReadsThePreferencesAndTouchesNoDock) {
    defaults->setBool(AppSettings::hideDockKey, true);
    defaults->setBool(AppSettings::monochromeIconKey, true);
    auto settings = make();
    EXPECT_TRUE(settings->hideDock());
    EXPECT_TRUE(settings->monochromeIcon());
    // Hiding is stored, yet construction asks for no policy; that waits for initialize.
    EXPECT_TRUE(requests.empty());
    // The preference is written through at once, without a separate save.
    settings->setMonochromeIcon(false);
    EXPECT_FALSE(defaults->boolValue(AppSettings::monochromeIconKey));
}

TEST_F(SettingsTest, HideDockIsStoredOnlyWhenThePolicyChanged) {
    auto settings = make();
    // The policy is tried before anything is stored, so a refusal must leave both the value and
    // the defaults alone.
    dock.setRefusesChanges(true);
    settings->setHideDock(true);
    EXPECT_EQ(settings->error(), "The Dock icon could not be changed.");
    EXPECT_FALSE(settings->hideDock());
    // Asks for the key itself, since a boolean read as false could also be a stored false.
    EXPECT_FALSE(defaults->contains(AppSettings::hideDockKey));

    dock.setRefusesChanges(false);
    settings->setHideDock(true);
    EXPECT_TRUE(accessory());
    EXPECT_FALSE(settings->error());
    EXPECT_TRUE(settings->hideDock());
    EXPECT_TRUE(defaults->boolValue(AppSettings::hideDockKey));

    // With a window open the icon comes back, whatever the preference.
    QWidget window;
    // A visible window that counts as open. The preference stays on, but the policy asked for is
    // now false, which shows the icon.
    dock.add(&window, {true, false, 0, true, true});
    settings->setHideDock(true);
    EXPECT_EQ(requests.back(), false);
    EXPECT_FALSE(accessory());
}

TEST_F(SettingsTest, APreferenceThatCannotBeStoredKeepsWhatIsStoredAndSaysSo) {
    const std::string shown = "The setting could not be saved: disk full";
    struct Case {
        const char* name;
        // The two functions let one loop put both preferences through the same steps.
        std::function<void(AppSettings&)> change;
        std::function<bool(AppSettings&)> value;
        const char* key;
    };
    const Case cases[] = {
        {"monochrome icon", [](AppSettings& s) { s.setMonochromeIcon(true); },
         [](AppSettings& s) { return s.monochromeIcon(); }, AppSettings::monochromeIconKey},
        {"hide in Dock", [](AppSettings& s) { s.setHideDock(true); }, [](AppSettings& s) { return s.hideDock(); },
         AppSettings::hideDockKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A text here makes writes to the defaults fail, and it becomes part of the error shown.
        defaults->writeFailure = "disk full";
        auto settings = make();
        int changes = 0;
        QObject::connect(settings.get(), &AppSettings::changed, [&changes] { ++changes; });
        // The failure must end inside the setter and reach the user as the error, not as an
        // exception.
        ASSERT_NO_THROW(c.change(*settings));
        EXPECT_FALSE(c.value(*settings));
        EXPECT_EQ(settings->error(), shown);
        // The value did not change, but the signal is still needed: it lets a switch that has
        // already flipped go back.
        EXPECT_GT(changes, 0);
        // The Dock is back under the stored preference: the icon stays.
        EXPECT_FALSE(accessory());

        // The same object tries again, which shows that the failure left it usable and that a
        // success clears the error.
        defaults->writeFailure.clear();
        c.change(*settings);
        EXPECT_TRUE(c.value(*settings));
        EXPECT_TRUE(defaults->boolValue(c.key));
        EXPECT_FALSE(settings->error());
        // The rows share the doubles, so the stored values and the Dock policy are put back before
        // the next one.
        defaults->domains.clear();
        dock.setActivationPolicy(ActivationPolicy::regular);
    }
}

TEST_F(SettingsTest, AFirstRunThatCannotRecordItsDefaultRegistersNothing) {
    defaults->writeFailure = "read-only home";
    auto settings = make();
    ASSERT_NO_THROW(settings->initialize());
    // The key is stored before the item is registered. The other way round, a start that cannot
    // store it would register again each time, even after the user had switched the item off.
    EXPECT_EQ(item->registers, 0);
    EXPECT_EQ(settings->error(), "The setting could not be saved: read-only home");
    EXPECT_FALSE(settings->launchAtLogin());
}

TEST_F(SettingsTest, ClosingTheLastWindowHidesTheDockIconOncePerTurn) {
    defaults->setBool(AppSettings::hideDockKey, true);
    QWidget window;
    // Open before initialize, so the first evaluation shows the icon although hiding is stored.
    dock.add(&window, {true, false, 0, true, true});
    auto settings = make();
    settings->initialize();
    EXPECT_FALSE(accessory());

    // The window's state has to change before the notification goes out, since the evaluation
    // reads it from the Dock double.
    dock.set(&window, {});
    dock.post(DockNotification::windowWillClose, &window);
    dock.post(DockNotification::windowDidResignKey, &window);
    dock.post(DockNotification::applicationDidResignActive);
    // Three notifications in one turn share a single queued evaluation.
    EXPECT_EQ(executor.pendingMain(), 1u);
    executor.runMain();
    EXPECT_TRUE(accessory());
    // One request came from initialize and one from the whole turn of notifications.
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(SettingsTest, AHiddenApplicationKeepsTheIconForTheWindowsOpenBeforeItHid) {
    defaults->setBool(AppSettings::hideDockKey, true);
    QWidget window;
    dock.add(&window, {true, false, 0, true, true});
    auto settings = make();
    settings->initialize();

    dock.hidden = true;
    // Hiding the application makes its windows invisible without closing them, so their state
    // alone would say that none is open. The windows open before it hid must go on counting.
    dock.set(&window, {false, false, 0, true, true});
    dock.post(DockNotification::applicationDidHide);
    executor.runMain();
    EXPECT_FALSE(accessory());

    // The window's state is the same as before; the notification itself takes it off the
    // remembered windows, and with none left the icon goes.
    dock.post(DockNotification::windowWillClose, &window);
    executor.runMain();
    EXPECT_TRUE(accessory());
}

TEST_F(SettingsTest, ObserversAreInstalledOnceAndGoWithTheSettings) {
    auto settings = make();
    settings->initialize();
    settings->initialize();
    // Taken after both calls, since initialize itself makes a request.
    const std::size_t before = requests.size();
    dock.post(DockNotification::windowDidMiniaturize);
    executor.runMain();
    EXPECT_EQ(requests.size(), before + 1);

    settings.reset();
    dock.post(DockNotification::windowDidMiniaturize);
    // Nothing was queued at all: the observers went with the settings, so no late task can reach a
    // destroyed object.
    EXPECT_EQ(executor.runMain(), 0u);
}

TEST_F(SettingsTest, ThePresentationGraceKeepsTheIconAndTheNewestGraceEndsIt) {
    defaults->setBool(AppSettings::hideDockKey, true);
    // The grace is 0.3 seconds on the fake clock, which moves only when the test adds to it.
    auto settings = make(0.3);
    settings->initialize();
    ASSERT_TRUE(accessory());

    // Starts the first grace at 0, due to end at 0.3. The second starts at 0.15 and is due at
    // 0.45. At 0.40 the first is over but the icon must stay; at 0.50 the newest is over as well
    // and the icon goes.
    settings->prepareForWindowPresentation();
    EXPECT_FALSE(accessory());
    *uptime.now += 0.15;
    QTest::qWait(30); // a few looks at the clock
    // An evaluation in the middle of the grace must not end it, as no window has come up yet.
    settings->updateDockVisibility();
    EXPECT_FALSE(accessory());
    // A second presentation before the first grace ends; its windows never come up either.
    settings->prepareForWindowPresentation();
    *uptime.now += 0.25; // past the end of the first grace
    QTest::qWait(30);
    settings->updateDockVisibility();
    EXPECT_FALSE(accessory());
    EXPECT_TRUE(settings->presentingWindow());
    *uptime.now += 0.1;
    // No evaluation is asked for here: the timer notices the end by itself. The 5000 ms are only
    // an upper limit for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return accessory(); }, 5000));
    EXPECT_FALSE(settings->presentingWindow());
}

TEST_F(SettingsTest, AWindowThatCameUpEndsTheGraceAtTheNextEvaluation) {
    defaults->setBool(AppSettings::hideDockKey, true);
    // The clock stands still in this test, so a grace of 60 seconds cannot run out; only the
    // window can end it.
    auto settings = make(60);
    settings->initialize();
    QWidget window;
    // Not visible at first; showWindow has to bring it up.
    dock.add(&window, {false, false, 0, true, true});
    settings->showWindow(&window);
    // showWindow starts the grace itself, with no call to prepareForWindowPresentation.
    EXPECT_TRUE(settings->presentingWindow());
    EXPECT_EQ(dock.key, &window);
    EXPECT_EQ(dock.activations, 1);
    executor.runMain();
    // The application is activated once at once and once more in the queued step; the evaluation
    // there finds the window visible and ends the grace.
    EXPECT_EQ(dock.activations, 2);
    EXPECT_FALSE(settings->presentingWindow());
    EXPECT_FALSE(accessory());

    // Closed again: no grace keeps the icon.
    dock.set(&window, {});
    dock.post(DockNotification::windowWillClose, &window);
    executor.runMain();
    EXPECT_TRUE(accessory());
}

TEST_F(SettingsTest, ShowingAMiniaturisedWindowBringsItBack) {
    QWidget window;
    dock.add(&window, {false, true, 0, true, true});
    auto settings = make();
    // A miniaturised window must be restored as well as shown; both flags are read back from the
    // double.
    settings->showWindow(&window);
    EXPECT_FALSE(dock.presentation(&window).miniaturized);
    EXPECT_TRUE(dock.presentation(&window).visible);
}

TEST_F(SettingsTest, ARefusedPresentationEndsTheGraceWithTheError) {
    defaults->setBool(AppSettings::hideDockKey, true);
    auto settings = make();
    settings->initialize();
    // Refused only after initialize has hidden the icon, so the presentation really needs a change
    // of policy.
    dock.setRefusesChanges(true);
    settings->prepareForWindowPresentation();
    // A grace that went on after the refusal would claim a presentation whose icon never came.
    EXPECT_FALSE(settings->presentingWindow());
    EXPECT_EQ(settings->error(), "The Dock icon could not be changed.");
}

TEST_F(SettingsTest, OpenLoginItemsOpensThePaneOffTheMainThread) {
    auto settings = make();
    settings->openLoginItems();
    // Nothing is opened in the call itself; the work is only queued, so a slow workspace cannot
    // hold up the main thread.
    EXPECT_TRUE(workspace->opened().empty());
    ASSERT_TRUE(executor.runNextDetached());
    EXPECT_EQ(workspace->opened(), std::vector<std::string>{loginItemsSettingsURL});
}

TEST(DockPresentationTest, WhichWindowsCountAsOpen) {
    // A window counts when it is visible or miniaturised, with conditions on the other values. The
    // second row counts while not visible, because it is miniaturised; the fourth is visible but
    // has 3 instead of 0 and does not; the last is visible but fails on its fourth value.
    struct Case {
        WindowPresentation window;
        bool counts;
    } cases[] = {
        {{true, false, 0, true, false}, true},   {{false, true, 0, false, true}, true},
        {{false, false, 0, true, true}, false},  {{true, false, 3, true, true}, false},
        {{true, false, 0, false, false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(DockPresentation::counts(c.window), c.counts);
    // Hiding needs the preference and nothing that keeps the icon: the same {false, false} hides
    // for true and not for false, and the second flag holds back even a true.
    EXPECT_TRUE((DockPresentation{false, false}).hideDock(true));
    EXPECT_FALSE((DockPresentation{false, true}).hideDock(true));
    EXPECT_FALSE((DockPresentation{false, false}).hideDock(false));
}

} // namespace
} // namespace tarnvik
