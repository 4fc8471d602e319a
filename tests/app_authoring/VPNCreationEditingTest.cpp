// The creation controller while the user edits: copies, unsaved changes and the stored secrets.
#include "CreationTesting.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using namespace tarnvik::testing;

using Editing = CreationTest;

TEST_F(Editing, AVPNThatCannotBeUpdatedInPlaceIsEditedAsACopy) {
    InstalledVPN vpn = installedVPN(officeDraft());
    // With updating ruled out, the controller starts as a copy. The new name is part of the
    // starting state, which is why it does not count as an unsaved change.
    vpn.source.canUpdate = false;
    auto controller = open(vpn);

    EXPECT_FALSE(controller->updateExisting());
    EXPECT_FALSE(controller->canUpdate());
    EXPECT_EQ(controller->draft().name, "Office (copy)");
    EXPECT_FALSE(controller->hasUnsavedChanges());
    // Asking to leave copy mode has no effect while the VPN cannot be updated: mode and name both
    // stay.
    controller->setCreateCopy(false);
    EXPECT_FALSE(controller->updateExisting());
    EXPECT_EQ(controller->draft().name, "Office (copy)");
}

TEST_F(Editing, TheCopySwitchRenamesOnlyANameTheUserLeftAlone) {
    auto controller = open(installedVPN(officeDraft()));
    ASSERT_TRUE(controller->updateExisting());
    EXPECT_EQ(controller->draft().name, "Office");

    controller->setCreateCopy(true);
    EXPECT_FALSE(controller->updateExisting());
    EXPECT_EQ(controller->draft().name, "Office (copy)");
    // The switch alone makes the controller differ from its starting state, and switching back
    // below must undo the name and the mode together.
    EXPECT_TRUE(controller->hasUnsavedChanges());
    controller->setCreateCopy(false);
    EXPECT_EQ(controller->draft().name, "Office");
    EXPECT_FALSE(controller->hasUnsavedChanges());

    controller->setCreateCopy(true);
    VPNCreationDraft draft = controller->draft();
    // This name is no longer the one the switch produced, so turning the switch off must not put
    // "Office" back over it.
    draft.name = "Branch office";
    controller->setDraft(draft);
    controller->setCreateCopy(false);
    EXPECT_EQ(controller->draft().name, "Branch office");
}

TEST_F(Editing, ClearingAStoredSecretTheDraftNeverHeldIsAnUnsavedChange) {
    auto controller = open(installedVPN(officeDraft()));
    EXPECT_FALSE(controller->hasUnsavedChanges());
    EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), "Saved in macOS");

    // The draft holds an empty secret before and after this call, so comparing drafts would show
    // no difference. The call itself has to record that the stored value is no longer wanted.
    controller->editedCredential(true);
    EXPECT_TRUE(controller->hasUnsavedChanges());
    EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), std::nullopt);
    // The two flags differ because only one of the two secrets was edited.
    EXPECT_EQ(controller->unavailableCredentials(), (VPNStoredCredentials{false, true}));
}

TEST_F(Editing, ChangesAreAnnouncedOncePerOperation) {
    auto controller = open(installedVPN(officeDraft()));
    int announced = 0;
    // Connected after opening, so signals sent while the controller is set up are not counted.
    QObject::connect(controller.get(), &VPNCreationController::changed, [&] { ++announced; });

    controller->setCreateCopy(true); // name and updateExisting
    EXPECT_EQ(announced, 1);
    controller->inputsChanged(); // no error to clear
    EXPECT_EQ(announced, 1);
}

TEST_F(Editing, AKeychainValueFillsTheDraftAndItsBaseline) {
    auto controller = open(installedVPN(officeDraft()));
    bool finished = false;
    // The read waits in the test's executor, which makes the loading state visible until runAll is
    // called below.
    controller->readMissingCredentials([&] { finished = true; });
    EXPECT_EQ(controller->sharedSecretAccess(), VPNCredentialState::loading);
    EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), "Loading from Keychain…");

    executor.runAll();
    EXPECT_TRUE(finished);
    // The secrets are read one after the other, the shared secret first; the tests on typing and
    // discarding rely on that order.
    EXPECT_EQ(credentialReads, (std::vector<std::string>{"secret-ref", "password-ref"}));
    EXPECT_EQ(controller->draft().sharedSecret, "secret");
    EXPECT_EQ(controller->draft().password, "pw");
    // The value goes into the baseline as well. Filled into the draft alone, it would look like an
    // edit and hasUnsavedChanges would be true.
    EXPECT_EQ(controller->initialDraft().sharedSecret, "secret");
    EXPECT_EQ(controller->sharedSecretAccess(), VPNCredentialState::available);
    EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), std::nullopt);
    EXPECT_FALSE(controller->hasUnsavedChanges());
}

