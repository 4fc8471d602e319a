// The creation controller's save: which path a change takes, the re-read of the installed VPN, the
// helper requirement, and what a failure leaves behind.
#include "CreationTesting.h"

#include "app/client/SubnetCIDR.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using namespace tarnvik::testing;

using Saving = CreationTest;

// A subnet edit leaves the native settings as installed, so save skips the profile installer and
// the Keychain and goes to registering. createdVPN is then the record that was opened, and the
// phase turns complete once the registration call is finished.
TEST_F(Saving, ARoutingOnlyChangeRegistersWithoutStaging) {
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = open(vpn);
    VPNCreationDraft draft = controller->draft();
    draft.subnet = "10.2.0.0/16";
    controller->setDraft(draft);
    ASSERT_TRUE(controller->nativeSettingsUnchanged());

    // The second argument says whether the helper is ready. Save only queues its work, so
    // preparing is already true here while the phase moves on during runAll.
    controller->save({vpn.record}, true);
    EXPECT_TRUE(controller->preparing());
    executor.runAll();

    EXPECT_EQ(controller->phase(), VPNCreationPhase::registering);
    EXPECT_FALSE(controller->preparing());
    EXPECT_TRUE(installer->staged.empty());
    EXPECT_TRUE(installer->opened.empty());
    EXPECT_EQ(credentialReads.size(), 0u);
    ASSERT_EQ(registrations.calls.size(), 1u);
    const RegistrationCall& call = registrations.calls[0];
    EXPECT_EQ(call.operation, "register");
    ASSERT_TRUE(call.setting);
    // The setting has to carry the installed record's id; bound to another id, the new subnet
    // would belong to a different VPN.
    EXPECT_EQ(call.setting->configuration.binding(), vpn.record.id);
    EXPECT_EQ(cidr(call.setting->configuration.protectedSubnets.at(0)), "10.2.0.0/16");
    EXPECT_TRUE(call.setting->enabled);
    EXPECT_EQ(controller->createdVPN(), vpn.record);

    registrations.last().finish();
    EXPECT_EQ(controller->phase(), VPNCreationPhase::complete);
}

