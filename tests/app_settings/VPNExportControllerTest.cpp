// The export controller with a manual executor, a scripted Keychain and a save panel the test answers.

#include "TransferTesting.h"
#include "app/settings/VPNExportController.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using Kind = VPNCredentialKind;

// Each test builds a controller over a manual executor, so nothing queued runs until the test says
// so and the state between the steps can be checked. Saving first checks the definition and the
// file password, then reads the secrets it lacks, and then opens the panel; the panel's answer
// leads to the write. The fixture records each Keychain read and each panel shown, which tells how
// far an export came.
class ExportController : public testing::TemporaryDirectory {
protected:
    ManualExecutor executor;
    std::shared_ptr<testing::FakeSavePanel> panel = std::make_shared<testing::FakeSavePanel>();
    std::vector<std::pair<std::optional<std::string>, Kind>> reads;
    // Replaceable at any time: the reader passed to the controller looks it up when a read
    // happens, not when the controller is made.
    std::function<VPNCredentialResult(Kind)> answer = [](Kind kind) {
        return VPNCredentialResult::value(kind == Kind::sharedSecret ? "kept-secret" : "kept-password");
    };

    // An installed VPN whose two secrets stay in the Keychain.
    std::unique_ptr<VPNExportController> make(VPNCreationDraft draft = testing::draft("Office", "vpn.example.com"),
                                              VPNStoredCredentials stored = {true, true}) {
        // Cleared whatever the caller passed, so the editor lacks both secrets and only the stored
        // flags say that the Keychain has them. A test that needs a typed secret must set it
        // through setDefinition.
        draft.sharedSecret.clear();
        draft.password.clear();
        return std::make_unique<VPNExportController>(
            executor, panel, VPNDefinition{draft, std::nullopt, true}, std::nullopt, stored,
            VPNCredentialReferences{std::string("ref-s"), std::string("ref-p")},
            [this](const std::optional<std::string>& reference, Kind kind) {
                // Recorded before answering, so refused reads count as well.
                reads.emplace_back(reference, kind);
                return answer(kind);
            });
    }
};

// A template is the default choice. The editor does lack its credentials here, but a template
// leaves secrets out, so there is no reason to prompt for them.
TEST_F(ExportController, ATemplateReadsNothingFromTheKeychain) {
    QWidget sheet;
    panel->window = &sheet;
    auto exporter = make();
    EXPECT_TRUE(exporter->asTemplate());
    EXPECT_TRUE(exporter->missingEditorCredentials());
    exporter->save();
    exporter->save(); // pressed twice: one export
    executor.runAll();
    EXPECT_TRUE(reads.empty());
    ASSERT_EQ(panel->shown.size(), 1u);
    EXPECT_EQ(panel->shown[0].request.fileName, "Office.tarnix");
    EXPECT_EQ(panel->shown[0].window, &sheet) << "a sheet on the key window";
    // Busy covers the whole export, the wait for the panel's answer included; this is also why the
    // second save was ignored.
    EXPECT_TRUE(exporter->busy()) << "the panel is open";
}

// The shared secret is asked for first. If it is refused, the password is not asked for, so the
// user does not meet a second prompt for an export that has already failed. An empty stored value
// counts as unavailable.
TEST_F(ExportController, KeychainReadsOneAtATimeAndTheFirstRefusalEndsThem) {
    const std::string denied = "Access not granted \u2014 enter again";
    const std::string unavailable = "Saved value unavailable \u2014 enter again";
    const struct {
        VPNCredentialResult sharedSecret;
        std::size_t reads;
        std::optional<std::string> error;
    } cases[] = {
        {VPNCredentialResult::denied(), 1, denied},
        {VPNCredentialResult::unavailable(), 1, unavailable},
        {VPNCredentialResult::value(""), 1, unavailable},
        {VPNCredentialResult::value("kept-secret"), 2, std::nullopt},
    };
    for (const auto& c : cases) {
        reads.clear();
        panel->shown.clear();
        // The case is captured by reference, which holds because the executor is drained within
        // the same turn of the loop.
        answer = [&c](Kind kind) {
            return kind == Kind::sharedSecret ? c.sharedSecret : VPNCredentialResult::value("kept-password");
        };
        auto exporter = make();
        exporter->setTemplate(false);
        exporter->save();
        EXPECT_TRUE(exporter->busy());
        // The read is queued as detached work instead of being done inside save, so a Keychain
        // prompt does not block the caller.
        ASSERT_EQ(executor.pendingDetached(), 1u);
        executor.runAll();
        ASSERT_EQ(reads.size(), c.reads);
        EXPECT_EQ(reads[0], std::make_pair(std::optional<std::string>("ref-s"), Kind::sharedSecret));
        if (c.reads == 2) {
            EXPECT_EQ(reads[1], std::make_pair(std::optional<std::string>("ref-p"), Kind::password));
        }
        EXPECT_EQ(exporter->error(), c.error);
        // An error and a panel exclude each other: a failed read ends the export and frees the
        // controller, while a complete one leaves it busy with the panel open.
        EXPECT_EQ(panel->shown.size(), c.error ? 0u : 1u);
        EXPECT_EQ(exporter->busy(), !c.error);
        EXPECT_EQ(exporter->definition().draft.sharedSecret, "") << "read secrets stay out of the published draft";
    }
}

