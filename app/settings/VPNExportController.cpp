/*
 * Exports one VPN definition in two phases: it first snapshots the options and collects missing
 * secrets, then asks for a destination and writes the encoded file. Control runs from save()
 * through preparedForExport(), readNext() and finish() to presentSavePanel(), with Keychain reads
 * and the file write handed to the executor and answered by callbacks. Late results are dropped by
 * the generation token, which discard() renews, and in the first phase also by comparing the
 * snapshot with the current options. The busy flag admits one export at a time.
 */
#include "app/settings/VPNExportController.h"

#include "app/authoring/VPNExchange.h"
#include "app/settings/TransferText.h"
#include "routing/HelperError.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <utility>

namespace tarnvik {

namespace {

constexpr const char* kProfileExtension = "mobileconfig";

// Unicode equality: canonically equivalent texts are equal.
bool canonicallyEqual(const std::string& a, const std::string& b) {
    // Byte equality settles the common case without ICU. Otherwise both texts are decomposed: "é"
    // typed as U+00E9 or as e plus U+0301 becomes U+0065 U+0301 either way and matches. An ICU
    // failure counts as unequal, so the export is refused.
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString left = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

std::exception_ptr helperError(const char* sentence) { return std::make_exception_ptr(HelperError(sentence)); }

// A definition whose secrets are overwritten when the last holder lets go.
std::shared_ptr<VPNDefinition> held(VPNDefinition definition) {
    return std::shared_ptr<VPNDefinition>(new VPNDefinition(std::move(definition)), [](VPNDefinition* d) {
        d->draft.clearSecrets();
        delete d;
    });
}

} // namespace

struct VPNExportController::Preparation {
    Generation::Token generation = 0;
    // Stays as it was taken, because unchanged() compares it with the controller's definition;
    // secrets from the Keychain go into the working copy instead.
    VPNDefinition definition;
    bool asTemplate = true;
    bool nativeProfile = false;
    bool encrypted = false;
    std::string password;
    std::string confirmation;
    // The copy that receives the secrets read from the Keychain.
    VPNDefinition working;
    VPNStoredCredentials missing;
    std::size_t next = 0;
    Prepared done;

