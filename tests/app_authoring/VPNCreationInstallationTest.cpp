// The creation controller after the hand-off: the installation check against inventory snapshots,
// the registration of the VPN's routing, discard, and the profile comparisons.
#include "CreationTesting.h"

#include "app/client/SubnetCIDR.h"
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvik {
namespace {

using namespace tarnvik::testing;

using Installation = CreationTest;

// Shown as a status, not as an error: the check worked, and the controller goes on waiting.
constexpr const char* notYet =
    "The new profile revision is not installed yet. Confirm the profile installation or update in macOS, then check again.";

// Follows a new VPN through all its phases: waiting for macOS, registering, complete.
TEST_F(Installation, ANewVPNRegistersTheStagedRevisionOnceMacOSListsIt) {
    auto controller = savedNewVPN();
    ASSERT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
    ASSERT_EQ(installer->staged.size(), 1u);
    ASSERT_EQ(installer->opened.size(), 1u);
    EXPECT_EQ(controller->file(), installer->opened[0]);
    // The secrets are wiped from the draft once the profile has been handed over; from here on the
    // staged file carries them.
    EXPECT_EQ(controller->draft().sharedSecret, "");
    EXPECT_EQ(controller->draft().password, "");

    const VPNRecord record = installStaged();
    // A snapshot only starts the check. The installed VPN is read through the executor, so the
    // result appears after runAll.
    controller->observe(listing({record}));
    EXPECT_TRUE(controller->checkingInstallation());
    executor.runAll();

    EXPECT_FALSE(controller->checkingInstallation());
    EXPECT_EQ(controller->phase(), VPNCreationPhase::registering);
    EXPECT_EQ(controller->createdVPN(), record);
    // The staged file is removed as soon as the installed revision is confirmed, without waiting
    // for the registration to finish.
    EXPECT_EQ(installer->removed, installer->opened);
    EXPECT_EQ(controller->file(), std::nullopt);
    ASSERT_EQ(registrations.calls.size(), 1u);
    const RegistrationCall& call = registrations.calls[0];
    EXPECT_EQ(call.operation, "registerInstalled");
    EXPECT_EQ(call.record, record);
    // The revision is the UUID of the profile as a whole, taken from the staged file, and not the
    // UUID of the VPN payload inside it.
    EXPECT_EQ(call.revision, identityOf(installer->staged[0]).profileUUID);
    ASSERT_TRUE(call.setting);
    EXPECT_EQ(cidr(call.setting->configuration.protectedSubnets.at(0)), "10.20.0.0/16");
    // The routing is tied to the VPN that macOS listed, whose id was not known when the profile
    // was saved.
    EXPECT_EQ(call.setting->configuration.binding(), record.id);

    registrations.last().finish();
    EXPECT_EQ(controller->phase(), VPNCreationPhase::complete);
    EXPECT_FALSE(controller->hasUnsavedChanges());
}

TEST_F(Installation, AnUpdateWaitsWhileMacOSStillHasThePreviousRevision) {
    // An update keeps the same record, so both snapshots below list the identical VPN. What tells
    // old from new is the identity read from the installed profile.
    const InstalledVPN vpn = installedVPN(routedDraft());
    auto controller = savingDNSChange(vpn);
    executor.runAll();
    ASSERT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);

    controller->observe(listing({vpn.record})); // the reader still finds the old revision
    executor.runAll();
    EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
    EXPECT_EQ(controller->installationStatus(), notYet);
    EXPECT_FALSE(controller->checkingInstallation());
    // The file has to stay while the old revision is still in place, because the user may need to
    // open it again.
    EXPECT_TRUE(installer->removed.empty());
    EXPECT_TRUE(registrations.calls.empty());

    // From now on the reader finds the staged revision, and the same snapshot that was not enough
    // before completes the wait.
    readResult.identity = identityOf(installer->staged.at(0));
    controller->observe(listing({vpn.record}));
    executor.runAll();
    EXPECT_EQ(controller->installationStatus(), std::nullopt);
    ASSERT_EQ(registrations.calls.size(), 1u);
    EXPECT_EQ(registrations.calls[0].operation, "registerInstalled");
    EXPECT_EQ(registrations.calls[0].revision, readResult.identity->profileUUID);
    // Guards against registering the revision that was replaced.
    EXPECT_NE(registrations.calls[0].revision, vpn.source.identity->profileUUID);
}

TEST_F(Installation, OnlyASupportedVPNOfTheProfileCounts) {
    auto controller = savedNewVPN();
    const VPNRecord record = installStaged();
    // Three records that nearly match: one is unsupported, one lacks the payload UUID, and one
    // differs in the case of the profile identifier. None of them may end the wait.
    VPNRecord unsupported = record;
    unsupported.supported = false;
    VPNRecord withoutPayload = record;
    withoutPayload.binding.vpnPayloadUUID.reset();
    VPNRecord otherCase = record;
    otherCase.binding.profileIdentifier = upperCased(*record.binding.profileIdentifier);

    controller->observe(listing({unsupported, withoutPayload, otherCase}));
    executor.runAll();
    EXPECT_EQ(controller->installationStatus(), "The VPN from this profile has not appeared in macOS yet.");
    EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
    // They are ruled out from the listing alone, before an installed VPN is read.
    EXPECT_TRUE(readRecords.empty());

    VPNRecord lowerPayload = record;
    // UUIDs are compared without regard to case, in contrast to the profile identifier above, so
    // this record counts.
    lowerPayload.binding.vpnPayloadUUID = AuthoringText::asciiLower(*record.binding.vpnPayloadUUID);
    controller->observe(listing({lowerPayload}));
    executor.runAll();
    EXPECT_EQ(registrations.calls.size(), 1u);
}

TEST_F(Installation, AFailedCheckKeepsWaitingAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(CreationTest&)> arrange;
        std::string error;
    };
    // The check can fail at three points in turn: listing the VPNs, reading the installed one, and
    // finding an identity in what was read. Each must end in an error with the same opening words,
    // and none may end the wait.
    const Case cases[] = {
        {"inventory", [](CreationTest& t) { t.inventoryFailure = "Cannot read the VPN configuration"; },
         "Installation could not be checked: Cannot read the VPN configuration"},
        {"installed VPN", [](CreationTest& t) { t.readFailure = "The selected VPN is no longer available."; },
         "Installation could not be checked: The selected VPN is no longer available."},
        {"identity", [](CreationTest& t) { t.readResult.identity.reset(); },
         "Installation could not be checked: The installed VPN profile could not be read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the cases, so a failure left over from the previous one would
        // be reported in place of this one.
        inventoryFailure.reset();
        readFailure.reset();
        auto controller = savedNewVPN();
        // Staged profiles pile up over the cases, so the index is that of the newest: 0, then 1,
        // then 2.
        inventory = listing({installStaged(installer->staged.size() - 1)});
        // Arranged last, so that the steps above cannot cover up the failure.
        c.arrange(*this);
        // Puts a status in place first; without it, the check below that asking again clears the
        // status would prove nothing.
        controller->installationWaitExpired();
        ASSERT_TRUE(controller->installationStatus());

        controller->checkInstallation(); // the user asks: status and error start clear
        EXPECT_EQ(controller->installationStatus(), std::nullopt);
        executor.runAll();
        EXPECT_EQ(errorOf(*controller), c.error);
        EXPECT_EQ(controller->installationStatus(), std::nullopt);
        EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
        EXPECT_FALSE(controller->checkingInstallation());
        // A failed check must not register routing for a revision that was never confirmed.
        EXPECT_TRUE(registrations.calls.empty());
    }
}

TEST_F(Installation, SnapshotsStartNoCheckOutsideTheWaitOrDuringOne) {
    auto editing = make();
    // Nothing has been saved yet, so there is no staged revision to look for and the snapshot is
    // ignored.
    editing->observe(listing({}));
    EXPECT_FALSE(editing->checkingInstallation());
    EXPECT_EQ(executor.pendingMain(), 0u);

    auto controller = savedNewVPN();
    const VPNRecord record = installStaged();
    controller->observe(listing({record}));
    controller->observe(listing({record}));
    // The first snapshot has already started a check. The second one and the user's request both
    // come while it runs, and neither may start another.
    controller->checkInstallation();
    executor.runAll();
    EXPECT_EQ(readRecords.size(), 1u);
    // The running check uses the snapshot it was given. The inventory is read when the user asks,
    // and that request was ignored here.
    EXPECT_EQ(inventoryReads, 0);

    controller->observe(listing({record})); // registering
    EXPECT_EQ(executor.pendingMain(), 0u);
}

TEST_F(Installation, ADeclinedOrFailedRegistrationCanBeRetriedWithTheSameRevision) {
    auto controller = savedNewVPN();
    controller->observe(listing({installStaged()}));
    executor.runAll();
    const std::string revision = registrations.calls.at(0).revision;

    // A cancelled registration is a decision and not a fault, so the phase allows a retry but no
    // error is shown. Another exception, as below, leads to the same phase and does show its text.
    registrations.last().finish(std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(controller->phase(), VPNCreationPhase::needsRouting);
    EXPECT_EQ(controller->error(), std::nullopt);

    controller->retryRouting();
    EXPECT_EQ(controller->phase(), VPNCreationPhase::registering);
    executor.runAll();
    ASSERT_EQ(registrations.calls.size(), 2u);
    EXPECT_EQ(registrations.calls[1].operation, "registerInstalled");
    // The retry uses the revision confirmed earlier; it neither stages a new profile nor waits for
    // macOS again.
    EXPECT_EQ(registrations.calls[1].revision, revision);

    registrations.last().finish(std::make_exception_ptr(PlatformError("The helper did not answer.")));
    EXPECT_EQ(controller->phase(), VPNCreationPhase::needsRouting);
    EXPECT_EQ(errorOf(*controller), "The helper did not answer.");
}

TEST_F(Installation, ANewVPNWithoutASubnetCompletesWithoutRegistering) {
    // An empty subnet means there is no routing to set up, so the confirmed installation is the
    // last step. The staged file is still removed.
    auto controller = savedNewVPN("");
    controller->observe(listing({installStaged()}));
    executor.runAll();
    EXPECT_EQ(controller->phase(), VPNCreationPhase::complete);
    EXPECT_TRUE(registrations.calls.empty());
    EXPECT_EQ(installer->removed, installer->opened);
}

// An update that carries no routing and removes none was let through without a helper; it used to
// end in needsRouting on the missing helper, with nothing to register.
TEST_F(Installation, AnUpdateWithoutRoutingCompletesWithoutAHelper) {
    struct Case {
        bool helperReady;
        bool registers;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.helperReady);
        // The recorded calls outlive a case, and the second case counts exactly one.
        registrations.calls.clear();
        const InstalledVPN vpn = installedVPN(routedDraft(""), false);
        auto controller = savingDNSChange(vpn, c.helperReady);
        executor.runAll();
        ASSERT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);

        // The newest staged profile belongs to this case; the earlier one stays in the list.
        readResult.identity = identityOf(installer->staged.back());
        controller->observe(listing({vpn.record}));
        executor.runAll();
        if (c.registers) {
            EXPECT_EQ(controller->phase(), VPNCreationPhase::registering);
            ASSERT_EQ(registrations.calls.size(), 1u);
            EXPECT_EQ(registrations.calls[0].operation, "registerInstalled");
            // With a helper at hand the new revision is registered even though there is no routing
            // setting to pass along.
            EXPECT_EQ(registrations.calls[0].setting, std::nullopt);
        } else {
            EXPECT_EQ(controller->phase(), VPNCreationPhase::complete);
            EXPECT_EQ(controller->error(), std::nullopt);
            EXPECT_TRUE(registrations.calls.empty());
        }
    }
}

