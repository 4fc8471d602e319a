// The export sheet: the coupling of its three switches, what each state shows, and a running export
// that nothing closes.

#include "TransferTesting.h"
#include "app/settings/VPNExportView.h"

#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Drives the export sheet through its widgets and checks both the controller's state and what the
// sheet then shows. The fixture builds a controller over a manual executor and a fake save panel,
// then a view over that controller. Queued work waits for runAll, so a test can look at an export
// that is still running. The close callback only counts, which tells a test whether the sheet went
// away and how often.
class ExportSheet : public ::testing::Test {
protected:
    ManualExecutor executor;
    std::shared_ptr<testing::FakeSavePanel> panel = std::make_shared<testing::FakeSavePanel>();
    int closes = 0;
    std::unique_ptr<VPNExportController> exporter;
    // Declared after the exporter, so at teardown the view goes before the controller whose raw
    // pointer it was given.
    std::unique_ptr<VPNExportView> view;

    void make(std::optional<std::string> note = std::nullopt, VPNStoredCredentials stored = {},
              VPNCredentialResult answer = VPNCredentialResult::denied()) {
        VPNCreationDraft draft = testing::draft("Office", "vpn.example.com");
        // With a stored secret the draft itself carries none; the stored flags and the lookup
        // below speak for it.
        if (stored.sharedSecret) draft.sharedSecret.clear();
        // The lookup ignores the reference and the kind it is asked for and gives one fixed
        // answer, a denial unless the test passes another.
        exporter = std::make_unique<VPNExportController>(
            executor, panel, VPNDefinition{draft, std::nullopt, true}, note, stored, VPNCredentialReferences{},
            [answer](const std::optional<std::string>&, VPNCredentialKind) { return answer; });
        view = std::make_unique<VPNExportView>(exporter.get(), [this] { ++closes; });
        view->show();
    }
};

TEST_F(ExportSheet, TheTemplateToggleAndTheFormatPickerCoupleEncryption) {
    struct State {
        bool asTemplate, nativeProfile, encrypted;
        bool operator==(const State&) const = default;
    };
    enum class Action { templateOn, templateOff, profile, ownFormat };
    const struct {
        // States read template, profile, encrypted. In the first row {true, false, false} loses
        // its template and becomes {false, false, true}: the own format turns encryption on once
        // it is no template. In the second row the profile format keeps it off.
        State before;
        Action action;
        State after;
    } cases[] = {
        {{true, false, false}, Action::templateOff, {false, false, true}},
        {{true, true, false}, Action::templateOff, {false, true, false}},
        {{false, false, true}, Action::templateOn, {true, false, false}},
        {{false, false, true}, Action::profile, {false, true, false}},
        {{false, true, false}, Action::ownFormat, {false, false, true}},
        {{true, true, false}, Action::ownFormat, {true, false, false}},
    };
    make();
    for (const auto& c : cases) {
        // Encryption is set last, so the row's starting value stands whatever the two setters
        // before it do to it.
        exporter->setTemplate(c.before.asTemplate);
        exporter->setNativeProfile(c.before.nativeProfile);
        exporter->setEncrypted(c.before.encrypted);
        switch (c.action) {
        // Both template actions are the same click; which way it goes depends on the state the row
        // has just set, so the toggle must follow the controller.
        case Action::templateOn: view->templateToggle()->click(); break;
        case Action::templateOff: view->templateToggle()->click(); break;
        // Index 0 is the own format and 1 the native profile. A combo box signals only a real
        // change, so the picker must already show the state before the action.
        case Action::profile: view->formatPicker()->setCurrentIndex(1); break;
        case Action::ownFormat: view->formatPicker()->setCurrentIndex(0); break;
        }
        const State after{exporter->asTemplate(), exporter->nativeProfile(), exporter->encrypted()};
        EXPECT_EQ(after, c.after) << int(c.action);
        // What the sheet shows follows the state.
        EXPECT_EQ(view->encryptToggle()->isVisible(), !after.nativeProfile);
        EXPECT_EQ(view->passwordField()->isVisible(), !after.nativeProfile && after.encrypted);
        EXPECT_EQ(view->confirmationField()->isVisible(), !after.nativeProfile && after.encrypted);
        EXPECT_EQ(view->profileNote()->isVisible(), after.nativeProfile);
        // The warning needs contents that are no template and not encrypted: {false, true, false}
        // shows it, {true, false, false} and {false, false, true} do not.
        EXPECT_EQ(view->plainTextWarning()->isVisible(), !after.asTemplate && (!after.encrypted || after.nativeProfile));
    }
    // The encryption toggle writes only encryption.
    exporter->setTemplate(true);
    exporter->setNativeProfile(false);
    exporter->setEncrypted(false);
    view->encryptToggle()->click();
    EXPECT_TRUE(exporter->encrypted());
    EXPECT_TRUE(exporter->asTemplate());
    // The two texts differ on purpose: each field writes its own value as typed, and nothing
    // compares them yet.
    QTest::keyClicks(view->passwordField(), "pw");
    QTest::keyClicks(view->confirmationField(), "pw2");
    EXPECT_EQ(exporter->password(), "pw");
    EXPECT_EQ(exporter->confirmation(), "pw2");
}

