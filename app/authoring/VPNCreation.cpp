/*
 * Drives one editing session for a VPN profile, from the draft to the moment the macOS installer
 * opens. save reads an installed VPN again, refuses when it changed, and goes on through
 * finishSave to saveProfile, which either keeps the installed profile or stages a new one. If
 * stored secrets are missing from the draft, credentialTask reads them and saveProfile runs a
 * second time. These steps share phase_, preparing_ and the generation token; asynchronous
 * completions hold the controller weakly and drop their result when the token is out of date.
 */
#include "app/authoring/VPNCreation.h"

#include "app/client/AppBackend.h"
#include "app/client/L10n.h"
#include "routing/HelperError.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tarnvik {

namespace {

constexpr const char* changedWhileEditing = "The VPN profile changed while editing. Reopen it before saving.";
constexpr const char* helperNeeded = "Install or update the helper before saving subnet settings.";

// Returns a reference into the draft, so writing through it changes the session; readCredential
// does this with both draft_ and initialDraft_.
std::string& field(VPNCreationDraft& draft, VPNCredentialKind kind) {
    return kind == VPNCredentialKind::sharedSecret ? draft.sharedSecret : draft.password;
}

bool flag(const VPNStoredCredentials& credentials, VPNCredentialKind kind) {
    return kind == VPNCredentialKind::sharedSecret ? credentials.sharedSecret : credentials.password;
}

const std::optional<std::string>& reference(const VPNCredentialReferences& references, VPNCredentialKind kind) {
    return kind == VPNCredentialKind::sharedSecret ? references.sharedSecret : references.password;
}

// Takes out the VPN being updated, so that prepare does not meet its old record among the others.
std::vector<VPNRecord> without(const std::vector<VPNRecord>& records, const std::string& id) {
    std::vector<VPNRecord> out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [&](const VPNRecord& record) { return record.id != id; });
    return out;
}

// The installed VPN is still the one the editor was opened for.
bool sameInstalledVPN(const VPNDefinitionSource& fresh, const VPNDefinitionSource& kept) {
    return fresh.canUpdate && fresh.identity == kept.identity && fresh.definition.profile == kept.definition.profile;
}

void requireHelper(bool helperReady, bool needed) {
    if (needed && !helperReady) throw HelperError(helperNeeded);
}

} // namespace

std::shared_ptr<VPNCreationController>
VPNCreationController::create(Executor& executor, std::shared_ptr<VPNProfileInstalling> installer,
                              std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
                              std::optional<VPNDefinitionSource> source, ReadSource readSource,
                              ReadInventory readInventory, Unregister unregister, CredentialReader credentialReader,
                              RegisterInstalled registerInstalled, Register registerSetting) {
    // The asynchronous steps call weak_from_this, which needs a shared_ptr as owner, so the object
    // is built by make_shared and not on the stack.
    return std::make_shared<VPNCreationController>(
        Key{}, executor, std::move(installer), std::move(definition), std::move(target), std::move(source),
        std::move(readSource), std::move(readInventory), std::move(unregister), std::move(credentialReader),
        std::move(registerInstalled), std::move(registerSetting));
}

