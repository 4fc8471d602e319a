#pragma once
// One VPN editor session: the draft the form edits, the save that decides whether a new profile is
// needed, re-reads the installed VPN and the missing secrets, stages the profile and hands it to the
// system's installer; then the wait for macOS to list the installed revision and the registration of
// the VPN's split routing through the operations the settings window hands over.
//
// Main thread only. Owned by a shared pointer: everything that runs later (detached reads, the
// installation check, the registration) holds the controller weakly and does nothing once it is
// gone; results that arrive after discard are dropped by the generation token.

#include "app/authoring/VPNCreationDraft.h"
#include "app/authoring/VPNCredentials.h"
#include "app/authoring/VPNDefinition.h"
#include "app/authoring/VPNDefinitionReader.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/client/Inventory.h"
#include "app/support/Executor.h"
#include "routing/Preferences.h"

#include <QCoroTask>
#include <QObject>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

// The system side of installing a generated profile.
class VPNProfileInstalling {
public:
    virtual ~VPNProfileInstalling() = default;
    // Writes the bytes to a private temporary file; throws when it cannot.
    virtual std::filesystem::path stage(const std::string& profile) = 0;
    // Hands the file to the profile installer; true when it was accepted.
    virtual bool openInstaller(const std::filesystem::path& file) = 0;
    virtual void openSettings() = 0;
    // Deletes a staged file and its private directory; reports nothing.
    virtual void remove(const std::filesystem::path& file) = 0;
};

enum class VPNCreationPhase { editing, waitingForMacOS, registering, needsRouting, complete };

