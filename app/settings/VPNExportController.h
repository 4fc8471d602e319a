#pragma once
// One export of the VPN open in the editor, to a configuration profile or the application's own
// exchange file (optionally a template without credentials, optionally password-protected). Secrets
// the editor does not hold are read from the Keychain for the export, one prompt per secret; they
// never enter the published state. The export view couples the switches; any combination is accepted.

#include "app/authoring/VPNCredentials.h"
#include "app/authoring/VPNDefinition.h"
#include "app/settings/VPNSavePanel.h"
#include "app/support/Executor.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnvik {

class VPNExportController : public QObject {
    Q_OBJECT
public:
    // Safe to call from any thread; may block while the system asks the user.
    using CredentialReader = std::function<VPNCredentialResult(const std::optional<std::string>&, VPNCredentialKind)>;
    // VPNKeychain::read of the calling user's keychain.
    static CredentialReader keychainReader();

    VPNExportController(Executor& executor, std::shared_ptr<VPNSavePanel> panel, VPNDefinition definition,
                        std::optional<std::string> note, VPNStoredCredentials credentials = {},
                        VPNCredentialReferences references = {}, CredentialReader credentialReader = keychainReader(),
                        QObject* parent = nullptr);
    ~VPNExportController() override;

    // Published state.
    const VPNDefinition& definition() const { return definition_; }
    bool asTemplate() const { return template_; }
    bool nativeProfile() const { return nativeProfile_; }
    bool encrypted() const { return encrypted_; }
    const std::string& password() const { return password_; }
    const std::string& confirmation() const { return confirmation_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    bool saved() const { return saved_; }

    const VPNStoredCredentials& credentials() const { return credentials_; }
    const VPNCredentialReferences& references() const { return references_; }
    const std::optional<std::string>& note() const { return note_; }

    // Per secret: saved in the Keychain and empty in the draft.
    VPNStoredCredentials unavailableCredentials() const;
    bool missingEditorCredentials() const;

    // What the export view writes through its bindings.
    void setDefinition(VPNDefinition definition);
    void setTemplate(bool value);
    void setNativeProfile(bool value);
    void setEncrypted(bool value);
    void setPassword(std::string value);
    void setConfirmation(std::string value);

    // Starts one export; ignored while busy.
    void save();
    // Ends the export: results of steps still under way are ignored.
    void discard();

    // The name the save panel suggests: "/" and ":" become "-", then the extension.
    static std::string suggestedFileName(const std::string& name, const std::string& extension);

signals:
    void changed();

private:
    struct Preparation;
    using Prepared = std::function<void(std::optional<VPNDefinition>)>;

    void preparedForExport(Prepared done);
    void readNext(const std::shared_ptr<Preparation>& preparation);
    void finish(const std::shared_ptr<Preparation>& preparation);
    bool unchanged(const Preparation& preparation) const;
    void errorExit(const std::shared_ptr<Preparation>& preparation, const std::exception_ptr& error);
    void staleExit(const std::shared_ptr<Preparation>& preparation);
    void presentSavePanel(VPNDefinition prepared);

    Executor& executor_;
    std::shared_ptr<VPNSavePanel> panel_;
    Generation generation_;
    QPointer<QWidget> exportWindow_;

    VPNDefinition definition_;
    bool template_ = true;
    bool nativeProfile_ = false;
    bool encrypted_ = false;
    std::string password_;
    std::string confirmation_;
    bool busy_ = false;
    std::optional<std::string> error_;
    bool saved_ = false;

    const VPNStoredCredentials credentials_;
    const VPNCredentialReferences references_;
    const CredentialReader credentialReader_;
    const std::optional<std::string> note_;
};

} // namespace tarnvik
