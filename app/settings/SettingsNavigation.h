#pragma once
// The state of the settings window: which page it shows (the list, the editor, an import, or a
// progress indicator while an installed VPN is read), whether the export sheet is open, and the
// window's one error line. It owns the controllers that do the work, guards every departure from an
// editor with unsaved changes by one confirmation sheet, refuses to move while a setting is being
// registered or an export runs, answers whether the application may quit, and vetoes the window's
// close.
//
// Main thread only. The one detached step is the read of an installed VPN, whose late outcome is
// dropped by the generation token.

#include "app/authoring/VPNCreation.h"
#include "app/model/AppModel.h"
#include "app/settings/SettingsDialogs.h"
#include "app/settings/VPNExportController.h"
#include "app/settings/VPNImportController.h"
#include "app/support/Executor.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnvik {

class SettingsNavigation final : public QObject {
    Q_OBJECT

public:
    using ReadSource = std::function<VPNDefinitionSource(const VPNRecord&, const std::optional<VPNSetting>&)>;
    using InstallerFactory = std::function<std::shared_ptr<VPNProfileInstalling>()>;

    struct Environment {
        std::shared_ptr<Executor> executor;
        // Empty: VPNDefinitionReader::read with the record and its saved setting.
        ReadSource readSource;
        // Makes the profile installer of each new editor; empty: a SystemVPNProfileInstaller.
        InstallerFactory installer;
        std::shared_ptr<SettingsDialogs> dialogs;
        // What the editors and exports use; empty ones are their standard readers and panel.
        VPNCreationController::ReadSource editorReadSource;
        VPNCreationController::ReadInventory readInventory;
        VPNCreationController::CredentialReader credentialReader;
        std::function<std::shared_ptr<VPNSavePanel>()> savePanel;
    };

    SettingsNavigation(AppModel& model, Environment environment, QObject* parent = nullptr);
    ~SettingsNavigation() override;

    // Published state.
    VPNCreationController* creation() const { return creation_.get(); }
    // The editor's page shares its controller.
    const std::shared_ptr<VPNCreationController>& creationController() const { return creation_; }
    Executor& executor() const { return *environment_.executor; }
    VPNImportController* importer() const { return importer_.get(); }
    VPNExportController* exporter() const { return exporter_.get(); }
    bool loading() const { return loading_; }
    bool openingEditor() const { return openingEditor_; }
    const std::optional<std::string>& error() const { return error_; }
    bool confirmingDiscard() const { return confirmingDiscard_; }
    // Renewed by every discard that passes its guards.
    Generation::Token generation() const { return generation_.token(); }

    bool isAtList() const { return !creation_ && !importer_ && !loading_; }
    // Localised.
    std::string title() const;

    // The settings window; the navigation vetoes its close and discards when it has closed.
    QWidget* window() const { return window_; }
    void setWindow(QWidget* window);

    // What the shell uses.
    void openImport(const std::filesystem::path& url);
    void discardCurrent();
    QCoro::Task<bool> mayQuit();
    // The window's close: false keeps it open. windowWillClose follows a close that happened.
    bool windowShouldClose(QWidget* sender);
    void windowWillClose();

    // The root view's actions; a refused one does nothing.
    void add();
    void edit(const VPNRecord& record);
    void chooseImport();
    void continueImport(const VPNDefinition& definition);
    void exportCurrent();
    void closeExport();
    void back();

signals:
    // Any published change, including each change of the open editor.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool blocked() const;
    bool unsavedEditor() const { return creation_ && creation_->hasUnsavedChanges(); }
    void makeEditor(std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
                    std::optional<VPNDefinitionSource> source);
    // Runs action now, after "Discard Changes", or not at all.
    void leaveCurrent(std::function<void()> action);
    // Asks for the discard confirmation on the window; answered is called with the return code.
    void confirm(std::function<void(int)> answered);
    // discardCurrent's work; false when its guards refused.
    bool discardNow();
    void startImport(const std::filesystem::path& url);
    void setError(std::optional<std::string> error);
    void announce() { emit changed(); }

    std::shared_ptr<VPNCreationController> creation_;
    std::shared_ptr<VPNImportController> importer_;
    std::shared_ptr<VPNExportController> exporter_;
    bool loading_ = false;
    bool openingEditor_ = false;
    std::optional<std::string> error_;
    QPointer<QWidget> window_;
    AppModel& model_;
    Environment environment_;
    QMetaObject::Connection childObservation_;
    Generation generation_;
    bool confirmingDiscard_ = false;
};

} // namespace tarnvik