VPNCreationController::VPNCreationController(Key, Executor& executor, std::shared_ptr<VPNProfileInstalling> installer,
                                             std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
                                             std::optional<VPNDefinitionSource> source, ReadSource readSource,
                                             ReadInventory readInventory, Unregister unregister,
                                             CredentialReader credentialReader, RegisterInstalled registerInstalled,
                                             Register registerSetting)
    : executor_(executor),
      credentialReader_(credentialReader ? std::move(credentialReader)
                                         : CredentialReader([](const std::optional<std::string>& reference,
                                                               VPNCredentialKind kind) {
                                               // Without injected functions the Keychain, the
                                               // definition reader and the backend are used;
                                               // unregister and the two register functions have no
                                               // such fallback here.
                                               return VPNKeychain::read(reference, kind);
                                           })),
      installer_(std::move(installer)),
      registerSetting_(std::move(registerSetting)),
      unregister_(std::move(unregister)),
      registerInstalled_(std::move(registerInstalled)),
      target_(std::move(target)),
      source_(std::move(source)),
      original_(std::move(definition)),
      readSource_(readSource ? std::move(readSource) : ReadSource([](const VPNRecord& record) {
          return VPNDefinitionReader::read(record, std::nullopt);
      })),
      readInventory_(readInventory ? std::move(readInventory) : ReadInventory([] { return AppBackend::inventory(); })) {
    if (original_) draft_ = original_->draft;
    // Reads the members, since the parameters of the same kind have been moved from by now.
    updateExisting_ = target_ && source_ && source_->canUpdate;
    // An installed VPN that cannot be updated in place is saved as a copy.
    if (target_ && !updateExisting_) draft_.name = L10n::format("%@ (copy)", {draft_.name});
    // Taken after the renaming, so a copy opened under its new name does not count as changed.
    initialDraft_ = draft_;
    initialUpdateExisting_ = updateExisting_;
}

VPNCreationController::~VPNCreationController() {
    draft_.clearSecrets();
    initialDraft_.clearSecrets();
    // Unlike a plain memset, OPENSSL_cleanse is not optimised away right before the memory is
    // freed. The buffer matters because the profile was built while the draft held its secrets.
    if (expectedProfile_) OPENSSL_cleanse(expectedProfile_->data(), expectedProfile_->size());
}

void VPNCreationController::setDraft(VPNCreationDraft draft) {
    Publication publication(*this);
    if (draft == draft_) return;
    // The old secrets are wiped before the assignment, which would merely release or reuse their
    // memory. An equal draft has returned earlier and marks nothing as changed.
    draft_.clearSecrets();
    draft_ = std::move(draft);
    dirty_ = true;
}

std::string VPNCreationController::errorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return L10n::error(e);
    } catch (...) {
        return L10n::error(HelperError("The operation did not complete."));
    }
}

VPNCredentialState& VPNCreationController::access(VPNCredentialKind kind) {
    return kind == VPNCredentialKind::sharedSecret ? sharedSecretAccess_ : passwordAccess_;
}

VPNCredentialState VPNCreationController::accessOf(VPNCredentialKind kind) const {
    return kind == VPNCredentialKind::sharedSecret ? sharedSecretAccess_ : passwordAccess_;
}

VPNStoredCredentials VPNCreationController::missingInDraft() const {
    // Without a source nothing is stored in macOS, so a new VPN reports no missing secret.
    return source_ ? source_->credentials.unavailable(draft_, credentialEdits_) : VPNStoredCredentials{};
}

void VPNCreationController::clearDraftSecrets() {
    if (draft_.sharedSecret.empty() && draft_.password.empty()) return;
    draft_.clearSecrets();
    dirty_ = true;
}

bool VPNCreationController::canUpdate() const { return target_ && source_ && source_->canUpdate; }

VPNStoredCredentials VPNCreationController::unavailableCredentials() const { return missingInDraft(); }

void VPNCreationController::setCreateCopy(bool copy) {
    if (!canUpdate()) return;
    Publication publication(*this);
    // Built from the target's name, not the draft's, so the switch can be undone: "Office" becomes
    // "Office (copy)" and goes back, while a typed "Office 2" stays in both directions.
    const std::string copyName = L10n::format("%@ (copy)", {target_->name});
    // Only a name the user left alone follows the switch.
    if (copy && draft_.name == target_->name) {
        draft_.name = copyName;
        dirty_ = true;
    } else if (!copy && draft_.name == copyName) {
        draft_.name = target_->name;
        dirty_ = true;
    }
    assign(updateExisting_, !copy);
    if (phase_ == VPNCreationPhase::editing) setError(std::nullopt);
}

void VPNCreationController::inputsChanged() {
    if (phase_ != VPNCreationPhase::editing) return;
    Publication publication(*this);
    setError(std::nullopt);
}