TEST_F(Installation, DiscardDuringACheckRemovesTheStagedFileAndDropsTheResult) {
    auto controller = savedNewVPN();
    const VPNRecord record = installStaged();
    controller->observe(listing({record}));
    // Runs the main queue alone, which leaves the read of the installed VPN pending. The discard
    // then falls between the request and its answer.
    executor.runMain(); // the check has asked for the installed VPN
    ASSERT_EQ(executor.pendingDetached(), 1u);

    // Discarding takes effect at once: the file is removed, and the controller is back in editing
    // with the name still in the draft, before the pending read has run.
    controller->discard();
    EXPECT_EQ(installer->removed, installer->opened);
    EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
    EXPECT_FALSE(controller->checkingInstallation());
    EXPECT_EQ(controller->draft().name, "Office");
    // The late answer describes a matching installation, which would start a registration if it
    // were not dropped.
    executor.runAll();

    EXPECT_EQ(controller->phase(), VPNCreationPhase::editing);
    EXPECT_EQ(controller->createdVPN(), std::nullopt);
    EXPECT_EQ(controller->installationStatus(), std::nullopt);
    EXPECT_TRUE(registrations.calls.empty());
    // The file was removed by the discard and must not be removed a second time.
    EXPECT_EQ(installer->removed.size(), 1u);
}

