// The settings window's root view: what it shows in each navigation state, its height rule, and
// the export sheet that a running export keeps open.

#include "NavigationTesting.h"

#include "app/settings/SettingsRootView.h"
#include "app/settings/SettingsView.h"
#include "app/settings/VPNExportView.h"
#include "app/settings/VPNImportView.h"

#include <QCoreApplication>
#include <QTest>
#include <QVBoxLayout>

namespace tarnvik::testing {
namespace {

using SettingsRoot::Page;
using SettingsRoot::Trailing;

// The state is computed from three inputs alone, so each row pairs them with one expected value.
// Among the rows with a phase, only registering turns the second flag off, which is the disabled
// Back button seen in the root view's own test. The last flag is true for the list, progress,
// import and the editing phase, and false for the other four phases; it goes with the full height
// of 740.
TEST(SettingsRootState, FollowsTheNavigation) {
    struct Case {
        const char* name;
        std::optional<VPNCreationPhase> phase;
        bool importer;
        bool loading;
        SettingsRoot::State state;
    };
    using P = VPNCreationPhase;
    const std::vector<Case> cases = {
        {"list", std::nullopt, false, false, {false, false, Trailing::refresh, Page::settings, true}},
        {"opening editor", std::nullopt, false, true, {true, true, Trailing::progress, Page::progress, true}},
        {"editor, editing", P::editing, false, false, {true, true, Trailing::none, Page::editor, true}},
        {"editor, waiting", P::waitingForMacOS, false, false, {true, true, Trailing::none, Page::editor, false}},
        {"editor, registering", P::registering, false, false, {true, false, Trailing::none, Page::editor, false}},
        {"editor, needs routing", P::needsRouting, false, false, {true, true, Trailing::none, Page::editor, false}},
        {"editor, complete", P::complete, false, false, {true, true, Trailing::none, Page::editor, false}},
        {"import", std::nullopt, true, false, {true, true, Trailing::none, Page::import, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SettingsRoot::state(c.phase, c.importer, c.loading), c.state);
    }
}

// The editor's page of these tests: content of a chosen height.
class EditorStandIn final : public QWidget {
public:
    explicit EditorStandIn(QWidget* parent) : QWidget(parent) {}
    // The height is read on each call, so a test can change it while the page is shown. The layout
    // learns of the change only through updateGeometry.
    QSize sizeHint() const override { return {650, height}; }
    int height = 500;
};

// The constructor shows the window because isVisible is true only when every ancestor is shown
// too. The root is resized to its own hint first, so the tests start from the size it asks for.
class RootView : public NavigationTest {
public:
    RootView() {
        root.resize(root.sizeHint());
        window.show();
    }
    SettingsFixture settings;
    SettingsRootView root{navigation, fixture.model(), settings.settings, &window,
                          [this](std::shared_ptr<VPNCreationController>, AppModel&, std::function<void()> exportVPN,
                                 QWidget* parent) -> QWidget* {
                              exportEditor = std::move(exportVPN);
                              return new EditorStandIn(parent);
                          }};
    std::function<void()> exportEditor;
};

TEST_F(RootView, AtTheListTheHeaderShowsTheRefreshButton) {
    EXPECT_TRUE(root.backButton()->isHidden());
    EXPECT_EQ(root.title()->text(), "Settings");
    EXPECT_TRUE(root.refreshButton()->isVisible());
    EXPECT_TRUE(root.headerSpinner()->isHidden());
    EXPECT_EQ(root.pageKind(), Page::settings);
    EXPECT_NE(qobject_cast<SettingsView*>(root.page()), nullptr);
    EXPECT_EQ(root.sizeHint(), QSize(650, 740));
    EXPECT_TRUE(root.errorLine()->isHidden());

    fixture.model().perform("apply");
    // The model stays busy from perform until settle, and the button follows it without a new
    // navigation.
    EXPECT_FALSE(root.refreshButton()->isEnabled());
    fixture.settle();
    EXPECT_TRUE(root.refreshButton()->isEnabled());

    // While the application quits, the whole window is inactive.
    QCoro::Task<> quit = fixture.model().suspendForQuit();
    // Checked before settle, so the body must already be inactive when suspendForQuit returns.
    EXPECT_FALSE(root.body()->isEnabled());
    fixture.settle();
}

TEST_F(RootView, OpeningAnEditorShowsProgressAndEscapeGoesBack) {
    readResult = installedVPN(officeDraft()).source;
    // The executor is not run after this call, so the read of the VPN stays pending. That is the
    // loading case without a phase, and the header trades its refresh button for the spinner.
    navigation.edit(office());
    EXPECT_TRUE(root.backButton()->isVisible());
    EXPECT_EQ(root.title()->text(), "Edit VPN");
    EXPECT_TRUE(root.headerSpinner()->isVisible());
    EXPECT_TRUE(root.refreshButton()->isHidden());
    EXPECT_EQ(root.pageKind(), Page::progress);

    // The shortcut is compared and the button then clicked, so no key event has to reach a focused
    // window.
    EXPECT_EQ(root.backButton()->shortcut(), QKeySequence(Qt::Key_Escape));
    root.backButton()->click();
    // Going back must not wait for the pending read: the list is shown at once.
    EXPECT_TRUE(navigation.isAtList());
    EXPECT_EQ(root.pageKind(), Page::settings);
}

TEST_F(RootView, TheEditorKeeps740UntilItLeavesEditingAndBackIsDisabledWhileRegistering) {
    navigation.add();
    EXPECT_EQ(root.pageKind(), Page::editor);
    // Kept to prove later that phase changes update this page instead of building a new one, which
    // would lose what the page holds.
    QWidget* page = root.page();
    EXPECT_EQ(root.title()->text(), "Add VPN");
    EXPECT_EQ(root.sizeHint().height(), 740);

    navigation.creation()->setDraft(routedDraft("10.20.0.0/16"));
    navigation.creation()->save({}, true);
    executor->runAll();
    // The same page stays for every change of its editor.
    EXPECT_EQ(root.page(), page);
    EXPECT_LT(root.sizeHint().height(), 740);
    EXPECT_GE(root.sizeHint().height(), 500);
    EXPECT_TRUE(root.backButton()->isEnabled());

    // The page grows on a change of its own, after the view rendered: the window is told again.
    int announced = 0;
    QObject::connect(&root, &SettingsRootView::layoutChanged, [&] { ++announced; });
    const int before = root.sizeHint().height();
    // Changing the member tells nobody; the next line is what invalidates the layout.
    static_cast<EditorStandIn*>(page)->height += 100;
    page->updateGeometry();
    // Layout requests are posted events, so the test has to run the event loop until they arrive.
    // If the hint was 560 before, it must become 660, and layoutChanged must have been emitted at
    // least once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return announced > 0 && root.sizeHint().height() == before + 100; }, 2000))
        << announced << " " << root.sizeHint().height();

    installStaged();
    // Registration is now under way, and leaving the editor is refused until it has finished.
    EXPECT_FALSE(root.backButton()->isEnabled());
    fixture.settle();
    executor->runAll();
    EXPECT_TRUE(root.backButton()->isEnabled());
    navigation.back();
    // The list takes the full height again, whatever the page before it needed.
    EXPECT_EQ(root.sizeHint().height(), 740);
}

TEST_F(RootView, TheImportPageAndTheErrorLine) {
    navigation.openImport(file);
    EXPECT_EQ(root.pageKind(), Page::import);
    EXPECT_NE(qobject_cast<VPNImportView*>(root.page()), nullptr);
    EXPECT_EQ(root.title()->text(), "Import VPN");
    navigation.back();

    readFailure = "broken";
    // The failure is set before this call and surfaces only when the executor runs the read.
    navigation.edit(office());
    executor->runAll();
    EXPECT_TRUE(root.errorLine()->isVisible());
    EXPECT_TRUE(root.errorLine()->text().endsWith("broken"));
    // Starting another navigation clears the error of the last one.
    navigation.add();
    EXPECT_TRUE(root.errorLine()->isHidden());
}

TEST_F(RootView, TheExportSheetIgnoresEscapeWhileItsExportRuns) {
    navigation.add();
    navigation.creation()->setDraft(officeDraft());
    // Calling an empty std::function would throw, so the test stops here if the editor's page was
    // never built.
    ASSERT_TRUE(exportEditor);
    exportEditor();
    QDialog* sheet = root.exportSheet();
    ASSERT_NE(qobject_cast<VPNExportView*>(sheet), nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    navigation.exporter()->save();
    // This brings the export as far as its save panel, which the test leaves unanswered, so the
    // controller remains busy.
    executor->runAll();
    ASSERT_TRUE(navigation.exporter()->busy());
    // A QDialog rejects itself on Escape by default, so the sheet has to hold that back while the
    // exporter is busy.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_NE(navigation.exporter(), nullptr);
    EXPECT_TRUE(sheet->isVisible());

    // No file means the panel was cancelled. That ends the export but leaves the sheet open; the
    // second Escape then closes it and drops the exporter, while the editor underneath stays.
    savePanel->answer(std::nullopt);
    executor->runAll();
    ASSERT_FALSE(navigation.exporter()->busy());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(navigation.exporter(), nullptr);
    EXPECT_EQ(root.exportSheet(), nullptr);
    EXPECT_NE(navigation.creation(), nullptr);
}

} // namespace
} // namespace tarnvik::testing