bool VPNCreationController::hasUnsavedChanges() const {
    // Once editing is over the draft's secrets may have been wiped, and that alone could make it
    // differ from initialDraft_.
    if (phase_ != VPNCreationPhase::editing) return false;
    if (!(draft_ == initialDraft_) || updateExisting_ != initialUpdateExisting_) return true;
    if (!source_) return false;
    // Clearing a stored secret the draft never held changes no field; only the edit flag shows it.
    const VPNStoredCredentials missing = source_->credentials.unavailable(initialDraft_, {});
    return (missing.sharedSecret && credentialEdits_.sharedSecret) || (missing.password && credentialEdits_.password);
}

bool VPNCreationController::nativeSettingsUnchanged() const {
    if (!source_) return false;
    const std::optional<std::string> originalProfile = original_ ? original_->profile : std::nullopt;
    // The draft must stem from the very profile that is installed; otherwise comparing it field by
    // field with the installed draft proves nothing.
    if (originalProfile != source_->definition.profile) return false;
    if (original_ && original_->needsDNSProfileUpdate()) return false;
    // The subnet and the split flag belong to the helper, not to the profile.
    const VPNCreationDraft& installed = source_->definition.draft;
    VPNCreationDraft compared = draft_;
    compared.subnet = installed.subnet;
    compared.splitEnabled = installed.splitEnabled;
    // A secret read from the Keychain may sit in draft_ but not in the installed draft; taking
    // over the installed value keeps it from counting as a change. An edited secret counts in any
    // case, through the return below.
    if (!credentialEdits_.sharedSecret) compared.sharedSecret = installed.sharedSecret;
    if (!credentialEdits_.password) compared.password = installed.password;
    const bool same = compared == installed;
    // compared is a full copy with secrets, so it is wiped before it goes out of scope; the result
    // has to be taken first.
    compared.clearSecrets();
    return same && !credentialEdits_.any();
}

void VPNCreationController::editedCredential(bool sharedSecret) {
    Publication publication(*this);
    const VPNCredentialKind kind = sharedSecret ? VPNCredentialKind::sharedSecret : VPNCredentialKind::password;
    VPNStoredCredentials edits = credentialEdits_;
    (sharedSecret ? edits.sharedSecret : edits.password) = true;
    assign(credentialEdits_, edits);
    // Typing ends a refusal: with the state back at idle, canSaveCredentials no longer sees denied
    // or unavailable for this secret.
    assign(access(kind), VPNCredentialState::idle);
    if (phase_ == VPNCreationPhase::editing) setError(std::nullopt);
}

std::optional<std::string> VPNCreationController::credentialHint(VPNCredentialKind kind) const {
    switch (accessOf(kind)) {
    case VPNCredentialState::idle:
        // Idle alone shows nothing; the hint appears only when the source has a secret that the
        // draft lacks.
        if (flag(missingInDraft(), kind)) return L10n::text("Saved in macOS");
        return std::nullopt;
    case VPNCredentialState::loading:
        return L10n::text("Loading from Keychain…");
    case VPNCredentialState::available:
        return std::nullopt;
    case VPNCredentialState::denied:
        return L10n::text("Access not granted — enter again");
    case VPNCredentialState::unavailable:
        return L10n::text("Saved value unavailable — enter again");
    }
    return std::nullopt;
}

bool VPNCreationController::canSaveCredentials() const {
    // Keeping the installed profile needs no secret.
    if (updateExisting_ && nativeSettingsUnchanged()) return true;
    const VPNStoredCredentials missing = missingInDraft();
    const auto refused = [](VPNCredentialState state) {
        return state == VPNCredentialState::denied || state == VPNCredentialState::unavailable;
    };
    // A refusal blocks saving only while that secret is still missing. Idle and loading do not
    // block, because saveProfile has the missing secrets read itself.
    if (missing.sharedSecret && refused(sharedSecretAccess_)) return false;
    if (missing.password && refused(passwordAccess_)) return false;
    if (draft_.sharedSecret.empty() && !missing.sharedSecret) return false;
    // The password is optional unless the VPN connects on demand; a stored one that is still to be
    // read counts as present.
    if (draft_.onDemand) return !draft_.password.empty() || missing.password;
    return true;
}