TEST_F(Editing, ARefusedReadShowsItsHintAndBlocksSavingUntilTheSecretIsTyped) {
    struct Case {
        VPNCredentialResult result;
        VPNCredentialState state;
        const char* hint;
    };
    const Case cases[] = {
        {VPNCredentialResult::denied(), VPNCredentialState::denied, "Access not granted — enter again"},
        {VPNCredentialResult::unavailable(), VPNCredentialState::unavailable, "Saved value unavailable — enter again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        // Sets what the fixture's Keychain answers, so it has to come before the save that starts
        // the read.
        sharedSecretResult = c.result;
        InstalledVPN vpn = installedVPN(officeDraft());
        auto controller = open(vpn);
        changeDNS(*controller); // a profile change: the save needs the secrets

        // Saving starts the missing reads itself. When one is refused, the save ends quietly: the
        // controller returns to editing, the hint carries the message in place of an error, and
        // nothing is staged.
        controller->save({}, true);
        executor.runAll();
        EXPECT_EQ(controller->sharedSecretAccess(), c.state);
        EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), c.hint);
        EXPECT_FALSE(controller->canSaveCredentials());
        EXPECT_FALSE(controller->preparing());
        EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
        EXPECT_EQ(controller->error(), std::nullopt);
        EXPECT_TRUE(installer->staged.empty());

        // Announcing the edit comes before setting the text, the same order as in the other tests
        // that type a secret. From then on the typed value counts and the refused read no longer
        // blocks saving.
        controller->editedCredential(true);
        VPNCreationDraft draft = controller->draft();
        draft.sharedSecret = "typed";
        controller->setDraft(draft);
        EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), std::nullopt);
        EXPECT_TRUE(controller->canSaveCredentials());
    }
}

TEST_F(Editing, TypingWhileTheSecretIsReadDropsTheReadValue) {
    auto controller = open(installedVPN(officeDraft()));
    controller->readMissingCredentials();
    ASSERT_EQ(controller->sharedSecretAccess(), VPNCredentialState::loading);

    // The read is already under way, so its answer arrives after the user has typed and must not
    // overwrite the text.
    controller->editedCredential(true);
    VPNCreationDraft draft = controller->draft();
    draft.sharedSecret = "typed";
    controller->setDraft(draft);
    executor.runAll();

    EXPECT_EQ(controller->draft().sharedSecret, "typed");
    // The late value stays out of the baseline too, and the state goes back to idle instead of
    // available, since nothing that was read is in use.
    EXPECT_EQ(controller->initialDraft().sharedSecret, "");
    EXPECT_EQ(controller->sharedSecretAccess(), VPNCredentialState::idle);
    EXPECT_EQ(controller->credentialHint(VPNCredentialKind::sharedSecret), std::nullopt);
    // The password was still read after it.
    EXPECT_EQ(controller->draft().password, "pw");
}

TEST_F(Editing, DiscardDuringAKeychainReadDropsTheResult) {
    auto controller = open(installedVPN(officeDraft()));
    controller->readMissingCredentials();
    // The first read has been started and cannot be taken back; it still shows up in
    // credentialReads, but its answer must change nothing.
    controller->discard();
    executor.runAll();

    EXPECT_EQ(controller->draft().sharedSecret, "");
    EXPECT_EQ(controller->sharedSecretAccess(), VPNCredentialState::idle);
    EXPECT_EQ(credentialReads.size(), 1u); // the password is not asked for any more
}

TEST_F(Editing, OnDemandNeedsAPasswordTypedOrStored) {
    // Made without an installed VPN, so there are no stored secrets to fall back on and the
    // draft's own text decides.
    auto controller = make();
    VPNCreationDraft draft = officeDraft();
    draft.onDemand = true;
    draft.password.clear();
    controller->setDraft(draft);
    EXPECT_FALSE(controller->canSaveCredentials());
    draft.onDemand = false;
    controller->setDraft(draft);
    EXPECT_TRUE(controller->canSaveCredentials());
    // On-demand is off at this point, so this refusal comes from the shared secret, which is
    // needed either way.
    draft.sharedSecret.clear();
    controller->setDraft(draft);
    EXPECT_FALSE(controller->canSaveCredentials());

    InstalledVPN vpn = installedVPN(officeDraft()); // both secrets stored
    // The draft is changed inside the installed source before opening, so on-demand is part of the
    // starting state and not an edit.
    vpn.source.definition.draft.onDemand = true;
    auto stored = open(vpn);
    stored->setCreateCopy(true); // a copy generates a profile, so the secrets count
    EXPECT_TRUE(stored->canSaveCredentials());
}

} // namespace
} // namespace tarnvik
