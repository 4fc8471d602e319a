// The application delegate over the scripted model: the launch, the key monitor, files opened with
// the application, the start-up task and the quit with its dialog, veto and stop.
#include "app/shell/ApplicationDelegate.h"
#include "app/shell/AppSettings.h"
#include "app/shell/ControllerView.h"
#include "app/shell/Dock.h"
#include "app/shell/SettingsLink.h"
#include "app/shell/StatusItem.h"
#include "app/shell/StatusItemController.h"
#include "platform/Workspace.h"
#include "routing/HelperError.h"

#include "MemorySettings.h"
#include "ShellWorld.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Takes the place of the settings window's navigation and keeps what the delegate asked of it. The
// fixture shares ownership of the one instance, so the records can still be read after a delegate
// is gone.
class RecordingSettings final : public SettingsLink {
public:
    QWidget* makeRootView(QWidget* window) override { return new QWidget(window); }
    // Counts the question before answering it, so a test can tell a quit that was vetoed from one
    // that ended before the settings were asked.
    QCoro::Task<bool> mayQuit() override {
        ++vetoAsked;
        co_return allow;
    }
    void openImport(const std::filesystem::path& file) override { imports.push_back(file); }
    void discardCurrent() override { ++discards; }

    bool allow = true;
    int vetoAsked = 0;
    int discards = 0;
    std::vector<std::filesystem::path> imports;
};

// A tray item that draws nothing. The tests use it for its inherited signals: emitting
// quitRequested() plays the user's choice in the menu.
class FakeStatusItem final : public StatusItem {
public:
    void setIcon(const QIcon&) override {}
    void setToolTip(const std::string&) override {}
    QRect geometry() const override { return {}; }
    void setHighlighted(bool) override {}
};

// Builds delegates whose surroundings are all scripted. The hooks reach the fields below through
// this fixture each time they run, so an outcome may be changed after make(). The defaults and
// login item pointers are copied during make() instead, so replacing one of them affects only
// delegates made afterwards.
struct Delegate : ::testing::Test {
    test::ShellWorld w;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<platform::MemoryLoginItem> item = std::make_shared<platform::MemoryLoginItem>();
    std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>();
    MemoryDock dock;
    // Empty lets the removal succeed; any other text is thrown as the message of a HelperError.
    std::string removalFailure;
    Inventory quitInventory;
    std::string stopFailure;
    int stops = 0;
    // Only the front entry is read and it is never removed, so one decision answers every later
    // dialog too. An empty list cancels.
    std::vector<QuitDecision> decisions;
    int confirms = 0;
    // The delegate's side owns the item. A QPointer turns null when the item is destroyed, where a
    // plain pointer would dangle.
    QPointer<FakeStatusItem> tray;

    std::unique_ptr<ApplicationDelegate> make(bool scriptedConfirm = true) {
        ApplicationDelegate::Environment environment;
        environment.executor = w.executor;
        environment.defaults = defaults;
        environment.model = [this] { return w.makeModel(); };
        environment.settings = test::memorySettings(item, dock);
        // Each delegate gets the same recorder, so its counts run on when a test makes several
        // delegates.
        environment.settingsNavigation = [this](AppModel&, AppSettings&, std::shared_ptr<Executor>) {
            return std::shared_ptr<SettingsLink>(settings);
        };
        environment.statusItem = [this] {
            // This local hides the fixture's login item of the same name. The pointer for the
            // tests is taken before ownership leaves with the return.
            auto item = std::make_unique<FakeStatusItem>();
            tray = item.get();
            return item;
        };
        environment.removeLoginRegistration = [this](UserDefaults&) {
            if (!removalFailure.empty()) throw HelperError(removalFailure);
        };
        environment.stop.inventory = [this] { return quitInventory; };
        environment.stop.stopDaemon = [this] {
            // Counted before the throw, so a stop that fails still shows up as one attempt.
            ++stops;
            if (!stopFailure.empty()) throw HelperError(stopFailure);
        };
        if (scriptedConfirm)
            environment.confirm = [this]() -> QCoro::Task<QuitDecision> {
                // Each dialog is counted here, cancelled or not, so an unchanged count means that
                // no question was put.
                ++confirms;
                co_return decisions.empty() ? QuitDecision::cancel() : decisions.front();
            };
        return std::make_unique<ApplicationDelegate>(std::move(environment));
    }
};