void VPNCreationController::readMissingCredentials(std::function<void()> done) {
    if (!source_) {
        if (done) done();
        return;
    }
    // Reader and source are passed by value, so the whole chain works on the same data even if
    // source_ is refreshed meanwhile.
    readCredential(0, generation_.token(), credentialReader_, *source_, std::move(done));
}

// Reads one secret at a time. The loop skips kinds that need no read, starts the first read it
// finds and returns; the completion calls the method again with index + 1. When no kind is left,
// or the session has moved on, the loop ends and done runs, unless the controller is gone by then.
void VPNCreationController::readCredential(std::size_t index, Generation::Token token, CredentialReader reader,
                                           VPNDefinitionSource source, std::function<void()> done) {
    for (; index < allVPNCredentialKinds.size(); ++index) {
        if (!generation_.isCurrent(token) || phase_ != VPNCreationPhase::editing) break;
        const VPNCredentialKind kind = allVPNCredentialKinds[index];
        if (!flag(source.credentials, kind) || flag(credentialEdits_, kind) || !field(draft_, kind).empty()) continue;
        {
            Publication publication(*this);
            assign(access(kind), VPNCredentialState::loading);
        }
        // The work captures copies and the completion a weak pointer, so neither closure keeps a
        // closed session alive.
        executor_.run(
            this, [reader, ref = reference(source.credentialReferences, kind), kind] { return reader(ref, kind); },
            [weak = weak_from_this(), index, token, reader, source, done, kind](Outcome<VPNCredentialResult> outcome) {
                const std::shared_ptr<VPNCreationController> self = weak.lock();
                if (!self) return;
                // done still runs for an outdated read, so its caller hears of the end;
                // credentialTask's callback tests token and phase itself.
                if (!self->generation_.isCurrent(token) || self->phase_ != VPNCreationPhase::editing) {
                    if (done) done();
                    return;
                }
                {
                    Publication publication(*self);
                    std::string& typed = field(self->draft_, kind);
                    if (flag(self->credentialEdits_, kind) || !typed.empty()) {
                        // The user's own input wins over a late read.
                        self->assign(self->access(kind), VPNCredentialState::idle);
                    } else if (!outcome.ok()) {
                        self->assign(self->access(kind), VPNCredentialState::unavailable);
                    } else {
                        const VPNCredentialResult& result = outcome.value();
                        switch (result.kind) {
                        case VPNCredentialResult::Kind::value:
                            // Also the baseline: a secret read from the Keychain is no unsaved change.
                            typed = result.text;
                            field(self->initialDraft_, kind) = result.text;
                            self->dirty_ = true;
                            self->assign(self->access(kind), VPNCredentialState::available);
                            break;
                        case VPNCredentialResult::Kind::denied:
                            self->assign(self->access(kind), VPNCredentialState::denied);
                            break;
                        case VPNCredentialResult::Kind::unavailable:
                            self->assign(self->access(kind), VPNCredentialState::unavailable);
                            break;
                        }
                    }
                }
                // The next kind is tried after a denied or failed read too; one refusal does not
                // stop the other secret.
                self->readCredential(index + 1, token, reader, source, done);
            });
        return;
    }
    if (done) done();
}

VPNDefinition VPNCreationController::definitionForExport() const {
    // The original is copied for what it carries beside the draft, such as its profile; the draft
    // inside is then replaced by the edited one, secrets included.
    VPNDefinition definition = original_ ? *original_ : VPNDefinition{draft_, std::nullopt, true};
    definition.draft = draft_;
    return definition;
}

