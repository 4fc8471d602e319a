// The application delegate with the real settings window: the settings action opens it, a file
// opened with the application reaches its import, and an unsaved editor's veto cancels a quit.
// Then the window's size on each page of the navigation, with the real pages.
#include "NavigationTesting.h"
#include "app_shell/MemorySettings.h"
#include "app_shell/ShellWorld.h"

#include "app/settings/SettingsRootView.h"
#include "app/settings/SettingsWindowLink.h"
#include "app/shell/ApplicationDelegate.h"
#include "app/shell/QuitCoordinator.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Runs the real delegate and the real settings window link over in-memory defaults, login item,
// Dock and dialogs. The delegate builds the link through a factory in its environment, and the
// fixture keeps a pointer to it so that tests can drive the navigation. Most steps are finished by
// settling the shared world, after which the window and the dialogs can be examined.
struct SettingsWindowDelegate : ::testing::Test {
    test::ShellWorld w;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<platform::MemoryLoginItem> item = std::make_shared<platform::MemoryLoginItem>();
    std::shared_ptr<testing::FakeDialogs> dialogs = std::make_shared<testing::FakeDialogs>();
    MemoryDock dock;
    // Null until the delegate asks for its navigation. It does not own the link, so it is usable
    // only while the delegate made by the test lives.
    SettingsWindowLink* link = nullptr;
    int confirms = 0;

    // The functions placed in the environment capture the fixture, so the delegate must be
    // destroyed before it. Each test ensures this by holding the delegate in a local.
    std::unique_ptr<ApplicationDelegate> make() {
        ApplicationDelegate::Environment environment;
        environment.executor = w.executor;
        environment.defaults = defaults;
        environment.model = [this] { return w.makeModel(); };
        environment.settings = test::memorySettings(item, dock);
        environment.settingsNavigation = [this](AppModel& model, AppSettings& settings,
                                                std::shared_ptr<Executor> executor) {
            SettingsNavigation::Environment e;
            e.executor = std::move(executor);
            e.dialogs = dialogs;
            auto made = std::make_shared<SettingsWindowLink>(model, settings, std::move(e));
            link = made.get();
            return std::shared_ptr<SettingsLink>(made);
        };
        // This and the two stop functions are stubs, so a test neither changes a login
        // registration nor stops a daemon.
        environment.removeLoginRegistration = [](UserDefaults&) {};
        environment.stop.inventory = [] { return Inventory{}; };
        environment.stop.stopDaemon = [] {};
        // Answers at once that the quit may go on. A quit that does not happen in these tests is
        // therefore stopped by the editor, not by this question.
        environment.confirm = [this]() -> QCoro::Task<QuitDecision> {
            ++confirms;
            co_return QuitDecision::quitting(false);
        };
        return std::make_unique<ApplicationDelegate>(std::move(environment));
    }
};

TEST_F(SettingsWindowDelegate, TheSettingsActionOpensTheNavigationsWindow) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    // On macOS Qt reports the Command key as the control modifier, so this is the usual settings
    // shortcut. The return value says the key was handled.
    ASSERT_TRUE(d->monitorKey(Qt::Key_Comma, Qt::ControlModifier, ","));
    w.settle();
    ASSERT_TRUE(d->settingsWindow());
    EXPECT_EQ(dock.keyWindow(), d->settingsWindow());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->navigation().window(), d->settingsWindow());
    auto* root = d->settingsWindow()->findChild<SettingsRootView*>();
    ASSERT_TRUE(root);
    // The window takes its size from the root view's hint, with nothing added.
    EXPECT_EQ(d->settingsWindow()->size(), root->sizeHint());

    // The editor's page is taller: the window follows, its top edge kept.
    const int top = d->settingsWindow()->y();
    link->navigation().add();
    w.settle();
    EXPECT_EQ(d->settingsWindow()->size(), root->sizeHint());
    EXPECT_EQ(d->settingsWindow()->y(), top);
}