// The window stays hidden only when class, event and property data all match. Starting from the
// login item row, each row after it changes exactly one of the three, and that is enough to show
// the window again.
TEST(ApplicationLaunchTest, OnlyALoginItemStartHidesTheMainWindow) {
    struct Case {
        const char* name;
        std::optional<LaunchEvent> event;
        bool shows;
    };
    const auto lgit = fourCharCode("lgit");
    for (const Case& c : std::vector<Case>{
             {"no event", std::nullopt, true},
             {"open application", LaunchEvent{}, true},
             {"login item", LaunchEvent{fourCharCode("aevt"), fourCharCode("oapp"), lgit}, false},
             {"other property data", LaunchEvent{fourCharCode("aevt"), fourCharCode("oapp"), fourCharCode("abcd")}, true},
             {"other class", LaunchEvent{fourCharCode("misc"), fourCharCode("oapp"), lgit}, true},
             {"other event", LaunchEvent{fourCharCode("aevt"), fourCharCode("odoc"), lgit}, true},
         })
        EXPECT_EQ(ApplicationLaunch::showsMainWindow(c.event), c.shows) << c.name;

    // The three arguments take three paths: the flag becomes the property data of a login start,
    // the path becomes a file to open, and "-x" is dropped. Comparing the whole list proves that
    // neither option slipped in among the files.
    const auto parsed = ApplicationLaunch::parse({"--login-item", "/tmp/a.tarnvik", "-x"});
    EXPECT_EQ(parsed.event.propertyData, lgit);
    EXPECT_EQ(parsed.files, QStringList{"/tmp/a.tarnvik"});
    EXPECT_FALSE(ApplicationLaunch::parse({}).event.propertyData);
}

// monitorKey() returns true when it takes the key. The refused combinations come first, while
// there is neither a settings window nor a counted dialog, so the null window and the zero count
// show that they had no effect at all.
TEST_F(Delegate, KeyMonitorTakesCtrlCommaAndCtrlQOnly) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    EXPECT_FALSE(d->monitorKey(Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, "Q"));
    EXPECT_FALSE(d->monitorKey(Qt::Key_Comma, Qt::ControlModifier | Qt::AltModifier, ","));
    EXPECT_FALSE(d->monitorKey(Qt::Key_Comma, Qt::NoModifier, ","));
    EXPECT_FALSE(d->settingsWindow());
    EXPECT_EQ(confirms, 0);

    // The settings window is made on demand: the pointer was null a moment ago, and this key press
    // both creates the window and makes it key.
    EXPECT_TRUE(d->monitorKey(Qt::Key_Comma, Qt::ControlModifier, ","));
    ASSERT_TRUE(d->settingsWindow());
    EXPECT_EQ(dock.keyWindow(), d->settingsWindow());
    EXPECT_EQ(d->settingsWindow()->windowTitle(), "Tarnvik Settings");

    // Through the application's event filter, as a real key press arrives.
    QKeyEvent shiftQ(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, "Q");
    EXPECT_FALSE(d->eventFilter(d->window(), &shiftQ));
    // With Ctrl held, the event carries a control character as its text: Q is the 17th letter,
    // hence 0x11. The direct calls above passed plain letters, so this also checks that the match
    // does not depend on the text being "Q".
    QKeyEvent ctrlQ(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, "\x11");
    EXPECT_TRUE(d->eventFilter(d->window(), &ctrlQ));
    // The quit runs as a task, so the dialog is counted after settling. No decision is scripted,
    // which makes it a cancel and leaves the delegate running.
    w.settle();
    EXPECT_EQ(confirms, 1);
}

// The tray menu's Quit is the same one quit request: one dialog, nothing while it runs.
TEST_F(Delegate, TrayQuitGoesThroughTheQuitFlow) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(d->statusController());
    decisions = {QuitDecision::quitting(false)};
    int terminated = 0;
    QObject::connect(d.get(), &ApplicationDelegate::terminate, [&] { ++terminated; });
    // Both requests are sent before anything settles, so the second meets a quit that is still
    // running and is dropped. Settling between them would test two separate quits instead.
    emit tray->quitRequested();
    emit tray->quitRequested();
    w.settle();
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(terminated, 1);
}