void VPNCreationController::save(const std::vector<VPNRecord>& existing, bool helperReady) {
    // One save at a time: preparing_ stays set across the asynchronous reads, so a second call
    // meanwhile does nothing.
    if (phase_ != VPNCreationPhase::editing || preparing_) return;
    Publication publication(*this);
    helperReady_ = helperReady;
    setError(std::nullopt);
    if (!(updateExisting_ && target_ && source_)) {
        // A new VPN or a copy has nothing installed to compare with, so no current profile goes
        // along.
        finishSave(existing, helperReady, std::nullopt, false);
        return;
    }
    // The installed VPN is read again, so that a change behind the editor's back is not overwritten.
    assign(preparing_, true);
    const Generation::Token token = generation_.token();
    executor_.run(this, [read = readSource_, target = *target_] { return read(target); },
                  [weak = weak_from_this(), token, existing, helperReady](Outcome<VPNDefinitionSource> outcome) {
                      const std::shared_ptr<VPNCreationController> self = weak.lock();
                      if (!self || !self->generation_.isCurrent(token)) return;
                      Publication publication(*self);
                      self->assign(self->preparing_, false);
                      if (!outcome.ok()) {
                          self->fail(outcome.error());
                          return;
                      }
                      const VPNDefinitionSource& fresh = outcome.value();
                      if (!self->source_ || !self->target_) return;
                      if (!sameInstalledVPN(fresh, *self->source_)) {
                          self->setError(L10n::error(HelperError(changedWhileEditing)));
                          return;
                      }
                      // sameInstalledVPN does not compare these, so the fresh ones are taken over
                      // before secrets are read through them.
                      self->source_->credentials = fresh.credentials;
                      self->source_->credentialReferences = fresh.credentialReferences;
                      self->finishSave(existing, helperReady, fresh.definition.profile, false);
                  });
}

void VPNCreationController::finishSave(std::vector<VPNRecord> existing, bool helperReady,
                                       std::optional<std::string> currentProfile, bool credentialsChecked) {
    Publication publication(*this);
    try {
        saveProfile(existing, helperReady, currentProfile, credentialsChecked);
    } catch (...) {
        // The session stays in editing with its draft, secrets included.
        fail(std::current_exception());
    }
}