TEST_F(ExportController, OnlyTheSecretsTheEditorLacksAreRead) {
    VPNCreationDraft typed = testing::draft("Office", "vpn.example.com");
    // The flags say that only the password is stored. The shared secret is then typed into the
    // definition below, so a single read is left to do.
    auto exporter = make(typed, {false, true});
    VPNDefinition definition = exporter->definition();
    definition.draft.sharedSecret = "typed";
    exporter->setDefinition(definition);
    exporter->setTemplate(false);
    EXPECT_TRUE(exporter->missingEditorCredentials()) << "the password is still missing";
    exporter->save();
    executor.runAll();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].second, Kind::password);
    EXPECT_EQ(panel->shown.size(), 1u);
}

// The controllers here export templates, so no Keychain read interferes and the outcome depends on
// the password rule alone. An encrypted export needs a password that is not empty and matches its
// confirmation.
TEST_F(ExportController, FilePasswordRules) {
    const std::string rule = "Enter and confirm the same file password.";
    const struct {
        bool nativeProfile;
        std::string password;
        std::string confirmation;
        std::optional<std::string> error;
    } cases[] = {
        {false, "", "", rule},
        {false, "one", "two", rule},
        {false, "caf\u00E9", "cafe\u0301", std::nullopt}, // canonically equal
        {false, "same", "same", std::nullopt},
        {true, "", "other", std::nullopt}, // a profile has no file password
    };
    for (const auto& c : cases) {
        // The panel is shared by the cases, so its record has to start empty for each count.
        panel->shown.clear();
        auto exporter = make();
        exporter->setNativeProfile(c.nativeProfile);
        exporter->setEncrypted(true);
        exporter->setPassword(c.password);
        exporter->setConfirmation(c.confirmation);
        exporter->save();
        executor.runAll();
        EXPECT_EQ(exporter->error(), c.error) << c.password;
        EXPECT_EQ(panel->shown.size(), c.error ? 0u : 1u) << c.password;
    }
}

// Without a server the definition is not valid, and the user must learn that before being prompted
// for a secret. The failed check also leaves the controller free for another try.
TEST_F(ExportController, ValidationFailsBeforeAnyRead) {
    VPNCreationDraft serverless = testing::draft("Office", "");
    auto exporter = make(serverless);
    exporter->setTemplate(false);
    exporter->save();
    executor.runAll();
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(exporter->error());
    EXPECT_FALSE(exporter->busy());
    EXPECT_TRUE(panel->shown.empty());
}

// The slash and the colon each become a hyphen and the rest is kept, so Office/VPN: Main gives
// Office-VPN- Main. The type of export chooses the extension, which is also passed on its own.
TEST_F(ExportController, SuggestedNames) {
    VPNCreationDraft named = testing::draft("Office/VPN: Main", "vpn.example.com");
    for (bool nativeProfile : {false, true}) {
        panel->shown.clear();
        auto exporter = make(named);
        exporter->setNativeProfile(nativeProfile);
        exporter->save();
        executor.runAll();
        ASSERT_EQ(panel->shown.size(), 1u);
        EXPECT_EQ(panel->shown[0].request.fileName, nativeProfile ? "Office-VPN- Main.mobileconfig" : "Office-VPN- Main.tarnix");
        EXPECT_EQ(panel->shown[0].request.extension, nativeProfile ? "mobileconfig" : "tarnix");
        EXPECT_EQ(panel->shown[0].window, nullptr) << "without a key window, a free panel";
    }
}