TEST_F(Delegate, LaunchShowsTheWindowUnlessStartedAsLoginItem) {
    for (bool login : {false, true}) {
        auto d = make();
        LaunchEvent event;
        // The property data alone turns a default event into a login start; class and event keep
        // their defaults.
        if (login) event.propertyData = fourCharCode("lgit");
        d->applicationDidFinishLaunching(event);
        w.settle();
        ASSERT_TRUE(d->window());
        EXPECT_EQ(d->window()->isVisible(), !login);
        EXPECT_EQ(d->window()->windowTitle(), "Tarnvik");
        // Closing orders the window out; reopening shows the same window.
        QWidget* first = d->window();
        d->window()->close();
        EXPECT_FALSE(d->window()->isVisible());
        d->reopen();
        EXPECT_EQ(d->window(), first);
        EXPECT_EQ(dock.keyWindow(), first);
    }
}

// Started at login, the window is first shown after the rows and an error came: it holds them all,
// though every size it was given before was measured while it had never been laid out.
TEST_F(Delegate, AWindowFirstShownLongAfterTheLaunchFitsWhatItShowsThen) {
    const std::string a = "1A000000-0000-4000-8000-000000000001", b = "2B000000-0000-4000-8000-000000000002",
                      c = "3C000000-0000-4000-8000-000000000003";
    // The phases are keyed by the same identifiers as the VPNs below, which is how a row gets its
    // state.
    w.connections->phases = {{a, VPNPhase::connected}, {b, VPNPhase::disconnected}, {c, VPNPhase::disconnected}};
    w.backend->current.vpns = {test::vpn("Office", a), test::vpn("Harbour", b), test::vpn("Region", c)};
    w.backend->current.installed = w.backend->current.running = true;
    auto d = make();
    LaunchEvent login;
    login.propertyData = fourCharCode("lgit");
    d->applicationDidFinishLaunching(login);
    w.settle();
    // The error arrives while the window is still hidden, so the content grows after the launch
    // has already done its sizing.
    d->model().setError("Autostart could not be changed: the folder is read-only.");
    ControllerView* view = d->controllerView();
    ASSERT_EQ(view->rowButtons().size(), 3u);
    ASSERT_FALSE(d->window()->isVisible());

    // As the dock shows it; its size is read before any later refit could mend it.
    d->showMain();
    d->window()->show();
    const QSize shown = d->window()->size();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    // The hint is read after the events have run and the layout has settled. Equality therefore
    // means that the very first size was already right, not that a later pass corrected it.
    EXPECT_EQ(shown, d->window()->sizeHint());
    const QRect room(QPoint(0, 0), shown);
    // The parts have different parents, so their rectangles are comparable only after being mapped
    // into the window's coordinates.
    auto box = [&](QWidget* part) { return QRect(part->mapTo(d->window(), QPoint(0, 0)), part->size()); };
    std::vector<std::pair<QWidget*, QString>> parts;
    for (QWidget* part : view->rowButtons()) parts.emplace_back(part, part->accessibleName());
    for (QWidget* part : view->switches()) parts.emplace_back(part, part->accessibleName());
    parts.emplace_back(view->settingsButton(), "the settings button");
    for (QLabel* label : view->findChildren<QLabel*>())
        if (label->text().startsWith("Autostart could not be changed")) parts.emplace_back(label, "the error");
    // Three rows, one switch, the settings button and the error label make six. Without the exact
    // count, a part that was never found would escape the check below unnoticed.
    ASSERT_EQ(parts.size(), 3u + 1u + 1u + 1u);
    for (const auto& [part, what] : parts)
        EXPECT_TRUE(room.contains(box(part))) << what.toStdString() << " at " << box(part).y() << "+"
                                              << box(part).height() << " in a window " << shown.height() << " high";
    // Lying inside the window is not enough: in a layout squeezed too tight, the button and a row
    // could both be inside and still cover each other.
    for (MenuRowButton* row : view->rowButtons())
        EXPECT_FALSE(box(view->settingsButton()).intersects(box(row))) << row->accessibleName().toStdString();
}

// The files come before the first settle, so opening them must not depend on the start-up task
// having finished. An empty list imports nothing, and of several files those after the first are
// dropped.
TEST_F(Delegate, ThreeFilesGiveOneImportOfTheFirst) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    d->openFiles({});
    EXPECT_TRUE(settings->imports.empty());
    d->openFiles({"/x/one.tarnvik", "/x/two.tarnvik", "/x/three.mobileconfig"});
    ASSERT_EQ(settings->imports.size(), 1u);
    EXPECT_EQ(settings->imports[0], "/x/one.tarnvik");
    EXPECT_EQ(dock.keyWindow(), d->settingsWindow());
    // The start-up task ends before the delegate does.
    w.settle();
}