void VPNCreationController::saveProfile(const std::vector<VPNRecord>& existing, bool helperReady,
                                        const std::optional<std::string>& currentProfile, bool credentialsChecked) {
    // Only the routing settings changed: the installed profile stays and nothing is staged.
    if (updateExisting_ && target_ && source_ && source_->identity && currentProfile && nativeSettingsUnchanged()) {
        const PreparedVPNProfile prepared = draft_.prepare(without(existing, target_->id), false, false);
        // The helper is needed to set a subnet, and also when the installed definition had
        // routing, even if the draft has given it up.
        requireHelper(helperReady, prepared.metadata.subnet || source_->definition.includesRouting);
        VPNCreationMetadata metadata = prepared.metadata;
        metadata.profileIdentifier = source_->identity->profileIdentifier;
        metadata.payloadUUID = source_->identity->payloadUUID;
        metadata_ = std::move(metadata);
        clearDraftSecrets();
        installed(*target_, std::nullopt);
        return;
    }

    const bool replacing = updateExisting_ && target_;
    const std::vector<VPNRecord> others = replacing ? without(existing, target_->id) : existing;
    // The result is dropped. The call stands before the Keychain reads, so if it throws on the
    // first pass, finishSave ends the save before any secret is requested here.
    draft_.prepare(others, false, !original_ || !original_->profile);

    // First pass only: the posted task has the missing secrets read and comes back through
    // finishSave with credentialsChecked true, so a refused secret cannot start the same read over
    // and over. preparing_ holds off another save until then.
    if (!credentialsChecked && missingInDraft().any()) {
        assign(preparing_, true);
        const Generation::Token token = generation_.token();
        executor_.post(this, [weak = weak_from_this(), existing, helperReady, currentProfile, token] {
            if (const std::shared_ptr<VPNCreationController> self = weak.lock())
                self->credentialTask(existing, helperReady, currentProfile, token);
        });
        return;
    }
    // The secret fields' hints tell the user; Save stays disabled.
    if (missingInDraft().any()) return;
    if (draft_.sharedSecret.empty()) throw HelperError("Enter a Shared Secret before saving.");

    VPNDefinition definition = definitionForExport();
    // Only an update hands on the installed identity; a new VPN or a copy passes none.
    const std::optional<VPNProfileIdentity> identity =
        updateExisting_ && source_ ? source_->identity : std::optional<VPNProfileIdentity>();
    PreparedVPNProfile prepared = definition.prepared(others, identity, false);
    // definition holds its own copy of the secrets, so it is wiped as well; prepared.data is still
    // needed below.
    definition.draft.clearSecrets();
    requireHelper(helperReady,
                  prepared.metadata.subnet || (updateExisting_ && source_ && source_->definition.includesRouting));

    // A draft that failed the quick comparison above can still prepare to a profile without
    // differences. Then macOS has nothing to install, and the session finishes on the installed
    // VPN with the new metadata.
    if (updateExisting_ && currentProfile && target_ && profileDifferences(prepared.data, *currentProfile).empty()) {
        metadata_ = prepared.metadata;
        OPENSSL_cleanse(prepared.data.data(), prepared.data.size());
        clearDraftSecrets();
        installed(*target_, std::nullopt);
        return;
    }

    const std::filesystem::path url = installer_->stage(prepared.data);
    if (!installer_->openInstaller(url)) {
        // The staged file is removed before the throw, since file_ is not set yet and the session
        // would not know its path.
        installer_->remove(url);
        throw HelperError("macOS could not open the VPN profile installer.");
    }
    // Stored only once the installer has opened, so a throw above leaves neither metadata nor file
    // path from this attempt in the session.
    metadata_ = prepared.metadata;
    file_ = url;
    expectedProfile_ = std::move(prepared.data);
    clearDraftSecrets();
    // Leaving editing shuts out further saves and stops pending credential reads from writing to
    // the draft.
    assign(phase_, VPNCreationPhase::waitingForMacOS);
}

void VPNCreationController::credentialTask(std::vector<VPNRecord> existing, bool helperReady,
                                           std::optional<std::string> currentProfile, Generation::Token token) {
    readMissingCredentials([weak = weak_from_this(), existing, helperReady, currentProfile, token] {
        const std::shared_ptr<VPNCreationController> self = weak.lock();
        if (!self || !self->generation_.isCurrent(token) || self->phase_ != VPNCreationPhase::editing) return;
        if (!(self->updateExisting_ && self->target_ && self->source_)) {
            Publication publication(*self);
            self->assign(self->preparing_, false);
            self->finishSave(existing, helperReady, currentProfile, true);
            return;
        }
        // Reading the Keychain can wait for the user's consent, so the installed VPN is read and
        // compared once more before the save goes on.
        self->executor_.run(
            self.get(), [read = self->readSource_, target = *self->target_] { return read(target); },
            [weak, existing, helperReady, currentProfile, token](Outcome<VPNDefinitionSource> outcome) {
                const std::shared_ptr<VPNCreationController> self = weak.lock();
                if (!self || !self->generation_.isCurrent(token) || self->phase_ != VPNCreationPhase::editing)
                    return;
                Publication publication(*self);
                self->assign(self->preparing_, false);
                if (!outcome.ok()) {
                    self->fail(outcome.error());
                    return;
                }
                if (!self->source_ || !sameInstalledVPN(outcome.value(), *self->source_)) {
                    self->setError(L10n::error(HelperError(changedWhileEditing)));
                    return;
                }
                // A currentProfile that save filled in still holds: the installed profile has just
                // been found equal to the one kept in source_, against which save had compared it.
                self->finishSave(existing, helperReady, currentProfile, true);
            });
    });
}

} // namespace tarnvik