TEST_F(Installation, AControllerThatIsGoneIsLeftAlone) {
    auto checking = savedNewVPN();
    checking->observe(listing({installStaged()}));
    executor.runMain();
    // Destroyed while the read is pending; the answer must neither touch the controller nor start
    // a registration.
    checking.reset();
    executor.runAll();
    EXPECT_TRUE(registrations.calls.empty());

    auto registering = savedNewVPN();
    // Index 1 is the profile staged by this second controller; the first one staged index 0.
    registering->observe(listing({installStaged(1)}));
    executor.runAll();
    ASSERT_EQ(registrations.calls.size(), 1u);
    registering.reset();
    registrations.last().finish(); // resumes a registration whose controller is gone
    // Zero means that the finished registration left no work behind for the controller that is
    // gone.
    EXPECT_EQ(executor.runAll(), 0u);
}

TEST_F(Installation, TheProfileCanBeOpenedAgainWhileWaiting) {
    auto controller = savedNewVPN();
    controller->reopenInstaller();
    EXPECT_EQ(controller->error(), std::nullopt);
    // From here the installer refuses to open files.
    installer->accepts = false;
    controller->reopenInstaller();
    EXPECT_EQ(errorOf(*controller), "macOS could not open the VPN profile installer.");
    // One opening comes from the save and two from the calls above; the refused attempt is
    // recorded too.
    EXPECT_EQ(installer->opened.size(), 3u);
    // A refusal leaves the staged file in place, so the user can try again.
    EXPECT_TRUE(installer->removed.empty());
    EXPECT_TRUE(controller->file());

    controller->openSettings();
    EXPECT_EQ(installer->settingsOpened, 1);
    // The end of the automatic wait changes the status and not the phase, so the user can still
    // ask for a check.
    controller->installationWaitExpired();
    EXPECT_EQ(controller->installationStatus(), "Automatic checking has stopped. Use Check installation to try again.");
    EXPECT_EQ(controller->phase(), VPNCreationPhase::waitingForMacOS);
}