class VPNCreationController : public QObject, public std::enable_shared_from_this<VPNCreationController> {
    Q_OBJECT
    Q_PROPERTY(bool updateExisting READ updateExisting NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    Q_PROPERTY(bool checkingInstallation READ checkingInstallation NOTIFY changed)

public:
    // Blocking reads, run on detached threads; they receive values only.
    using ReadSource = std::function<VPNDefinitionSource(const VPNRecord&)>;
    using ReadInventory = std::function<Inventory()>;
    using CredentialReader = std::function<VPNCredentialResult(const std::optional<std::string>&, VPNCredentialKind)>;
    // The registration operations, awaited on the main thread; a CancellationError is the user
    // declining the authorization prompt.
    using Unregister = std::function<QCoro::Task<>(VPNRecord)>;
    using RegisterInstalled = std::function<QCoro::Task<>(VPNRecord, std::optional<VPNSetting>, std::string)>;
    using Register = std::function<QCoro::Task<>(VPNSetting)>;

    // Empty readSource, readInventory and credentialReader stand for VPNDefinitionReader::read with no
    // saved setting, AppBackend::inventory and VPNKeychain::read. ("register" is a keyword of the
    // language, hence registerSetting.)
    static std::shared_ptr<VPNCreationController>
    create(Executor& executor, std::shared_ptr<VPNProfileInstalling> installer, std::optional<VPNDefinition> definition,
           std::optional<VPNRecord> target, std::optional<VPNDefinitionSource> source, ReadSource readSource,
           ReadInventory readInventory, Unregister unregister, CredentialReader credentialReader,
           RegisterInstalled registerInstalled, Register registerSetting);
    ~VPNCreationController() override;

    // Published state.
    const VPNCreationDraft& draft() const { return draft_; }
    // The form's two-way binding.
    void setDraft(VPNCreationDraft draft);
    bool updateExisting() const { return updateExisting_; }
    bool preparing() const { return preparing_; }
    VPNCreationPhase phase() const { return phase_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<VPNRecord>& createdVPN() const { return createdVPN_; }
    const VPNStoredCredentials& credentialEdits() const { return credentialEdits_; }
    VPNCredentialState sharedSecretAccess() const { return sharedSecretAccess_; }
    VPNCredentialState passwordAccess() const { return passwordAccess_; }
    bool checkingInstallation() const { return checkingInstallation_; }
    const std::optional<std::string>& installationStatus() const { return installationStatus_; }

    // Plain state.
    const std::optional<VPNRecord>& target() const { return target_; }
    const std::optional<VPNDefinitionSource>& source() const { return source_; }
    const std::optional<VPNDefinition>& original() const { return original_; }
    const VPNCreationDraft& initialDraft() const { return initialDraft_; }
    const std::optional<VPNCreationMetadata>& metadata() const { return metadata_; }
    const std::optional<std::filesystem::path>& file() const { return file_; }
    const std::optional<std::string>& installedRevision() const { return installedRevision_; }

    bool canUpdate() const;
    VPNStoredCredentials unavailableCredentials() const;

    // Editing.
    void setCreateCopy(bool copy);
    void inputsChanged();
    bool hasUnsavedChanges() const;
    bool nativeSettingsUnchanged() const;
    void editedCredential(bool sharedSecret);
    bool canSaveCredentials() const;
    std::optional<std::string> credentialHint(VPNCredentialKind kind) const;
    // Reads the stored secrets the draft lacks, one after the other; done runs when it has finished
    // (not when the controller is gone).
    void readMissingCredentials(std::function<void()> done = {});
    VPNDefinition definitionForExport() const;
    void save(const std::vector<VPNRecord>& existing, bool helperReady);

    // Installation and registration.
    void observe(const Inventory& inventory);
    void checkInstallation();
    void installationWaitExpired();
    void retryRouting();
    void reopenInstaller();
    void openSettings();
    void discard();

    // The sorted labels of the user-visible settings in which two single-payload VPN profiles differ.
    static std::vector<std::string> profileDifferences(const std::string& a, const std::string& b);
    // Whether the installed revision described by identity is exactly the profile data.
    static bool matchesRevision(const std::string& data, const VPNProfileIdentity& identity);

signals:
    void changed();

private:
    struct Key {
        explicit Key() = default;
    };

public:
    VPNCreationController(Key, Executor& executor, std::shared_ptr<VPNProfileInstalling> installer,
                          std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
                          std::optional<VPNDefinitionSource> source, ReadSource readSource, ReadInventory readInventory,
                          Unregister unregister, CredentialReader credentialReader,
                          RegisterInstalled registerInstalled, Register registerSetting);

private:
    // Announces one change for everything published while the outermost one lives, so that one
    // operation, however many fields it sets, re-renders the views once.
    class Publication {
    public:
        explicit Publication(VPNCreationController& controller) : controller_(controller) { ++controller_.publishing_; }
        ~Publication() {
            if (--controller_.publishing_ == 0 && controller_.dirty_) {
                controller_.dirty_ = false;
                emit controller_.changed();
            }
        }
        Publication(const Publication&) = delete;
        Publication& operator=(const Publication&) = delete;

    private:
        VPNCreationController& controller_;
    };
    template <class T>
    void assign(T& field, T value) {
        if (!(field == value)) {
            field = std::move(value);
            dirty_ = true;
        }
    }
    void setError(std::optional<std::string> error) { assign(error_, std::move(error)); }
    // The text to show for a failure.
    static std::string errorText(const std::exception_ptr& failure);
    void fail(const std::exception_ptr& failure) { setError(errorText(failure)); }
    VPNCredentialState& access(VPNCredentialKind kind);
    VPNCredentialState accessOf(VPNCredentialKind kind) const;
    VPNStoredCredentials missingInDraft() const;
    void clearDraftSecrets();

    void finishSave(std::vector<VPNRecord> existing, bool helperReady, std::optional<std::string> currentProfile,
                    bool credentialsChecked);
    void saveProfile(const std::vector<VPNRecord>& existing, bool helperReady,
                     const std::optional<std::string>& currentProfile, bool credentialsChecked);
    void readCredential(std::size_t index, Generation::Token token, CredentialReader reader,
                        VPNDefinitionSource source, std::function<void()> done);
    void credentialTask(std::vector<VPNRecord> existing, bool helperReady, std::optional<std::string> currentProfile,
                        Generation::Token token);

    void startInstallationCheck(std::optional<Inventory> inventory);
    void checkInventory(Generation::Token token, const Inventory& inventory);
    void checkFailed(Generation::Token token, const std::exception_ptr& failure);
    void endCheck(Generation::Token token);
    void installed(const VPNRecord& record, std::optional<std::string> revision);
    void saveRouting(const VPNRecord& record);
    void routingEnded(const std::exception_ptr& failure);
    // Awaits one registration operation; holds the controller weakly and skips the generation test.
    static QCoro::Task<> routingTask(std::weak_ptr<VPNCreationController> controller,
                                     std::function<QCoro::Task<>()> operation);
    void cleanup();

    Executor& executor_;

    VPNCreationDraft draft_;
    bool updateExisting_ = false;
    bool preparing_ = false;
    VPNCreationPhase phase_ = VPNCreationPhase::editing;
    std::optional<std::string> error_;
    std::optional<VPNRecord> createdVPN_;
    VPNStoredCredentials credentialEdits_;
    VPNCredentialState sharedSecretAccess_ = VPNCredentialState::idle;
    VPNCredentialState passwordAccess_ = VPNCredentialState::idle;
    CredentialReader credentialReader_;
    bool checkingInstallation_ = false;
    std::optional<std::string> installationStatus_;
    std::shared_ptr<VPNProfileInstalling> installer_;
    Register registerSetting_;
    Unregister unregister_;
    RegisterInstalled registerInstalled_;
    std::optional<std::string> installedRevision_;
    std::optional<VPNCreationMetadata> metadata_;
    std::optional<std::filesystem::path> file_;
    std::optional<VPNRecord> target_;
    std::optional<VPNDefinitionSource> source_;
    std::optional<VPNDefinition> original_;
    VPNCreationDraft initialDraft_;
    bool initialUpdateExisting_ = false;
    ReadSource readSource_;
    std::optional<std::string> expectedProfile_;
    ReadInventory readInventory_;
    Generation generation_;
    // Whether the helper accepted configuration requests when the save started; an in-place update
    // without routing then registers nothing when it did not.
    bool helperReady_ = false;

    int publishing_ = 0;
    bool dirty_ = false;
};

} // namespace tarnvik
