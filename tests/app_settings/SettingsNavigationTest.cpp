// The settings navigation: its states and transitions, the discard confirmation, the blocks while
// a setting registers, an export is open or a confirmation shows, the quit check and the window's
// close.

#include "NavigationTesting.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

namespace tarnvik::testing {
namespace {

// Compared as a whole with the navigation's error, so the wording has to match exactly.
constexpr const char* waitSentence = "Wait for the current settings change to finish.";

using Navigation = NavigationTest;

// Runs the awaited quit check to its answer (the confirmation, if any, answered by `code`).
std::optional<bool> quitAnswer(SettingsNavigation& navigation, FakeDialogs& dialogs, std::optional<int> code) {
    // Stays empty if the check has not finished, and an empty answer equals neither true nor false
    // in the callers' comparisons.
    std::optional<bool> answer;
    // The closure is a named local because its coroutine reaches the captures through it; a
    // temporary would be gone before a later resumption.
    auto task = [&]() -> QCoro::Task<> {
        QCoro::Task<bool> check = navigation.mayQuit();
        answer = co_await check;
    };
    // A QCoro task starts at once, so a confirmation is already recorded when the next line looks
    // for it.
    QCoro::Task<> running = task();
    // Answered questions stay in the list, so a caller that passes a code must expect a new
    // question from this check.
    if (code && !dialogs.confirmations.empty()) dialogs.answer(*code);
    // Lets a resumption that waits in the event loop run before the answer is read.
    QCoreApplication::processEvents();
    return answer;
}

TEST_F(Navigation, StartsAtTheListAndAddOpensANewEditor) {
    EXPECT_TRUE(navigation.isAtList());
    EXPECT_EQ(navigation.title(), "Settings");
    // Created before add(), so the signals of the opening are counted.
    QSignalSpy changed(&navigation, &SettingsNavigation::changed);

    navigation.add();
    ASSERT_NE(navigation.creation(), nullptr);
    EXPECT_FALSE(navigation.isAtList());
    EXPECT_EQ(navigation.creation()->target(), std::nullopt);
    EXPECT_EQ(navigation.title(), "Add VPN");
    EXPECT_EQ(installers.size(), 1u);
    // Opening may signal more than once, so only a lower bound is checked; the single draft change
    // below must give exactly one signal.
    EXPECT_GE(changed.count(), 1);

    // Every change of the editor is one of the navigation too.
    changed.clear();
    VPNCreationDraft draft = navigation.creation()->draft();
    draft.name = "Other";
    navigation.creation()->setDraft(draft);
    EXPECT_EQ(changed.count(), 1);
}

// Each row brings a new world into a state with before and then tries one operation; the same
// checks hold for all rows.
TEST_F(Navigation, RefusedOperationsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(NavigationWorld&)> before;
        std::function<void(SettingsNavigation&)> operation;
    };
    // Taken from the test's own world. The other worlds add the same VPNs, so the record fits them
    // too.
    const VPNRecord unsupported = legacy();
    const std::vector<Case> cases = {
        {"edit of an unsupported VPN", [](NavigationWorld&) {},
         [unsupported](SettingsNavigation& n) { n.edit(unsupported); }},
        {"add while the model is busy", [](NavigationWorld& t) { t.fixture.model().perform("apply"); },
         [](SettingsNavigation& n) { n.add(); }},
        {"edit while the model is busy", [](NavigationWorld& t) { t.fixture.model().perform("apply"); },
         [this](SettingsNavigation& n) { n.edit(office()); }},
        {"import while the model is busy", [](NavigationWorld& t) { t.fixture.model().perform("apply"); },
         [](SettingsNavigation& n) { n.chooseImport(); }},
        {"export without an editor", [](NavigationWorld&) {}, [](SettingsNavigation& n) { n.exportCurrent(); }},
        {"continue without an import", [](NavigationWorld&) {},
         [](SettingsNavigation& n) { n.continueImport(VPNDefinition{officeDraft(), std::nullopt, true}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationWorld t;
        c.before(t);
        c.operation(t.navigation);
        EXPECT_TRUE(t.navigation.isAtList());
        // This check matters beside the empty reads: the executor is not run here, so a read that
        // was only queued would leave reads empty as well.
        EXPECT_FALSE(t.navigation.loading());
        EXPECT_TRUE(t.dialogs->panels.empty());
        EXPECT_TRUE(t.reads.empty());
        EXPECT_EQ(t.navigation.exporter(), nullptr);
        // Ends the "apply" that some rows left running before the world is destroyed.
        t.fixture.settle();
    }
}

// The executor holds the read back, which allows the loading state to be checked before the editor
// exists.
TEST_F(Navigation, EditReadsTheInstalledVPNWithItsSettingAndOpensIt) {
    readResult = installedVPN(officeDraft()).source;
    navigation.edit(office());
    EXPECT_TRUE(navigation.loading());
    EXPECT_TRUE(navigation.openingEditor());
    EXPECT_EQ(navigation.title(), "Edit VPN");
    EXPECT_FALSE(navigation.isAtList());
    // Not at the list while the read runs: a second edit or an add is refused.
    navigation.edit(office());
    navigation.add();
    EXPECT_EQ(navigation.creation(), nullptr);

    executor->runAll();
    // One read for two edit calls: the second was refused, not queued behind the first.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], office());
    ASSERT_TRUE(settings[0].has_value());
    // The setting passed to the read is the one bound to this VPN's id.
    EXPECT_EQ(settings[0]->configuration.binding(), office().id);
    ASSERT_NE(navigation.creation(), nullptr);
    EXPECT_EQ(navigation.creation()->target(), office());
    EXPECT_EQ(navigation.creation()->source()->definition, readResult.definition);
    EXPECT_FALSE(navigation.loading());
    EXPECT_FALSE(navigation.openingEditor());
    EXPECT_EQ(navigation.title(), "Edit VPN");
}

TEST_F(Navigation, AFailedReadReturnsToTheListWithTheErrorUntilAddClearsIt) {
    // Makes readSource throw once the executor runs it; the navigation turns the exception's text
    // into its error.
    readFailure = "The VPN could not be read.";
    navigation.edit(office());
    executor->runAll();
    EXPECT_TRUE(navigation.isAtList());
    EXPECT_EQ(navigation.error(), "The VPN could not be read.");
    navigation.add();
    EXPECT_EQ(navigation.error(), std::nullopt);
}

TEST_F(Navigation, BackDuringTheReadReturnsToTheListAndTheLateOutcomeChangesNothing) {
    // Both outcomes are tried because they could do different harm: a late success could open an
    // editor, a late failure could set an error.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "late failure" : "late success");
        NavigationWorld t;
        t.readResult = installedVPN(officeDraft()).source;
        if (fails) t.readFailure = "late";
        t.navigation.edit(t.office());
        // The executor has not run yet, so the navigation has already left the opening when any
        // outcome arrives.
        t.navigation.back();
        EXPECT_TRUE(t.navigation.isAtList());
        EXPECT_FALSE(t.navigation.openingEditor());
        t.executor->runAll();
        EXPECT_TRUE(t.navigation.isAtList());
        EXPECT_EQ(t.navigation.creation(), nullptr);
        EXPECT_EQ(t.navigation.error(), std::nullopt);
    }
}

TEST_F(Navigation, ChooseImportShowsThePanelOnTheWindowAndAChosenFileStartsTheImport) {
    navigation.chooseImport();
    ASSERT_EQ(dialogs->panels.size(), 1u);
    EXPECT_EQ(dialogs->panels[0].window, &window);
    // An empty choice stands for a cancelled panel.
    dialogs->choose(std::nullopt);
    EXPECT_TRUE(navigation.isAtList());

    navigation.chooseImport();
    dialogs->choose(file);
    // The importer exists as soon as a file is chosen; its definitions are there only after the
    // executor has read the file.
    ASSERT_NE(navigation.importer(), nullptr);
    EXPECT_EQ(navigation.title(), "Import VPN");
    executor->runAll();
    EXPECT_EQ(navigation.importer()->definitions().size(), 1u);
}

TEST_F(Navigation, OpenImportReplacesTheListAnImportOrAnUnchangedEditorWithoutAsking) {
    navigation.openImport(file);
    VPNImportController* first = navigation.importer();
    ASSERT_NE(first, nullptr);
    // The generation changes when the current content is replaced. Later tests rely on the
    // reverse: an equal generation shows that a refused call replaced nothing.
    const auto generation = navigation.generation();
    navigation.openImport(file);
    EXPECT_NE(navigation.importer(), first);
    EXPECT_NE(navigation.generation(), generation);

    navigation.back();
    navigation.add();
    // The editor was opened but not changed, so there is nothing to ask about.
    navigation.openImport(file);
    EXPECT_EQ(navigation.creation(), nullptr);
    EXPECT_NE(navigation.importer(), nullptr);
    EXPECT_TRUE(dialogs->confirmations.empty());
}

TEST_F(Navigation, AnUnsavedEditorAsksBeforeAnImport) {
    unsavedEditor();
    VPNCreationController* editor = navigation.creation();
    navigation.openImport(file);
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    EXPECT_EQ(dialogs->confirmations[0].window, &window);
    EXPECT_TRUE(navigation.confirmingDiscard());

    // Keeping the editor also drops the import that raised the question; it has to be asked for
    // again below.
    dialogs->answer(SettingsDialogs::keepEditing);
    EXPECT_FALSE(navigation.confirmingDiscard());
    EXPECT_EQ(navigation.creation(), editor);
    EXPECT_EQ(navigation.importer(), nullptr);

    navigation.openImport(file);
    dialogs->answer(SettingsDialogs::discardChanges);
    EXPECT_EQ(navigation.creation(), nullptr);
    EXPECT_NE(navigation.importer(), nullptr);
}

TEST_F(Navigation, WithoutAWindowAnUnsavedEditorStaysAndNothingIsAsked) {
    // Takes back the window set by the world's constructor. With no window to carry the question,
    // the navigation keeps the editor instead of discarding unasked.
    navigation.setWindow(nullptr);
    unsavedEditor();
    navigation.openImport(file);
    navigation.back();
    EXPECT_TRUE(dialogs->confirmations.empty());
    EXPECT_NE(navigation.creation(), nullptr);
    EXPECT_EQ(navigation.importer(), nullptr);
}

// Three attempts follow: one while the file is being read, one while the model is busy, and one
// that is accepted.
TEST_F(Navigation, ContinuingAnImportOpensANewEditorAndEndsTheImport) {
    navigation.openImport(file);
    // Refused while the file is being read.
    navigation.continueImport(VPNDefinition{officeDraft(), std::nullopt, true});
    EXPECT_EQ(navigation.creation(), nullptr);
    executor->runAll();
    // A copy, because the accepted call ends the importer and the name is still compared
    // afterwards.
    const VPNDefinition chosen = navigation.importer()->definitions().at(0);

    // Makes the model busy until settle(); the refused attempt in between keeps the importer,
    // which the last attempt uses.
    fixture.model().perform("apply");
    navigation.continueImport(chosen);
    EXPECT_EQ(navigation.creation(), nullptr);
    fixture.settle();

    navigation.continueImport(navigation.importer()->definitions().at(0));
    ASSERT_NE(navigation.creation(), nullptr);
    EXPECT_EQ(navigation.importer(), nullptr);
    // No target means that the imported definition is edited as a new VPN, not as a change to an
    // installed one.
    EXPECT_EQ(navigation.creation()->target(), std::nullopt);
    EXPECT_EQ(navigation.creation()->draft().name, chosen.draft.name);
    EXPECT_EQ(navigation.title(), "Add VPN");
}

TEST_F(Navigation, BackFromTheEditorAsksOnlyWithUnsavedChanges) {
    navigation.add();
    navigation.back();
    EXPECT_TRUE(navigation.isAtList());
    EXPECT_TRUE(dialogs->confirmations.empty());

    unsavedEditor();
    navigation.back();
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    // A second request while the confirmation shows starts nothing.
    navigation.back();
    navigation.openImport(file);
    EXPECT_EQ(dialogs->confirmations.size(), 1u);
    dialogs->answer(SettingsDialogs::keepEditing);
    EXPECT_NE(navigation.creation(), nullptr);

    // The earlier answer is not remembered, so the same request asks again.
    navigation.back();
    dialogs->answer(SettingsDialogs::discardChanges);
    EXPECT_TRUE(navigation.isAtList());
}

TEST_F(Navigation, BackFromAnImportEndsIt) {
    navigation.openImport(file);
    navigation.back();
    EXPECT_TRUE(navigation.isAtList());
    // Runs what the import had queued after it was left; no importer may come back from it.
    executor->runAll();
    EXPECT_EQ(navigation.importer(), nullptr);
}

TEST_F(Navigation, TheExportSheetOpensOnlyOverAnIdleEditorAndCloseWaitsForItsExport) {
    // Leaves the editor preparing its save, which is enough to refuse the sheet.
    savingRoutingChange();
    navigation.exportCurrent();
    EXPECT_EQ(navigation.exporter(), nullptr);
    // Preparing does not hold the editor as registering does: back() asks about the changed
    // subnet, and the discard is carried out.
    navigation.back();
    dialogs->answer(SettingsDialogs::discardChanges);
    // Lets the abandoned save's re-read run out before the next editor opens.
    executor->runAll();

    openOffice();
    navigation.exportCurrent();
    VPNExportController* exporter = navigation.exporter();
    ASSERT_NE(exporter, nullptr);
    // The sheet takes the note and the credential references from the source the editor was opened
    // with.
    EXPECT_EQ(exporter->note(), navigation.creation()->source()->note);
    EXPECT_EQ(exporter->references().sharedSecret, navigation.creation()->source()->credentialReferences.sharedSecret);
    EXPECT_EQ(navigation.title(), "Edit VPN");
    // A second request keeps the open sheet and does not start a new exporter.
    navigation.exportCurrent();
    EXPECT_EQ(navigation.exporter(), exporter);

    exporter->save();
    executor->runAll();
    ASSERT_TRUE(exporter->busy());
    // The save panel is still unanswered, so the close is ignored and the same exporter stays.
    navigation.closeExport();
    EXPECT_EQ(navigation.exporter(), exporter);

    // Cancels the save panel; the exporter is idle again once the executor has run, and the close
    // then works.
    savePanel->answer(std::nullopt);
    executor->runAll();
    navigation.closeExport();
    EXPECT_EQ(navigation.exporter(), nullptr);
    // Closing with no sheet open leaves the editor in place.
    navigation.closeExport();
    EXPECT_NE(navigation.creation(), nullptr);
}

TEST_F(Navigation, WhileBlockedBackImportAndCloseDoNothing) {
    struct Case {
        const char* name;
        std::function<void(NavigationWorld&)> block;
    };
    const std::vector<Case> cases = {
        {"export sheet open",
         [](NavigationWorld& t) {
             // The changed name gives the check its force: if the sheet did not block, back()
             // would raise a question and the count would differ.
             t.unsavedEditor();
             t.navigation.exportCurrent();
         }},
        {"editor registering", [](NavigationWorld& t) { t.registeringEditor(); }},
        {"confirmation showing",
         [](NavigationWorld& t) {
             t.unsavedEditor();
             t.navigation.back();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationWorld t;
        c.block(t);
        VPNCreationController* editor = t.navigation.creation();
        // Taken after the block, as one row has already asked: the count is 1 with the
        // confirmation showing and 0 in the other two rows.
        const std::size_t asked = t.dialogs->confirmations.size();
        const auto generation = t.navigation.generation();
        t.navigation.back();
        t.navigation.openImport(t.file);
        // Called directly, so the refusal itself is tested without a visible window.
        EXPECT_FALSE(t.navigation.windowShouldClose(&t.window));
        EXPECT_EQ(t.navigation.creation(), editor);
        EXPECT_EQ(t.navigation.importer(), nullptr);
        EXPECT_EQ(t.dialogs->confirmations.size(), asked);
        EXPECT_EQ(t.navigation.generation(), generation);
        // Ends the helper call that the registering row leaves open.
        t.fixture.settle();
    }
}

TEST_F(Navigation, DiscardWhileRegisteringKeepsEverythingEvenTheGeneration) {
    registeringEditor();
    VPNCreationController* editor = navigation.creation();
    const auto generation = navigation.generation();
    // A discard does not ask. While the helper call runs it is refused outright, and even the
    // generation stays the same.
    navigation.discardCurrent();
    EXPECT_EQ(navigation.creation(), editor);
    EXPECT_EQ(navigation.generation(), generation);
    // Finishes the helper call; the executor then lets the editor take the result and leave the
    // registering phase, after which the same discard works.
    fixture.settle();
    executor->runAll();
    EXPECT_NE(navigation.creation()->phase(), VPNCreationPhase::registering);
    navigation.discardCurrent();
    EXPECT_TRUE(navigation.isAtList());
    EXPECT_NE(navigation.generation(), generation);
}

TEST_F(Navigation, DiscardWhileAnExportRunsKeepsIt) {
    // The save panel stays unanswered throughout, so the export is still running when the discard
    // comes.
    busyExport();
    const auto generation = navigation.generation();
    navigation.discardCurrent();
    EXPECT_NE(navigation.exporter(), nullptr);
    EXPECT_NE(navigation.creation(), nullptr);
    EXPECT_EQ(navigation.generation(), generation);
}

TEST_F(Navigation, AnImportAskedForWhileTheEditorStartsRegisteringIsIgnored) {
    // The editor is only preparing when the import is asked for, so the question is still allowed.
    savingRoutingChange();
    navigation.openImport(file);
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    // The save's re-read ends while the question is up, and the editor registers the new routing.
    executor->runAll();
    ASSERT_EQ(navigation.creation()->phase(), VPNCreationPhase::registering);
    VPNCreationController* editor = navigation.creation();
    const auto generation = navigation.generation();

    // The discard was offered while preparing but is answered while registering. The state at the
    // answer decides, so both the import and the discard are dropped and only the question ends.
    dialogs->answer(SettingsDialogs::discardChanges);
    EXPECT_EQ(navigation.importer(), nullptr);
    EXPECT_EQ(navigation.creation(), editor);
    EXPECT_EQ(navigation.generation(), generation);
    EXPECT_FALSE(navigation.confirmingDiscard());
    fixture.settle();
}

TEST_F(Navigation, ClosingTheWindowAsksWithUnsavedChangesAndDiscardsWhenItCloses) {
    window.show();
    navigation.add();
    // QWidget::close() returns false when the close event is ignored, which is how the navigation
    // keeps the window open. The unchanged editor lets it close.
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(navigation.isAtList());

    window.show();
    unsavedEditor();
    // The close is refused at once and the question asked beside it; the answer comes later.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    dialogs->answer(SettingsDialogs::keepEditing);
    EXPECT_TRUE(window.isVisible());
    EXPECT_NE(navigation.creation(), nullptr);

    EXPECT_FALSE(window.close());
    // The discard answer closes the window itself, without another close() from the test.
    dialogs->answer(SettingsDialogs::discardChanges);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(navigation.isAtList());
}

TEST_F(Navigation, AnOpenExportRefusesTheClose) {
    window.show();
    navigation.add();
    // The editor is unchanged and would let the window close, so the refusal comes from the sheet
    // alone.
    navigation.exportCurrent();
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_NE(navigation.exporter(), nullptr);
}

// Each row leaves work unfinished, and no answer code is passed because no question is expected.
TEST_F(Navigation, MayQuitWaitsForRunningWorkWithItsSentence) {
    struct Case {
        const char* name;
        std::function<void(NavigationWorld&)> setUp;
    };
    const std::vector<Case> cases = {
        {"editor preparing",
         [](NavigationWorld& t) { t.savingRoutingChange(); }},
        {"editor registering", [](NavigationWorld& t) { t.registeringEditor(); }},
        {"export running", [](NavigationWorld& t) { t.busyExport(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationWorld t;
        c.setUp(t);
        // Comparing with false also shows that the check finished; one still waiting would give an
        // empty answer.
        EXPECT_EQ(quitAnswer(t.navigation, *t.dialogs, std::nullopt), false);
        EXPECT_EQ(t.navigation.error(), waitSentence);
        // The preparing editor has unsaved changes too, yet nothing is asked: running work is
        // refused before the changes are considered.
        EXPECT_TRUE(t.dialogs->confirmations.empty());
        t.fixture.settle();
    }
}

TEST_F(Navigation, MayQuitAsksAboutUnsavedChangesAndDiscardsNothing) {
    // With only the list open there is nothing to ask about.
    EXPECT_EQ(quitAnswer(navigation, *dialogs, std::nullopt), true);

    // An idle export sheet does not stop the quit.
    navigation.add();
    navigation.exportCurrent();
    EXPECT_EQ(quitAnswer(navigation, *dialogs, std::nullopt), true);
    navigation.closeExport();
    navigation.back();

    unsavedEditor();
    // The question is answered while the check is suspended, and the answer becomes its result:
    // keeping gives false, discarding gives true.
    EXPECT_EQ(quitAnswer(navigation, *dialogs, SettingsDialogs::keepEditing), false);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(quitAnswer(navigation, *dialogs, SettingsDialogs::discardChanges), true);
    // One question for each of the two checks.
    EXPECT_EQ(dialogs->confirmations.size(), 2u);
    EXPECT_FALSE(navigation.confirmingDiscard());
    // The discard answer only permits the quit; the editor and its changes are still there
    // afterwards.
    EXPECT_NE(navigation.creation(), nullptr);

    // The changes are still unsaved and can no longer be asked about, so the quit is refused and
    // the count stays at 2.
    navigation.setWindow(nullptr);
    EXPECT_EQ(quitAnswer(navigation, *dialogs, std::nullopt), false);
    EXPECT_EQ(dialogs->confirmations.size(), 2u);
}

TEST_F(Navigation, DiscardEndsEveryControllerAndClearsTheError) {
    readFailure = "broken";
    navigation.edit(office());
    executor->runAll();
    ASSERT_TRUE(navigation.error());
    // The navigation is already at the list here, so the error is all that this discard has to
    // clear.
    navigation.discardCurrent();
    EXPECT_EQ(navigation.error(), std::nullopt);

    navigation.add();
    navigation.creation()->setDraft(routedDraft("10.20.0.0/16"));
    navigation.creation()->save({}, true);
    executor->runAll();
    // Held here so the installer can be inspected after the editor has been discarded.
    std::shared_ptr<FakeInstaller> installer = installers.back();
    ASSERT_EQ(installer->staged.size(), 1u);
    navigation.exportCurrent(); // refused: the editor is waiting for macOS
    EXPECT_EQ(navigation.exporter(), nullptr);
    // Called directly in place of a real close; it discards without asking.
    navigation.windowWillClose();
    EXPECT_TRUE(navigation.isAtList());
    // The editor's discard removed its staged profile.
    EXPECT_EQ(installer->removed.size(), 1u);
}

// Uses the real Qt dialogs. Each button gets a round of its own with a new alert.
TEST(SettingsDialogs, TheDiscardConfirmationIsAWindowModalSheetWithItsTwoButtons) {
    QWidget window;
    window.show();
    QtSettingsDialogs dialogs;
    for (const auto& [button, code] : {std::pair{"Keep Editing", SettingsDialogs::keepEditing},
                                       std::pair{"Discard Changes", SettingsDialogs::discardChanges}}) {
        SCOPED_TRACE(button);
        // Empty until the completion runs, so a button that reported nothing would fail the
        // comparison.
        std::optional<int> answer;
        dialogs.confirmDiscard(&window, [&](int answered) { answer = answered; });
        // Finds the alert as a child of the window, which works only if the one from the round
        // before is gone.
        auto* alert = window.findChild<QMessageBox*>();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
        EXPECT_EQ(alert->text(), "Discard unsaved changes?");
        EXPECT_EQ(alert->informativeText(), "Your changes to this VPN have not been saved.");
        ASSERT_EQ(alert->buttons().size(), 2);
        // The default button is the one that loses nothing, so pressing Return keeps the changes.
        EXPECT_EQ(alert->defaultButton()->text(), "Keep Editing");
        for (QAbstractButton* b : alert->buttons())
            if (b->text() == button) b->click();
        // click() delivers the answer before it returns, so no event loop is needed here.
        EXPECT_EQ(answer, code);
        // Deletions asked for with deleteLater wait for an event loop; sending them here removes
        // the alert before the next round searches.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(SettingsDialogs, TheOpenPanelOffersTheTwoImportTypesAsASheet) {
    QWidget window;
    window.show();
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "settings-dialogs-test.tarnix";
    // The file has to exist because the panel accepts only existing files; its content plays no
    // part.
    writeFile(file, "{}");
    QtSettingsDialogs dialogs;
    std::vector<std::optional<std::filesystem::path>> chosen;
    // Cancelled first, then accepted, which fixes the order of the two results checked at the end.
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        dialogs.chooseImportFile(&window, [&](std::optional<std::filesystem::path> path) { chosen.push_back(path); });
        auto* panel = window.findChild<QFileDialog*>();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
        // Both patterns stand in one filter, so files of either type show together without
        // switching.
        EXPECT_EQ(panel->nameFilters(), QStringList{"*.tarnix *.mobileconfig"});
        if (accept) {
            panel->selectFile(QString::fromStdString(file.string()));
            // accept is protected in QFileDialog, so it is called by name through the meta-object;
            // reject below is public.
            QMetaObject::invokeMethod(panel, "accept");
        } else {
            panel->reject();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Removed before the size check, which would end the test on a failure and leave the file
    // behind.
    std::filesystem::remove(file);
    // One result for each panel: a cancelled panel reports too, with an empty path.
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0], std::nullopt);
    EXPECT_EQ(chosen[1], file);
}

} // namespace
} // namespace tarnvik::testing