// Takes a profile as XML, lets the edit change its root and its first payload, and returns the
// result as XML. The payload is a copy that is put back as the sole entry afterwards, so an edit
// has to change it through the second argument: a change to PayloadContent in the root would be
// overwritten.
std::string edited(const std::string& profile, const std::function<void(PlistDict& root, PlistDict& payload)>& edit) {
    PlistDict root = VPNDefinition::dictionary(profile);
    PlistDict payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    edit(root, payload);
    root["PayloadContent"] = PlistArray{PlistValue(std::move(payload))};
    return plist::toXML(PlistValue(std::move(root)));
}

// Returns a reference into the payload, so assignments change the profile being edited. The IPSec
// entry must exist and be a dictionary.
PlistDict& ipsec(PlistDict& payload) { return *payload.at("IPSec").asDictionary(); }

TEST(ProfileDifferences, NameTheSettingsThatDiffer) {
    VPNCreationDraft draft = officeDraft();
    // Servers and domains give the base profile a DNS entry, which one of the cases removes.
    draft.dnsServers = "10.1.0.53";
    draft.domains = "corp.example";
    const std::string base = draft.prepare({}, true, false).data;
    using Edit = std::function<void(PlistDict&, PlistDict&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::vector<std::string> labels;
    };
    // The first five cases must show no difference: nothing changed, a UUID in lower case, an
    // empty organization, a secret stored as text instead of data, and another UUID for the whole
    // profile, which changes with each revision anyway.
    const std::vector<Case> cases = {
        {"itself", [](PlistDict&, PlistDict&) {}, {}},
        {"payload UUID case",
         [](PlistDict&, PlistDict& p) { p["PayloadUUID"] = AuthoringText::asciiLower(*p["PayloadUUID"].asString()); },
         {}},
        {"empty organization", [](PlistDict&, PlistDict& p) { p["PayloadOrganization"] = ""; }, {}},
        {"secret as text", [](PlistDict&, PlistDict& p) { ipsec(p)["SharedSecret"] = "secret"; }, {}},
        {"another root UUID", [](PlistDict& r, PlistDict&) { r["PayloadUUID"] = "7A0B3C88-0D2E-4F11-9C3A-5B6D7E8F9A01"; }, {}},
        {"name", [](PlistDict& r, PlistDict& p) { r["PayloadDisplayName"] = "Home"; p["UserDefinedName"] = "Home"; },
         {"VPN name"}},
        {"description", [](PlistDict& r, PlistDict&) { r["PayloadDescription"] = "Staff"; }, {"VPN description"}},
        {"server", [](PlistDict&, PlistDict& p) { ipsec(p)["RemoteAddress"] = "vpn2.example.com"; }, {"VPN server"}},
        {"user and group",
         [](PlistDict&, PlistDict& p) {
             // The username is changed first, yet the group is expected first: labels come in a
             // fixed order that does not depend on the edit.
             ipsec(p)["XAuthName"] = "bob";
             ipsec(p)["LocalIdentifier"] = "guests";
         },
         {"Group name", "Username"}},
        {"secret", [](PlistDict&, PlistDict& p) { ipsec(p)["SharedSecret"] = PlistValue::data("other"); }, {"Shared secret"}},
        {"password", [](PlistDict&, PlistDict& p) { ipsec(p).erase("XAuthPassword"); }, {"Password"}},
        {"on demand", [](PlistDict&, PlistDict& p) { ipsec(p)["OnDemandEnabled"] = 1; }, {"On demand"}},
        {"DNS", [](PlistDict&, PlistDict& p) { p.erase("DNS"); }, {"VPN target network"}},
        {"other keys",
         [](PlistDict&, PlistDict& p) {
             // Two unknown settings on different levels still give a single label.
             p["VendorConfig"] = PlistDict{};
             ipsec(p)["PromptForVPNPIN"] = true;
         },
         {"Other profile settings"}},
        {"not an IPSec dictionary", [](PlistDict&, PlistDict& p) { p["IPSec"] = "none"; }, {"Other profile settings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string changed = edited(base, c.edit);
        EXPECT_EQ(VPNCreationController::profileDifferences(base, changed), c.labels);
        // Compared the other way round as well, so a key that is missing must count the same as
        // one that was added.
        EXPECT_EQ(VPNCreationController::profileDifferences(changed, base), c.labels);
    }

    PlistDict empty = VPNDefinition::dictionary(base);
    // A readable profile without a payload, which leaves nothing to compare setting by setting.
    empty["PayloadContent"] = PlistArray{};
    const std::string none = plist::toXML(PlistValue(std::move(empty)));
    // When one side cannot be taken apart, the answer is the general label, not an exception and
    // not an empty list, which would mean that the profiles are equal.
    for (const std::string& unreadable : {std::string("not a profile"), none, std::string(plist::toXML(PlistDict{}))})
        EXPECT_EQ(VPNCreationController::profileDifferences(base, unreadable),
                  std::vector<std::string>{"Other profile settings"});
}

TEST(ProfileRevision, MatchesOnlyTheIdentifiersOfThatRevision) {
    const std::string profile = officeDraft().prepare({}, true, false).data;
    const VPNProfileIdentity identity = identityOf(profile);
    struct Case {
        const char* name;
        std::function<void(VPNProfileIdentity&)> change;
        bool matches;
    };
    // UUIDs may differ in case, while identifiers must match exactly. Each refused case changes
    // one part of the identity and leaves the others right, so a comparison that skipped that part
    // would fail here.
    const std::vector<Case> cases = {
        {"same", [](VPNProfileIdentity&) {}, true},
        {"UUIDs in lower case",
         [](VPNProfileIdentity& i) {
             i.profileUUID = AuthoringText::asciiLower(i.profileUUID);
             i.payloadUUID = AuthoringText::asciiLower(i.payloadUUID);
         },
         true},
        {"profile identifier case", [](VPNProfileIdentity& i) { i.profileIdentifier = upperCased(i.profileIdentifier); }, false},
        {"older revision", [](VPNProfileIdentity& i) { i.profileUUID = "7A0B3C88-0D2E-4F11-9C3A-5B6D7E8F9A01"; }, false},
        {"other payload", [](VPNProfileIdentity& i) { i.payloadIdentifier += ".other"; }, false},
        {"other payload UUID", [](VPNProfileIdentity& i) { i.payloadUUID = "7A0B3C88-0D2E-4F11-9C3A-5B6D7E8F9A01"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VPNProfileIdentity changed = identity;
        c.change(changed);
        EXPECT_EQ(VPNCreationController::matchesRevision(profile, changed), c.matches);
    }
    PlistDict root = VPNDefinition::dictionary(profile);
    const PlistValue payload = root.at("PayloadContent").asArray()->front();
    // Both payloads are the matching one, so the refusal comes from their number: a profile with
    // two payloads does not say which one is meant.
    root["PayloadContent"] = PlistArray{payload, payload};
    const std::string twoPayloads = plist::toXML(PlistValue(std::move(root)));
    EXPECT_FALSE(VPNCreationController::matchesRevision(twoPayloads, identity));
    // Unreadable text gives false instead of an exception.
    EXPECT_FALSE(VPNCreationController::matchesRevision("garbage", identity));
}

} // namespace
} // namespace tarnvik