TEST_F(SettingsWindowDelegate, AFileOpenedWithTheApplicationStartsItsImport) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    d->openFiles({QStringLiteral("/tmp/absent-office.tarnix")});
    ASSERT_TRUE(link);
    // Checked before settling: openFiles must start the import itself, and only the window is
    // waited for.
    EXPECT_NE(link->navigation().importer(), nullptr);
    w.settle();
    ASSERT_TRUE(d->settingsWindow());
    EXPECT_EQ(dock.keyWindow(), d->settingsWindow());
}

TEST_F(SettingsWindowDelegate, AnUnsavedEditorKeptOpenCancelsTheQuit) {
    auto d = make();
    d->applicationDidFinishLaunching(LaunchEvent{});
    w.settle();
    d->showSettings();
    ASSERT_TRUE(link);
    link->navigation().add();
    // Draft, change and set back: the difference is what makes the editor unsaved, so that
    // quitting has something to ask about.
    VPNCreationDraft draft = link->navigation().creation()->draft();
    draft.name = "Changed";
    link->navigation().creation()->setDraft(draft);
    int terminated = 0;
    QObject::connect(d.get(), &ApplicationDelegate::terminate, [&] { ++terminated; });

    d->requestQuit();
    w.settle();
    // The question comes exactly once and belongs to the settings window.
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    EXPECT_EQ(dialogs->confirmations.back().window, d->settingsWindow());
    // Keeping the editor is the veto. Nothing terminates, no termination stays pending, and the
    // editor is still there with its draft.
    dialogs->answer(SettingsDialogs::keepEditing);
    w.settle();
    EXPECT_EQ(terminated, 0);
    EXPECT_FALSE(d->terminationPending());
    EXPECT_NE(link->navigation().creation(), nullptr);
}

// The window's fitting as the application makes it, over the navigation's test world.
class FittedWindow : public testing::NavigationTest {
public:
    // The fixed size is only the starting point; later pages rely on the link to fit the window
    // again. The events are processed so that the first layout is done before a test measures it.
    FittedWindow() {
        root = link.makeRootView(&fitted);
        fitted.setFixedSize(root->sizeHint());
        fitted.show();
        QApplication::processEvents();
    }

    // Every word-wrapped text on screen has the height it needs at the window's width.
    void expectWholeTexts(const char* page) {
        SCOPED_TRACE(page);
        QApplication::processEvents();
        // A window that had not followed its root view would differ here, before any label is
        // measured.
        EXPECT_EQ(fitted.height(), root->height());
        int shown = 0;
        for (QLabel* label : root->findChildren<QLabel*>()) {
            // Hidden, empty and single-line labels have no wrapped height to check.
            if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
            ++shown;
            // A label cut at the bottom is lower than the height its text needs at its present
            // width.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
        // Without a single matching label the loop would pass while proving nothing.
        EXPECT_GT(shown, 0);
    }

    testing::SettingsFixture appSettings;
    SettingsWindowLink link{fixture.model(), appSettings.settings, environment()};
    // Declared after the link, so the window is destroyed first and the link is still alive while
    // it goes.
    QWidget fitted;
    QWidget* root = nullptr;
};

TEST_F(FittedWindow, EveryPageShowsItsWrappedTextsWhole) {
    SettingsNavigation& at = link.navigation();
    expectWholeTexts("list");
    at.openImport(file);
    expectWholeTexts("import");
    at.back();
    waitingEditor(at);
    expectWholeTexts("waiting for macOS");
    installStaged(at);
    fixture.settle();
    executor->runAll();
    // Stops here if the registration did not finish, since the texts measured next would be those
    // of another phase.
    ASSERT_EQ(at.creation()->phase(), VPNCreationPhase::complete);
    expectWholeTexts("complete");
    at.back();
    at.add();
    expectWholeTexts("editing");
    // After the complete page, which sets its own height, a new editor has to bring the full
    // height back.
    EXPECT_EQ(fitted.height(), 740);
}

} // namespace
} // namespace tarnvik