TEST_F(ExportController, DiscardOrAChangeWhileAReadWaitsEndsTheExportSilently) {
    auto discarded = make();
    discarded->setTemplate(false);
    discarded->save();
    // The read is already queued and cannot be taken back, but the controller is free at once.
    discarded->discard();
    EXPECT_FALSE(discarded->busy());
    executor.runAll(); // the prompt is answered afterwards
    EXPECT_FALSE(discarded->busy());
    EXPECT_FALSE(discarded->error());
    EXPECT_TRUE(panel->shown.empty());

    auto changed = make();
    changed->setTemplate(false);
    changed->save();
    // Any result would now belong to an export with other settings, so the change ends it, without
    // an error because nothing failed.
    changed->setPassword("typed meanwhile");
    executor.runAll();
    EXPECT_FALSE(changed->busy());
    EXPECT_FALSE(changed->error());
    EXPECT_TRUE(panel->shown.empty());
    // The queued shared secret reads still run, one for each controller, but neither goes on to
    // the password. Two full exports would have made four reads.
    EXPECT_EQ(reads.size(), 2u) << "one read each; the second export read nothing more";
    changed->save();
    executor.runAll();
    // Two earlier reads plus both secrets for the new save: the value read for the abandoned
    // export is not kept for reuse.
    EXPECT_EQ(reads.size(), 4u) << "a new save asks the Keychain again";
    EXPECT_EQ(panel->shown.size(), 1u);
}

TEST_F(ExportController, ThePanelsAnswerDecidesWhatIsWritten) {
    auto exporter = make();
    exporter->setTemplate(false);
    // Written without encryption so that the secret can be found in the file's text further down.
    exporter->setEncrypted(false);
    exporter->save();
    executor.runAll();
    // Cancelling the panel is not a failure: the export ends, and nothing counts as saved.
    panel->answer(std::nullopt);
    EXPECT_FALSE(exporter->busy());
    EXPECT_FALSE(exporter->saved());

    exporter->setPassword("kept");
    exporter->save();
    executor.runAll();
    // The folder does not exist, so the write fails once the executor runs it. The error names the
    // full path and the system's reason.
    panel->answer(dir_ / "no-such-folder" / "Office.tarnix");
    executor.runAll();
    EXPECT_EQ(exporter->error(), "The VPN export file \"" + (dir_ / "no-such-folder" / "Office.tarnix").string() +
                                     "\" could not be written: No such file or directory");
    EXPECT_FALSE(exporter->saved());
    // After a failure the password is kept, so the user can try again without typing it anew. Only
    // a successful export clears it, as checked further down.
    EXPECT_EQ(exporter->password(), "kept");

    exporter->save();
    EXPECT_FALSE(exporter->error()) << "cleared when the next export starts";
    executor.runAll();
    panel->answer(dir_ / "Office.tarnix");
    executor.runAll();
    EXPECT_TRUE(exporter->saved());
    EXPECT_FALSE(exporter->busy());
    EXPECT_EQ(exporter->password(), "");
    const std::string written = testing::readFile(dir_ / "Office.tarnix");
    EXPECT_NE(written.find("\"sharedSecret\":\"kept-secret\""), std::string::npos) << "the read secret is exported";
    // The secret went into the file from a copy. The definition that the views read still does not
    // contain it.
    EXPECT_EQ(exporter->definition().draft.sharedSecret, "");

    exporter->save();
    // The saved mark belongs to the last finished export, so a new one takes it back as soon as it
    // starts.
    EXPECT_FALSE(exporter->saved());
}

TEST_F(ExportController, DiscardIgnoresALatePanelAnswerAndDropsTheDefinitionsSecrets) {
    auto exporter = make(testing::draft("Office", "vpn.example.com"), {});
    // Read from a real profile so that the definition carries one. Discard must drop it together
    // with the typed secret, because a profile can hold secrets of its own.
    VPNDefinition imported = VPNDefinition::readProfile(testing::profileWith({"Office"})).first.at(0);
    imported.draft.sharedSecret = "typed";
    ASSERT_TRUE(imported.profile);
    exporter->setDefinition(imported);
    exporter->setPassword("p");
    exporter->save();
    executor.runAll();
    ASSERT_EQ(panel->shown.size(), 1u);
    exporter->discard();
    EXPECT_FALSE(exporter->busy());
    EXPECT_EQ(exporter->definition().draft.sharedSecret, "");
    EXPECT_FALSE(exporter->definition().profile);
    EXPECT_EQ(exporter->password(), "");
    // The panel still holds its completion after the discard, as a real panel does when it is
    // answered late. The answer must neither write the file nor make the controller busy again.
    panel->answer(dir_ / "late.tarnix");
    executor.runAll();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "late.tarnix"));
    EXPECT_FALSE(exporter->busy());
}

} // namespace
} // namespace tarnvik