    // Runs when the last callback lets go, so each way out of a preparation overwrites these
    // copies.
    ~Preparation() {
        working.draft.clearSecrets();
        definition.draft.clearSecrets();
        TransferText::wipe(password);
        TransferText::wipe(confirmation);
    }
};

VPNExportController::CredentialReader VPNExportController::keychainReader() {
    return [](const std::optional<std::string>& reference, VPNCredentialKind kind) {
        return VPNKeychain::read(reference, kind);
    };
}

VPNExportController::VPNExportController(Executor& executor, std::shared_ptr<VPNSavePanel> panel,
                                         VPNDefinition definition, std::optional<std::string> note,
                                         VPNStoredCredentials credentials, VPNCredentialReferences references,
                                         CredentialReader credentialReader, QObject* parent)
    : QObject(parent), executor_(executor), panel_(std::move(panel)), definition_(std::move(definition)),
      credentials_(credentials), references_(std::move(references)), credentialReader_(std::move(credentialReader)),
      note_(std::move(note)) {}

VPNExportController::~VPNExportController() {
    definition_.draft.clearSecrets();
    TransferText::wipe(password_);
    TransferText::wipe(confirmation_);
}

VPNStoredCredentials VPNExportController::unavailableCredentials() const {
    return credentials_.unavailable(definition_.draft, {});
}

bool VPNExportController::missingEditorCredentials() const {
    return definition_.draft.sharedSecret.empty() || unavailableCredentials().any();
}

// The setters do not stop a running preparation, but its next check finds the difference and ends
// it without an error message.
void VPNExportController::setDefinition(VPNDefinition definition) {
    definition_ = std::move(definition);
    emit changed();
}

void VPNExportController::setTemplate(bool value) {
    template_ = value;
    emit changed();
}

void VPNExportController::setNativeProfile(bool value) {
    nativeProfile_ = value;
    emit changed();
}

void VPNExportController::setEncrypted(bool value) {
    encrypted_ = value;
    emit changed();
}

void VPNExportController::setPassword(std::string value) {
    // Overwritten first because an assignment may free or reuse the old buffer and leave its
    // characters in memory.
    TransferText::wipe(password_);
    password_ = std::move(value);
    emit changed();
}

void VPNExportController::setConfirmation(std::string value) {
    TransferText::wipe(confirmation_);
    confirmation_ = std::move(value);
    emit changed();
}

std::string VPNExportController::suggestedFileName(const std::string& name, const std::string& extension) {
    std::string out = name;
    for (char& c : out)
        if (c == '/') c = '-';
    for (char& c : out)
        if (c == ':') c = '-';
    return out + "." + extension;
}

// Compares values, so a switch turned on and off again between two checks does not count as an
// edit, while one different character in the password does.
bool VPNExportController::unchanged(const Preparation& p) const {
    // Nothing cancels the preparation; a destroyed controller receives no result at all.
    return generation_.isCurrent(p.generation) && definition_ == p.definition && template_ == p.asTemplate &&
           nativeProfile_ == p.nativeProfile && encrypted_ == p.encrypted && password_ == p.password &&
           confirmation_ == p.confirmation;
}

// The error is shown only while the options are still those it was about. The busy flag falls only
// for the current generation: after discard() a newer export may be running, and its flag must
// stay up. The callback runs in either case, so that save() can forget its window.
void VPNExportController::errorExit(const std::shared_ptr<Preparation>& p, const std::exception_ptr& error) {
    if (unchanged(*p)) error_ = TransferText::failure(error);
    if (generation_.isCurrent(p->generation)) busy_ = false;
    emit changed();
    p->done(std::nullopt);
}

void VPNExportController::staleExit(const std::shared_ptr<Preparation>& p) {
    if (generation_.isCurrent(p->generation)) busy_ = false;
    emit changed();
    p->done(std::nullopt);
}

void VPNExportController::preparedForExport(Prepared done) {
    if (busy_) {
        done(std::nullopt);
        return;
    }
    busy_ = true;
    error_.reset();
    saved_ = false;
    emit changed();

    auto p = std::make_shared<Preparation>();
    p->generation = generation_.token();
    p->definition = definition_;
    p->asTemplate = template_;
    p->nativeProfile = nativeProfile_;
    p->encrypted = encrypted_;
    p->password = password_;
    p->confirmation = confirmation_;
    p->working = definition_;
    p->done = std::move(done);

    try {
        // Prepared as a template even for a full export, so a definition refused here leads to no
        // Keychain prompt. The result is dropped; what counts is whether this throws.
        p->definition.prepared({}, std::nullopt, true);
    } catch (...) {
        errorExit(p, std::current_exception());
        return;
    }
    if (p->encrypted && !p->nativeProfile && (p->password.empty() || !canonicallyEqual(p->password, p->confirmation))) {
        errorExit(p, helperError("Enter and confirm the same file password."));
        return;
    }
    if (!p->asTemplate) p->missing = credentials_.unavailable(p->definition.draft, {});
    readNext(p);
}

void VPNExportController::readNext(const std::shared_ptr<Preparation>& p) {
    // Starts at most one read per call and returns; the callback calls this method again, so
    // prompts come one after another. If only the password is missing, the shared secret is
    // skipped, one read runs, and the following call finds nothing left to read and goes on to
    // finish().
    while (!p->asTemplate && p->next < allVPNCredentialKinds.size()) {
        if (!unchanged(*p)) {
            staleExit(p);
            return;
        }
        const VPNCredentialKind kind = allVPNCredentialKinds[p->next++];
        const bool shared = kind == VPNCredentialKind::sharedSecret;
        if (!(shared ? p->missing.sharedSecret : p->missing.password)) continue;
        const std::optional<std::string> reference = shared ? references_.sharedSecret : references_.password;
        executor_.run(
            this, [reader = credentialReader_, reference, kind] { return reader(reference, kind); },
            [this, p, shared](Outcome<VPNCredentialResult> outcome) {
                // The user may have edited or discarded the export while the system was asking, so
                // this is checked before the secret is used.
                if (!unchanged(*p)) {
                    staleExit(p);
                    return;
                }
                // A read that threw is treated as an unavailable value. So is an empty text, which
                // keeps a blank secret out of a full export.
                VPNCredentialResult result = outcome.ok() ? outcome.value() : VPNCredentialResult::unavailable();
                if (result.kind == VPNCredentialResult::Kind::denied) {
                    errorExit(p, helperError("Access not granted \u2014 enter again"));
                    return;
                }
                if (result.kind != VPNCredentialResult::Kind::value || result.text.empty()) {
                    errorExit(p, helperError("Saved value unavailable \u2014 enter again"));
                    return;
                }
                std::string& field = shared ? p->working.draft.sharedSecret : p->working.draft.password;
                TransferText::wipe(field);
                field = result.text;
                TransferText::wipe(result.text);
                readNext(p);
            });
        return;
    }
    finish(p);
}

void VPNExportController::finish(const std::shared_ptr<Preparation>& p) {
    if (!unchanged(*p)) {
        staleExit(p);
        return;
    }
    try {
        // Runs on the completed copy with the real template choice, so a problem that the earlier
        // template check cannot show surfaces before the user picks a file.
        p->working.prepared({}, std::nullopt, p->asTemplate);
    } catch (...) {
        errorExit(p, std::current_exception());
        return;
    }
    if (generation_.isCurrent(p->generation)) busy_ = false;
    emit changed();
    p->done(p->working);
}

void VPNExportController::save() {
    if (busy_) return;
    // Remembered before the Keychain prompts, since another window may be the key window by the
    // time the save panel opens.
    if (!exportWindow_) exportWindow_ = panel_->keyWindow();
    preparedForExport([this](std::optional<VPNDefinition> prepared) {
        if (!prepared) {
            exportWindow_ = nullptr;
            return;
        }
        presentSavePanel(std::move(*prepared));
    });
}

void VPNExportController::presentSavePanel(VPNDefinition prepared) {
    // From here on the file follows these local copies: later steps check the generation, not the
    // options, so a switch changed while the panel is open does not alter the file.
    const Generation::Token generation = generation_.token();
    const bool asTemplate = template_;
    const bool nativeProfile = nativeProfile_;
    std::shared_ptr<std::string> filePassword =
        encrypted_ && !nativeProfile ? TransferText::sealed(password_) : std::shared_ptr<std::string>();
    std::shared_ptr<VPNDefinition> definition = held(std::move(prepared));
    prepared.draft.clearSecrets();
    const std::string extension = nativeProfile ? kProfileExtension : VPNExchange::fileExtension;
    const VPNSavePanel::Request request{suggestedFileName(definition->draft.name, extension), extension};

    // finish() has already lowered the flag, so it is raised again to cover the panel and the
    // write.
    busy_ = true;
    emit changed();
    QWidget* window = exportWindow_.data();
    QPointer<VPNExportController> self = this;
    panel_->begin(window, request, [self, generation, asTemplate, nativeProfile, filePassword, definition](
                                       std::optional<std::filesystem::path> url) {
        if (!self || !self->generation_.isCurrent(generation)) return;
        if (!url) {
            self->busy_ = false;
            emit self->changed();
            return;
        }
        self->executor_.run(
            self.data(),
            [definition, asTemplate, nativeProfile, filePassword, url = *url] {
                // The bytes may contain credentials, so they are overwritten after a write and
                // also when it throws; the rethrow carries the failure to the outcome below.
                std::string bytes = nativeProfile
                                        ? definition->prepared({}, std::nullopt, asTemplate).data
                                        : VPNExchange::encode(*definition, asTemplate,
                                                              filePassword ? std::optional<std::string>(*filePassword)
                                                                           : std::nullopt);
                try {
                    VPNExchange::write(bytes, url);
                } catch (...) {
                    TransferText::wipe(bytes);
                    throw;
                }
                TransferText::wipe(bytes);
            },
            [controller = self.data(), generation](Outcome<void> outcome) {
                if (!controller->generation_.isCurrent(generation)) return;
                // Success overwrites the typed passwords, so another encrypted export needs them
                // again; a failure keeps them for a retry.
                if (outcome.ok()) {
                    controller->saved_ = true;
                    TransferText::wipe(controller->password_);
                    TransferText::wipe(controller->confirmation_);
                } else {
                    controller->error_ = TransferText::failure(outcome.error());
                }
                if (controller->generation_.isCurrent(generation)) controller->busy_ = false;
                emit controller->changed();
            });
    });
    exportWindow_ = nullptr;
}

void VPNExportController::discard() {
    // With the token renewed, a pending read, panel answer or write result no longer changes this
    // state, so the flag can fall at once. Nothing here stops a write already under way.
    generation_.renew();
    busy_ = false;
    exportWindow_ = nullptr;
    definition_.draft.clearSecrets();
    definition_.profile.reset();
    TransferText::wipe(password_);
    TransferText::wipe(confirmation_);
    emit changed();
}

} // namespace tarnvik