// Runs startup() by itself, without the launch. A failed clean-up skips the initialisation but not
// the refresh, and its error must survive that refresh.
TEST_F(Delegate, StartUpCleansUpThenInitialisesThenRefreshes) {
    struct Case {
        std::string failure;
        std::optional<std::string> error;
        bool initialised;
    };
    for (const Case& c : std::vector<Case>{
             {"", std::nullopt, true},
             {"Previous login registration could not be removed.",
              "Autostart could not be changed: Previous login registration could not be removed.", false},
         }) {
        // The store has to be replaced before make() copies the pointer. Otherwise the true
        // written in the first case would still be there in the second, which expects false.
        defaults = std::make_shared<MemoryUserDefaults>();
        removalFailure = c.failure;
        auto d = make();
        // Taken after the delegate is built, so only reads made by the start-up itself count as
        // the refresh.
        const int reads = w.backend->inventoryReads;
        auto done = test::start(d->startup());
        w.settle();
        ASSERT_TRUE(done->done);
        EXPECT_EQ(defaults->boolValue(AppSettings::loginItemDefaultKey), c.initialised) << c.failure;
        EXPECT_GT(w.backend->inventoryReads, reads);
        // The refresh succeeded, so only the clean-up's failure is left to show.
        EXPECT_EQ(d->model().error(), c.error);
    }
}

// One quit, from the helper's state to the outcome. The ok field serves both as the expected
// result of quitFlow() and as the switch for everything that follows from it.
struct QuitCase {
    const char* name;
    bool installed, running, needsUpdate;
    std::string stopFailure;
    bool ok;
    // Attempts, not successes: a stop that fails counts 1, while a stale running helper counts 0
    // because the quit is refused before the stop is tried.
    int stops;
    std::optional<std::string> error;
};

// The stop is called only for a helper that is installed, running and up to date. Being stale
// blocks the quit only while the helper runs; a stale one at rest needs no stop, so the quit goes
// through.
TEST_F(Delegate, QuitStopsAnInstalledRunningHelper) {
    for (const QuitCase& c : std::vector<QuitCase>{
             {"not installed", false, false, false, "", true, 0, std::nullopt},
             {"installed, not running", true, false, false, "", true, 0, std::nullopt},
             {"stale, not running", true, false, true, "", true, 0, std::nullopt},
             {"running", true, true, false, "", true, 1, std::nullopt},
             {"stale and running", true, true, true, "", false, 0,
              "Tarnvik could not stop the helper: Update the helper before quitting Tarnvik."},
             {"stop fails", true, true, false, "The helper did not stop in time.", false, 1,
              "Tarnvik could not stop the helper: The helper did not stop in time."},
         }) {
        // A case that succeeds stores the suppression. With a shared store, the "stop fails" case
        // would find the true left by "running" and fail its check for false.
        defaults = std::make_shared<MemoryUserDefaults>();
        quitInventory = Inventory{};
        quitInventory.installed = c.installed;
        quitInventory.running = c.running;
        quitInventory.needsUpdate = c.needsUpdate;
        stopFailure = c.stopFailure;
        stops = 0;
        // The box is ticked in every case, so whether the choice was stored depends on the outcome
        // alone.
        decisions = {QuitDecision::quitting(true)};
        auto d = make();
        d->applicationDidFinishLaunching(LaunchEvent{});
        w.settle();
        int terminated = 0;
        QObject::connect(d.get(), &ApplicationDelegate::terminate, [&] { ++terminated; });
        auto result = test::start(d->quitFlow());
        w.settle();
        ASSERT_TRUE(result->done) << c.name;
        EXPECT_EQ(*result->value, c.ok) << c.name;
        EXPECT_EQ(terminated, c.ok ? 1 : 0) << c.name;
        EXPECT_EQ(stops, c.stops) << c.name;
        EXPECT_EQ(d->model().error(), c.error) << c.name;
        // The box's choice is kept only when the quit went through; a failed stop resumes the model.
        EXPECT_EQ(defaults->boolValue(QuitCoordinator::suppressionKey), c.ok) << c.name;
        EXPECT_EQ(d->model().quitting(), c.ok) << c.name;
        EXPECT_EQ(d->model().observing(), !c.ok) << c.name;
        EXPECT_FALSE(d->terminationPending());
    }
}