// Save reads the installed VPN again and compares it with what the editor opened. A difference in
// updatability, revision or profile bytes ends the save before staging, and the controller returns
// to editing with the changes still unsaved.
TEST_F(Saving, AnInstalledVPNThatChangedBehindTheEditorIsNotOverwritten) {
    struct Case {
        const char* name;
        void (*change)(VPNDefinitionSource&);
        bool secretsTyped = false; // no Keychain read, so the re-read before it is the only one
    };
    // The row with other profile bytes adds one space and keeps the identity, so a comparison of
    // profile UUIDs alone would miss it.
    const Case cases[] = {
        {"not updatable", [](VPNDefinitionSource& s) { s.canUpdate = false; }},
        {"another revision", [](VPNDefinitionSource& s) { s.identity->profileUUID = "0D6C1E1B-6E8B-4A4A-9F33-3A4E2B1C0D99"; }},
        {"other profile bytes", [](VPNDefinitionSource& s) { *s.definition.profile += " "; }},
        {"another revision, both secrets typed",
         [](VPNDefinitionSource& s) { s.identity->profileUUID = "0D6C1E1B-6E8B-4A4A-9F33-3A4E2B1C0D99"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        credentialReads.clear();
        const InstalledVPN vpn = installedVPN(routedDraft());
        auto controller = open(vpn);
        // This comes after open, so the controller holds the old definition while the next read
        // returns the altered one. Done earlier, the editor and the re-read would agree on
        // revision and bytes.
        c.change(readResult);
        changeDNS(*controller);
        if (c.secretsTyped) {
            // True marks the shared secret as edited, false the password.
            controller->editedCredential(true);
            controller->editedCredential(false);
            VPNCreationDraft draft = controller->draft();
            draft.sharedSecret = "n3w";
            draft.password = "pw2";
            controller->setDraft(draft);
        }

        controller->save({vpn.record}, true);
        executor.runAll();
        EXPECT_EQ(errorOf(*controller), "The VPN profile changed while editing. Reopen it before saving.");
        EXPECT_FALSE(controller->preparing());
        EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
        EXPECT_TRUE(installer->staged.empty());
        EXPECT_TRUE(controller->hasUnsavedChanges());
        if (c.secretsTyped) {
            EXPECT_TRUE(credentialReads.empty());
        }
    }
}

// The reader's message reaches the user unchanged. The draft has no edits here, which shows that
// save re-reads the VPN even then.
TEST_F(Saving, AFailedReReadShowsItsError) {
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = open(vpn);
    readFailure = "The selected VPN is no longer available.";
    controller->save({vpn.record}, true);
    executor.runAll();
    EXPECT_EQ(errorOf(*controller), "The selected VPN is no longer available.");
    EXPECT_FALSE(controller->preparing());
}

// The helper is needed when the new draft has a subnet, or when the installed VPN has routing that
// the save would remove. A new VPN without a subnet, or a profile change where routing was never
// involved, goes ahead without it.
TEST_F(Saving, SubnetSettingsNeedAReadyHelper) {
    struct Case {
        const char* name;
        bool update;
        std::string subnet;
        // Read for update rows only; in the rows for a new VPN its value has no effect.
        bool includesRouting;
        bool profileChange;
        bool refused;
    };
    const Case cases[] = {
        {"new VPN with a subnet", false, "10.1.0.0/16", true, true, true},
        {"new VPN without a subnet", false, "", true, true, false},
        {"routing-only change to a subnet", true, "10.1.0.0/16", true, false, true},
        {"routing-only removal of routing", true, "", true, false, true},
        {"profile change removing routing", true, "", true, true, true},
        {"profile change of a VPN without routing", true, "", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The installer is shared by all rows, so a file staged by an earlier row would spoil the
        // count of one below.
        installer->staged.clear();
        std::shared_ptr<VPNCreationController> controller;
        std::vector<VPNRecord> existing;
        if (c.update) {
            const InstalledVPN vpn = installedVPN(routedDraft("10.9.0.0/16"), c.includesRouting);
            existing = {vpn.record};
            controller = open(vpn);
            VPNCreationDraft draft = controller->draft();
            draft.subnet = c.subnet;
            draft.splitEnabled = !c.subnet.empty();
            controller->setDraft(draft);
            if (c.profileChange) changeDNS(*controller);
        } else {
            controller = make();
            controller->setDraft(routedDraft(c.subnet));
        }

        controller->save(existing, false);
        executor.runAll();
        if (c.refused) {
            EXPECT_EQ(errorOf(*controller), "Install or update the helper before saving subnet settings.");
            EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
            EXPECT_TRUE(installer->staged.empty());
        } else {
            EXPECT_EQ(errorOf(*controller), "");
            EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
            EXPECT_EQ(installer->staged.size(), 1u);
        }
        // Accepted rows stop at waitingForMacOS, so they have not registered anything at this
        // point either.
        EXPECT_TRUE(registrations.calls.empty());
    }
}

// The installed profile is compared with the secrets it holds, so only a reader that keeps them
// lets an unchanged profile through without installing it again.
TEST_F(Saving, AnUnchangedProfileIsNotInstalledAgainButAChangedSecretIs) {
    struct Case {
        const char* name;
        bool readerKeepsSecrets;
        std::string typed;
        bool staged;
    };
    const Case cases[] = {
        {"same secret", true, "secret", false},
        {"new secret", true, "n3w", true},
        {"reader without secrets", false, "secret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installer->staged.clear();
        registrations.calls.clear();
        // The third argument decides whether the installed profile comes back with its secrets,
        // which is what save compares the typed one with.
        const InstalledVPN vpn = installedVPN(routedDraft(), true, c.readerKeepsSecrets);
        auto controller = open(vpn);
        controller->editedCredential(true);
        VPNCreationDraft draft = controller->draft();
        draft.sharedSecret = c.typed;
        controller->setDraft(draft);
        // Before the save, a typed secret counts as a native change even if it equals the stored
        // one. Only the comparison made during the save can tell "secret" from "n3w".
        ASSERT_FALSE(controller->nativeSettingsUnchanged());

        controller->save({vpn.record}, true);
        executor.runAll();
        EXPECT_EQ(errorOf(*controller), "");
        // The typed secret leaves the draft on both paths, whether the profile was staged or found
        // to be the same.
        EXPECT_EQ(controller->draft().sharedSecret, "");
        if (c.staged) {
            EXPECT_EQ(installer->staged.size(), 1u);
            EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
            EXPECT_TRUE(registrations.calls.empty());
            if (c.readerKeepsSecrets) {
                // The staged profile may differ from the installed one in the secret alone; a
                // second entry would mean that the save altered settings the user had not touched.
                EXPECT_EQ(VPNCreationController::profileDifferences(installer->staged[0], vpn.profile),
                          std::vector<std::string>{"Shared secret"});
            }
        } else {
            EXPECT_TRUE(installer->staged.empty());
            EXPECT_EQ(controller->phase(), VPNCreationPhase::registering);
            ASSERT_EQ(registrations.calls.size(), 1u);
            EXPECT_EQ(registrations.calls[0].operation, "register");
        }
    }
}

// When the installer refuses the file, the save has to undo its own step: the opened profile is
// removed and file() is empty again. The typed secret stays in the draft, so the user can try
// again without entering it a second time.
TEST_F(Saving, AProfileMacOSDoesNotAcceptIsRemovedAndTheSecretsStay) {
    installer->accepts = false;
    auto controller = make();
    controller->setDraft(routedDraft());
    controller->save({}, true);
    executor.runAll();

    EXPECT_EQ(errorOf(*controller), "macOS could not open the VPN profile installer.");
    ASSERT_EQ(installer->opened.size(), 1u);
    EXPECT_EQ(installer->removed, installer->opened);
    EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
    EXPECT_EQ(controller->draft().sharedSecret, "secret");
    EXPECT_EQ(controller->file(), std::nullopt);
}

// These checks run inside save itself, so the errors are there without running the executor. The
// first draft has a valid subnet and no secret, the second a secret and a bad subnet, so each
// message has one cause.
TEST_F(Saving, ValidationAndAMissingSecretEndTheSaveWithTheirMessages) {
    auto controller = make();
    VPNCreationDraft draft = routedDraft();
    draft.sharedSecret.clear();
    controller->setDraft(draft);
    controller->save({}, true);
    EXPECT_EQ(errorOf(*controller), "Enter a Shared Secret before saving.");

    draft.sharedSecret = "secret";
    draft.subnet = "10.1.0.1/16";
    controller->setDraft(draft);
    // This clears the first message, so the one checked next must come from the second save.
    controller->inputsChanged();
    EXPECT_EQ(controller->error(), std::nullopt);
    controller->save({}, true);
    EXPECT_EQ(errorOf(*controller), "Use the network address, for example 192.168.205.0/24, rather than a host address.");
    EXPECT_TRUE(installer->staged.empty());
}

TEST_F(Saving, ASecondSaveWhilePreparingIsIgnored) {
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = savingDNSChange(vpn);
    // The first save is already queued. If this one were accepted too, the reads and staged files
    // would be doubled.
    controller->save({vpn.record}, true);
    executor.runAll();
    // One re-read before the Keychain step and one after it.
    EXPECT_EQ(readRecords.size(), 2u);
    EXPECT_EQ(installer->staged.size(), 1u);
}

// The discard comes while the re-read is still waiting in the executor. When the queue runs, its
// result must not restart the save, show an error or lead on to the Keychain.
TEST_F(Saving, DiscardDuringTheReReadDropsItsResult) {
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = savingDNSChange(vpn);
    controller->discard();
    executor.runAll();

    EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
    EXPECT_FALSE(controller->preparing());
    EXPECT_EQ(controller->error(), std::nullopt);
    EXPECT_TRUE(credentialReads.empty());
    EXPECT_TRUE(installer->staged.empty());
}

TEST_F(Saving, NothingRunsForAControllerThatIsGone) {
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = savingDNSChange(vpn);
    // Work queued by the save outlives this reference. If it owned the controller, the save would
    // carry on and stage a profile; if it used a plain pointer, it would touch freed memory.
    controller.reset();
    executor.runAll();
    EXPECT_TRUE(credentialReads.empty());
    EXPECT_TRUE(installer->staged.empty());
}

} // namespace
} // namespace tarnvik