TEST_F(ExportSheet, BackToTheEditorOnlyAfterAFailedExportWithMissingCredentials) {
    make(std::nullopt, {true, false});
    EXPECT_FALSE(view->noteLine()->isVisible());
    EXPECT_EQ(view->nameLine()->text(), "Office");
    // A new exporter starts as a template, so one click leaves that state.
    view->templateToggle()->click(); // credentials
    EXPECT_FALSE(view->backButton()->isVisible()) << "no error yet";
    view->exportButton()->click();
    executor.runAll();
    ASSERT_TRUE(exporter->error());
    EXPECT_TRUE(view->errorLine()->isVisible());
    EXPECT_TRUE(view->backButton()->isVisible());
    // Only the template switch changes here, and the button follows it; the click after this check
    // leaves the template state again before the button is used.
    view->templateToggle()->click();
    EXPECT_FALSE(view->backButton()->isVisible()) << "never for a template";
    view->templateToggle()->click();
    view->backButton()->click();
    EXPECT_EQ(closes, 1);

    // A second sheet without stored credentials: the draft keeps its own secret, and the note
    // passed in gets its line.
    make(std::string("Read from the installed profile."));
    EXPECT_TRUE(view->noteLine()->isVisible());
    view->templateToggle()->click();
    exporter->setEncrypted(true);
    view->exportButton()->click(); // no password: an error, but no credential is missing
    // The error is there without runAll, so the missing password is found on the click itself,
    // before any work is queued.
    ASSERT_TRUE(exporter->error());
    EXPECT_FALSE(view->backButton()->isVisible());
}

TEST_F(ExportSheet, ARunningExportKeepsTheSheetOpen) {
    make(std::nullopt, {true, false}, VPNCredentialResult::value("kept"));
    view->templateToggle()->click();
    // Leaving the template switched encryption on; off again, the export needs no password and
    // gets as far as the save panel.
    exporter->setEncrypted(false);
    view->exportButton()->click();
    ASSERT_TRUE(exporter->busy());
    EXPECT_TRUE(view->spinner()->isVisible());
    EXPECT_FALSE(view->content()->isEnabled());
    // Three ways out are tried, the Escape key, reject and the window's close, and each must leave
    // the sheet up and the callback uncalled.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    view->reject();
    view->close();
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(view->isVisible());
    executor.runAll();
    ASSERT_EQ(panel->shown.size(), 1u);
    // No path stands for a cancelled panel. That ends the export, and from here Escape closes the
    // sheet, once.
    panel->answer(std::nullopt);
    EXPECT_TRUE(view->content()->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
}

} // namespace
} // namespace tarnvik