// Losing the choice must not hold up the quit: the helper is stopped, termination is signalled,
// and neither the coordinator nor the delegate is left waiting.
TEST_F(Delegate, AQuitWhoseChoiceCannotBeStoredStillEnds) {
    quitInventory = Inventory{};
    quitInventory.installed = quitInventory.running = true;
    decisions = {QuitDecision::quitting(true)};
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    // Set only after the launch has settled, so the start-up's own writes succeed and the failure
    // falls on storing the choice.
    defaults->writeFailure = "read-only home";
    int terminated = 0;
    QObject::connect(d.get(), &ApplicationDelegate::terminate, [&] { ++terminated; });
    auto result = test::start(d->quitFlow());
    w.settle();
    ASSERT_TRUE(result->done);
    EXPECT_TRUE(result->value.value_or(false));
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(d->quitCoordinator().busy());
    EXPECT_FALSE(d->terminationPending());
}

TEST_F(Delegate, CancelAndVetoLeaveTheModelAlone) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    decisions = {QuitDecision::cancel()};
    auto cancelled = test::start(d->quitFlow());
    w.settle();
    EXPECT_FALSE(*cancelled->value);
    // A cancel ends the flow at the dialog; the settings are asked only once the user has agreed
    // to quit.
    EXPECT_EQ(settings->vetoAsked, 0);

    decisions = {QuitDecision::quitting(true)};
    settings->allow = false;
    auto vetoed = test::start(d->quitFlow());
    w.settle();
    EXPECT_FALSE(*vetoed->value);
    EXPECT_EQ(settings->vetoAsked, 1);
    EXPECT_FALSE(d->model().quitting());
    EXPECT_FALSE(d->model().error());
    // The box was ticked this time, but a vetoed quit does not keep the choice.
    EXPECT_FALSE(defaults->boolValue(QuitCoordinator::suppressionKey));

    // Suppressed: straight to the veto and the stop, no dialog.
    defaults->setBool(QuitCoordinator::suppressionKey, true);
    settings->allow = true;
    // The scripted decision would still say quit, so success alone would not show that the dialog
    // was skipped. Only the unchanged count does.
    const int asked = confirms;
    auto quit = test::start(d->quitFlow());
    w.settle();
    EXPECT_TRUE(*quit->value);
    EXPECT_EQ(confirms, asked);
}

TEST_F(Delegate, SecondRequestWhileOneRunsIsIgnored) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    decisions = {QuitDecision::quitting(false)};
    auto first = test::start(d->quitFlow());
    auto second = test::start(d->quitFlow());
    // Checked before settling: the second request is answered with false at once. It neither
    // queues behind the first nor shares its result.
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(*second->value);
    w.settle();
    EXPECT_TRUE(*first->value);
    EXPECT_EQ(confirms, 1);
}

// The alert itself, offscreen: Escape cancels, Return quits, the box is reported.
TEST(QuitDialogTest, EscapeCancelsReturnQuitsWithTheBox) {
    test::StagedBundle bundle;
    struct Case {
        Qt::Key key;
        bool box;
        bool quit, suppress;
    };
    // The Escape case ticks the box on purpose: a cancel must not report the suppression even
    // then.
    for (const Case& c : std::vector<Case>{{Qt::Key_Escape, true, false, false},
                                           {Qt::Key_Return, false, true, false},
                                           {Qt::Key_Return, true, true, true}}) {
        auto decision = test::start(QuitDialog::ask(nullptr));
        QMessageBox* box = nullptr;
        // The box is not handed out by ask(), so it is looked for among the visible top-level
        // widgets until it appears.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
            return box != nullptr;
        }));
        EXPECT_EQ(box->text(), "Quit Tarnvik?");
        EXPECT_EQ(box->checkBox()->text(), "Do not ask again");
        box->checkBox()->setChecked(c.box);
        QTest::keyClick(box, c.key);
        // The key press only closes the box. The value may be read once the waiting coroutine has
        // finished too.
        ASSERT_TRUE(QTest::qWaitFor([&] { return decision->done; })) << c.key << " " << box->isVisible();
        EXPECT_EQ(decision->value->quit, c.quit);
        EXPECT_EQ(decision->value->suppress, c.suppress);
        QTest::qWait(0);
        // Flushes deletions that were put off, so that the next round's search does not come
        // across the box just closed.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
} // namespace tarnvik
