// The second half of the creation controller: waiting for macOS to list the installed revision,
// registering its split routing, re-opening the installer, clean-up, discard and the profile
// comparisons.

#include "app/authoring/VPNCreation.h"

#include "app/client/L10n.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

namespace tarnvik {

namespace {

// Looks a key up without inserting it, so a missing key gives nullptr. The result points into
// `dict` and is usable only as long as that entry exists.
const PlistValue* member(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// Gives nullptr both for a missing key and for a value that is not a string, so callers treat a
// field of the wrong type as absent.
const std::string* text(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    return value ? value->asString() : nullptr;
}

// "PayloadContent" as a list of dictionaries; nullptr for any other shape.
const PlistArray* payloads(const PlistDict& root) {
    const PlistValue* value = member(root, "PayloadContent");
    const PlistArray* array = value ? value->asArray() : nullptr;
    if (!array) return nullptr;
    // Tested once here, so callers can dereference asDictionary() on an element without a test of
    // their own.
    for (const PlistValue& item : *array)
        if (!item.isDictionary()) return nullptr;
    return array;
}

// Turns a standard exception from the reader into nullopt, so a profile that cannot be read counts
// as different or not matching instead of ending the caller's work.
std::optional<PlistDict> parsed(const std::string& bytes) {
    try {
        return VPNDefinition::dictionary(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The label for keys without an entry in the table, and the whole answer when one of the two
// profiles has no usable payload.
const char* otherSettings = "Other profile settings";

// Several keys share one label on purpose of the table's layout: XAuthPassword and
// XAuthPasswordEncryption both give "Password", which a set of labels then holds once.
std::string label(const std::string& key) {
    static const std::map<std::string, std::string> labels = {
        {"PayloadDisplayName", "VPN name"},
        {"UserDefinedName", "VPN name"},
        {"PayloadDescription", "VPN description"},
        {"PayloadOrganization", "Organization"},
        {"RemoteAddress", "VPN server"},
        {"XAuthName", "Username"},
        {"LocalIdentifier", "Group name"},
        {"SharedSecret", "Shared secret"},
        {"XAuthPassword", "Password"},
        {"XAuthPasswordEncryption", "Password"},
        {"OnDemandEnabled", "On demand"},
        {"OnDemandRules", "On demand"},
        {"DNS", "VPN target network"},
    };
    auto it = labels.find(key);
    return it == labels.end() ? otherSettings : it->second;
}

// Spellings that mean the same profile: an empty organization or description, the payload UUID's
// letter case, a shared secret kept as text rather than data.
PlistDict normalised(PlistDict payload) {
    for (const char* key : {"PayloadOrganization", "PayloadDescription"}) {
        const std::string* value = text(payload, key);
        // Erasing the key makes an empty text equal to a missing one in the key-by-key comparison.
        // `value` points into the erased entry and must not be used afterwards.
        if (value && value->empty()) payload.erase(key);
    }
    // The count test comes first because operator[] alone would add an empty PayloadUUID, which
    // would then show up as a difference.
    if (std::string* uuid = payload.count("PayloadUUID") ? payload["PayloadUUID"].asString() : nullptr)
        *uuid = upperCased(*uuid);
    if (PlistDict* ipsec = payload.count("IPSec") ? payload["IPSec"].asDictionary() : nullptr) {
        if (std::string* secret = ipsec->count("SharedSecret") ? (*ipsec)["SharedSecret"].asString() : nullptr) {
            // The data copy is taken before the text is overwritten; in the other order the copy
            // would hold only zeros. The wipe is needed because the assignment that follows gives
            // up the old text buffer.
            PlistValue bytes = PlistValue::data(*secret);
            OPENSSL_cleanse(secret->data(), secret->size());
            (*ipsec)["SharedSecret"] = std::move(bytes);
        }
    }
    return payload;
}

// The union of both key sets, so a key that exists on one side only is visited as well.
std::set<std::string> keysOf(const PlistDict& a, const PlistDict& b) {
    std::set<std::string> keys;
    for (const auto& [key, value] : a) keys.insert(key);
    for (const auto& [key, value] : b) keys.insert(key);
    return keys;
}

} // namespace

// Names what differs between two profiles, as sorted labels without repeats. The first payload of
// each is compared key by key after normalised, then three texts of the root. A changed
// SharedSecret together with a changed XAuthPassword gives "Password" and "Shared secret";
// profiles without a difference give an empty list.
std::vector<std::string> VPNCreationController::profileDifferences(const std::string& a, const std::string& b) {
    const std::optional<PlistDict> rootA = parsed(a);
    const std::optional<PlistDict> rootB = parsed(b);
    const PlistArray* contentA = rootA && !rootA->empty() ? payloads(*rootA) : nullptr;
    const PlistArray* contentB = rootB && !rootB->empty() ? payloads(*rootB) : nullptr;
    // Without a payload on both sides nothing can be compared field by field, so the general label
    // is the only answer. This holds even when both inputs are the same unreadable bytes.
    if (!contentA || !contentB || contentA->empty() || contentB->empty()) return {otherSettings};

    const PlistDict payloadA = normalised(*contentA->front().asDictionary());
    const PlistDict payloadB = normalised(*contentB->front().asDictionary());
    std::set<std::string> labels;
    for (const std::string& key : keysOf(payloadA, payloadB)) {
        const PlistValue* valueA = member(payloadA, key);
        const PlistValue* valueB = member(payloadB, key);
        if (equal(valueA, valueB)) continue;
        // IPSec is opened up only when it is a dictionary on both sides, so that its inner keys
        // get their own labels. If one side lacks it, label("IPSec") finds no entry and the
        // general label is used.
        const PlistDict* ipsecA = key == "IPSec" && valueA ? valueA->asDictionary() : nullptr;
        const PlistDict* ipsecB = key == "IPSec" && valueB ? valueB->asDictionary() : nullptr;
        if (ipsecA && ipsecB) {
            for (const std::string& inner : keysOf(*ipsecA, *ipsecB))
                if (!equal(member(*ipsecA, inner), member(*ipsecB, inner))) labels.insert(label(inner));
        } else {
            labels.insert(label(key));
        }
    }
    for (const char* key : {"PayloadDisplayName", "PayloadDescription", "PayloadOrganization"}) {
        const std::string* textA = text(*rootA, key);
        const std::string* textB = text(*rootB, key);
        // A missing root text counts as empty, in line with what normalised does for the payload's
        // organization and description. A label already added for the payload is not repeated.
        if ((textA ? *textA : std::string()) != (textB ? *textB : std::string())) labels.insert(label(key));
    }
    return {labels.begin(), labels.end()};
}

// True when the profile bytes carry all four identifiers of `identity`. UUIDs are compared without
// regard to letter case, the two PayloadIdentifier texts exactly. Unreadable bytes or a missing
// field give false.
bool VPNCreationController::matchesRevision(const std::string& data, const VPNProfileIdentity& identity) {
    const std::optional<PlistDict> root = parsed(data);
    const PlistArray* content = root ? payloads(*root) : nullptr;
    // An identity names one payload, so a profile with none or with several cannot match it.
    if (!content || content->size() != 1) return false;
    const PlistDict& payload = *content->front().asDictionary();
    const std::string* profileIdentifier = text(*root, "PayloadIdentifier");
    const std::string* profileUUID = text(*root, "PayloadUUID");
    const std::string* payloadIdentifier = text(payload, "PayloadIdentifier");
    const std::string* payloadUUID = text(payload, "PayloadUUID");
    return profileIdentifier && profileUUID && payloadIdentifier && payloadUUID &&
           *profileIdentifier == identity.profileIdentifier &&
           upperCased(*profileUUID) == upperCased(identity.profileUUID) &&
           *payloadIdentifier == identity.payloadIdentifier &&
           upperCased(*payloadUUID) == upperCased(identity.payloadUUID);
}

// Checks against the snapshot the caller already has, so no further inventory read is started.
void VPNCreationController::observe(const Inventory& inventory) { startInstallationCheck(inventory); }

// Without a snapshot the check clears the last message and reads the inventory itself.
void VPNCreationController::checkInstallation() { startInstallationCheck(std::nullopt); }

// Starts a check that continues in posted steps: checkInventory looks for the VPN, the installed
// profile is read if there is an expected one to compare, and installed goes on to the routing.
// checkingInstallation_ stays set until endCheck or discard clears it, so each path that ends a
// current check has to reach endCheck.
void VPNCreationController::startInstallationCheck(std::optional<Inventory> inventory) {
    // One check at a time; a snapshot that arrives during a running check is ignored.
    if (phase_ != VPNCreationPhase::waitingForMacOS || !metadata_ || checkingInstallation_) return;
    Publication publication(*this);
    assign(checkingInstallation_, true);
    // A check with a snapshot leaves the present message in place until it has a result of its
    // own.
    if (!inventory) {
        setError(std::nullopt);
        assign(installationStatus_, std::optional<std::string>());
    }
    // Taken before the work is posted. discard renews the generation, so later steps holding this
    // token can tell that their session is over.
    const Generation::Token token = generation_.token();
    // The posted step holds a weak pointer, so waiting work does not keep the controller alive; it
    // locks the pointer when it runs.
    executor_.post(this, [weak = weak_from_this(), token, inventory = std::move(inventory)] {
        const std::shared_ptr<VPNCreationController> self = weak.lock();
        if (!self) return;
        if (inventory) {
            self->checkInventory(token, *inventory);
            return;
        }
        // The reader is copied into the job, so the read itself uses no member of the controller.
        // Its outcome is handled in the second lambda, which locks the controller anew.
        self->executor_.run(self.get(), [read = self->readInventory_] { return read(); },
                            [weak, token](Outcome<Inventory> outcome) {
                                const std::shared_ptr<VPNCreationController> self = weak.lock();
                                if (!self) return;
                                if (!outcome.ok()) self->checkFailed(token, outcome.error());
                                else self->checkInventory(token, outcome.value());
                            });
    });
}

// The phase may have moved on while the check ran. The failure is then not shown, but endCheck
// still runs so that another check can start.
void VPNCreationController::checkFailed(Generation::Token token, const std::exception_ptr& failure) {
    if (!generation_.isCurrent(token)) return;
    Publication publication(*this);
    if (phase_ == VPNCreationPhase::waitingForMacOS) {
        assign(installationStatus_, std::optional<std::string>());
        setError(L10n::format("Installation could not be checked: %@", {errorText(failure)}));
    }
    endCheck(token);
}

void VPNCreationController::endCheck(Generation::Token token) {
    // Keeps an outdated check from clearing the flag of a newer one that was started after a
    // discard.
    if (!generation_.isCurrent(token)) return;
    Publication publication(*this);
    assign(checkingInstallation_, false);
}

// Looks for the created VPN and picks the next step. Not listed yet ends the check with a status
// text, listed without an expected profile counts as installed, and listed with one needs a look
// at the installed profile first.
void VPNCreationController::checkInventory(Generation::Token token, const Inventory& inventory) {
    // A check that outlives a discard ends without touching anything.
    if (!generation_.isCurrent(token)) return;
    Publication publication(*this);
    if (phase_ != VPNCreationPhase::waitingForMacOS || !metadata_) {
        endCheck(token);
        return;
    }
    const auto found = std::find_if(inventory.vpns.begin(), inventory.vpns.end(),
                                    [&](const VPNRecord& record) { return metadata_->matches(record); });
    if (found == inventory.vpns.end()) {
        setError(std::nullopt);
        assign(installationStatus_, std::optional(L10n::text("The VPN from this profile has not appeared in macOS yet.")));
        endCheck(token);
        return;
    }
    // Copied because the read below can finish after this call has returned, when the caller's
    // inventory may be gone.
    const VPNRecord record = *found;
    // With no expected profile there is no revision to compare, so the matching record is enough.
    // The empty revision later makes saveRouting choose between registerSetting_ and unregister_.
    if (!expectedProfile_) {
        installed(record, std::nullopt);
        endCheck(token);
        return;
    }
    // The record alone does not tell the revision: the installed profile is read to compare it.
    executor_.run(this, [read = readSource_, record] { return read(record); },
                  [weak = weak_from_this(), token, record](Outcome<VPNDefinitionSource> outcome) {
                      const std::shared_ptr<VPNCreationController> self = weak.lock();
                      // Tested again because the session may have been discarded while the profile
                      // was being read.
                      if (!self || !self->generation_.isCurrent(token)) return;
                      Publication publication(*self);
                      if (self->phase_ != VPNCreationPhase::waitingForMacOS) {
                          self->endCheck(token);
                          return;
                      }
                      if (!outcome.ok()) {
                          self->checkFailed(token, outcome.error());
                          return;
                      }
                      const std::optional<VPNProfileIdentity>& identity = outcome.value().identity;
                      if (!identity) {
                          self->checkFailed(token,
                                            std::make_exception_ptr(HelperError("The installed VPN profile could not be read.")));
                          return;
                      }
                      // expectedProfile_ is tested here as well, since cleanup resets it and this
                      // step runs later than the one that found it set.
                      if (!self->expectedProfile_ || !matchesRevision(*self->expectedProfile_, *identity)) {
                          // macOS still has the older revision: an update waits for the user's confirmation.
                          self->setError(std::nullopt);
                          self->assign(self->installationStatus_,
                                       std::optional(L10n::text("The new profile revision is not installed yet. Confirm "
                                                                "the profile installation or update in macOS, then "
                                                                "check again.")));
                          self->endCheck(token);
                          return;
                      }
                      // Hands on the UUID read from the installed profile, which saveRouting
                      // passes to registerInstalled_ as the revision.
                      self->installed(record, identity->profileUUID);
                      self->endCheck(token);
                  });
}

// Changes the status text only. The phase stays waitingForMacOS, so observe and checkInstallation
// can still start a check.
void VPNCreationController::installationWaitExpired() {
    if (phase_ != VPNCreationPhase::waitingForMacOS) return;
    Publication publication(*this);
    assign(installationStatus_,
           std::optional(L10n::text("Automatic checking has stopped. Use Check installation to try again.")));
}

// Records the installed VPN and moves on to its routing. installedRevision_ has to be set before
// saveRouting, which chooses the operation by it. createdVPN_ is kept because retryRouting starts
// from it.
void VPNCreationController::installed(const VPNRecord& record, std::optional<std::string> revision) {
    Publication publication(*this);
    assign(createdVPN_, std::optional(record));
    setError(std::nullopt);
    assign(installationStatus_, std::optional<std::string>());
    installedRevision_ = std::move(revision);
    cleanup();
    saveRouting(record);
}

// Decides which routing operation the installed VPN needs, or that it needs none. It also serves
// retryRouting, so every condition is tested afresh on each attempt.
void VPNCreationController::saveRouting(const VPNRecord& record) {
    if (!metadata_) return;
    Publication publication(*this);
    if (!metadata_->matches(record)) {
        setError(L10n::error(HelperError("The installed VPN does not match the new profile.")));
        assign(phase_, VPNCreationPhase::needsRouting);
        return;
    }
    std::optional<VPNSetting> setting;
    if (metadata_->subnet) {
        // A setting that cannot be built leaves the phase at needsRouting, from which retryRouting
        // can try again.
        try {
            setting = metadata_->setting(record);
        } catch (...) {
            fail(std::current_exception());
            assign(phase_, VPNCreationPhase::needsRouting);
            return;
        }
    } else if (!updateExisting_) {
        // A new VPN without split routing: nothing to register.
        assign(phase_, VPNCreationPhase::complete);
        return;
    } else if (!helperReady_ && !(source_ && source_->definition.includesRouting)) {
        // The save let this update through without a helper because it carries no routing and removes
        // none; a registration could only fail on the missing helper.
        assign(phase_, VPNCreationPhase::complete);
        return;
    }

    // Set before the operation is posted: retryRouting requires needsRouting, so it cannot start a
    // second operation while this one is pending.
    assign(phase_, VPNCreationPhase::registering);
    setError(std::nullopt);
    std::function<QCoro::Task<>()> operation;
    // A known revision comes first: registerInstalled_ then gets the record, the revision and a
    // setting that may be empty. Without a revision, a setting goes to registerSetting_. An update
    // with neither a revision nor a subnet goes to unregister_.
    if (installedRevision_) {
        operation = [op = registerInstalled_, record, setting, revision = *installedRevision_] {
            return op(record, setting, revision);
        };
    } else if (setting) {
        operation = [op = registerSetting_, setting = *setting] { return op(setting); };
    } else {
        operation = [op = unregister_, record] { return op(record); };
    }
    executor_.post(this, [weak = weak_from_this(), operation = std::move(operation)] {
        // A QCoro task starts when it is called, so dropping the returned Task does not stop it.
        if (!weak.expired()) routingTask(weak, operation);
    });
}

// Both parameters are taken by value because the coroutine frame must keep them across the
// co_await, after the posted lambda that started it is gone. References would dangle there.
QCoro::Task<> VPNCreationController::routingTask(std::weak_ptr<VPNCreationController> controller,
                                                 std::function<QCoro::Task<>()> operation) {
    std::exception_ptr failure;
    try {
        // Nothing awaits this task, so an exception is caught here and reaches the controller
        // through routingEnded.
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    // The settings window never discards a session while it registers, so no generation test here.
    if (const std::shared_ptr<VPNCreationController> self = controller.lock()) self->routingEnded(failure);
}

// Success completes the session. A failure, a declined prompt included, ends in needsRouting, so
// retryRouting stays possible.
void VPNCreationController::routingEnded(const std::exception_ptr& failure) {
    Publication publication(*this);
    if (!failure) {
        assign(phase_, VPNCreationPhase::complete);
        return;
    }
    // An exception_ptr does not show its type, so it is thrown again to tell a cancellation from a
    // real failure.
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        // The user declined the authorization prompt: no message.
        setError(std::nullopt);
    } catch (...) {
        fail(failure);
    }
    assign(phase_, VPNCreationPhase::needsRouting);
}

void VPNCreationController::retryRouting() {
    if (phase_ != VPNCreationPhase::needsRouting || !createdVPN_) return;
    // A local copy, so the reference given to saveRouting does not point into createdVPN_.
    const VPNRecord record = *createdVPN_;
    saveRouting(record);
}

// Works only until cleanup has removed the file. A successful call leaves phase and messages as
// they are.
void VPNCreationController::reopenInstaller() {
    if (phase_ != VPNCreationPhase::waitingForMacOS || !file_) return;
    if (installer_->openInstaller(*file_)) return;
    Publication publication(*this);
    setError(L10n::text("macOS could not open the VPN profile installer."));
}

void VPNCreationController::openSettings() { installer_->openSettings(); }

// May be called repeatedly, since each part is skipped once its member is empty. Profile text can
// carry the shared secret and the password, so its buffer is overwritten before it is released.
void VPNCreationController::cleanup() {
    if (file_) {
        installer_->remove(*file_);
        file_.reset();
    }
    if (expectedProfile_) {
        OPENSSL_cleanse(expectedProfile_->data(), expectedProfile_->size());
        expectedProfile_.reset();
    }
}

// Ends the session from whatever phase it is in and goes back to empty editing, with secrets
// overwritten rather than just dropped.
void VPNCreationController::discard() {
    Publication publication(*this);
    // Every later result of a running check, re-read or Keychain read is dropped by this.
    generation_.renew();
    assign(preparing_, false);
    // Reset here because the endCheck of a check still running returns at its token test and would
    // leave the flag set.
    assign(checkingInstallation_, false);
    assign(installationStatus_, std::optional<std::string>());
    clearDraftSecrets();
    // The initial draft has secret fields of its own, which clearing the current draft does not
    // reach.
    initialDraft_.clearSecrets();
    cleanup();
    metadata_.reset();
    assign(createdVPN_, std::optional<VPNRecord>());
    original_.reset();
    source_.reset();
    installedRevision_.reset();
    assign(credentialEdits_, VPNStoredCredentials{});
    assign(sharedSecretAccess_, VPNCredentialState::idle);
    assign(passwordAccess_, VPNCredentialState::idle);
    assign(phase_, VPNCreationPhase::editing);
    setError(std::nullopt);
}

} // namespace tarnvik
