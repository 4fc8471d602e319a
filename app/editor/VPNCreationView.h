#pragma once
// The editor page of one VPN: the form while editing, then the installation in macOS and the
// registration of its split-routing setting. A view over the creation controller and the
// application model; it keeps only the disclosure, domain-validity, probe-check and focus state.

#include "app/authoring/VPNCreation.h"
#include "app/editor/InstallationProgress.h"
#include "app/editor/VPNEditorRules.h"
#include "app/editor/WLANExclusions.h"
#include "app/shell/PlainText.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace tarnvik {

class AppModel;
class DomainList;
class GroupNameField;
class SavedCredentialField;

class VPNCreationView : public QWidget {
    Q_OBJECT
public:
    VPNCreationView(std::shared_ptr<VPNCreationController> creation, AppModel& model, std::function<void()> exportVPN,
                    WLANExclusionList::PickerFactory makePicker, QWidget* parent = nullptr,
                    std::unique_ptr<InstallationSleeper> sleeper = uptimeSleeper());
    ~VPNCreationView() override;

    // Brings the application to the front; the window's activation unless a test gives its own.
    std::function<void()> activate;

    QPushButton* saveButton() const { return save_; }
    QPushButton* exportButton() const { return export_; }
    QCheckBox* createCopy() const { return createCopy_; }
    QCheckBox* disconnectOnSleep() const { return disconnectOnSleep_; }
    QCheckBox* onDemand() const { return onDemand_; }
    QToolButton* exclusionsHeader() const { return exclusionsHeader_; }
    QLineEdit* username() const { return username_; }
    GroupNameField* groupName() const { return group_; }
    SavedCredentialField* password() const { return password_; }
    SavedCredentialField* sharedSecret() const { return sharedSecret_; }
    QLineEdit* probeURL() const { return probeURL_; }
    QLabel* probeError() const { return probeError_; }
    QLabel* errorLine() const { return error_; }
    QLabel* copyNote() const { return copyNote_; }
    QLabel* onDemandHint() const { return onDemandHint_; }
    // The labels that show texts from outside: the source's note, the installation status, the
    // created VPN's name and the result's note.
    QLabel* note() const { return note_; }
    QLabel* installationStatus() const { return status_; }
    ElidedLabel* createdName() const { return vpnName_; }
    QLabel* resultNote() const { return resultNote_; }
    QWidget* exclusionsContent() const { return exclusionsContent_; }
    bool exclusionsExpanded() const { return exclusionsExpanded_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Return presses "Save", as in a dialog: the window holding the page is not one.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildForm(QWidget* form, WLANExclusionList::PickerFactory makePicker);
    void buildInstallation(QWidget* panel);
    void edit(const std::function<void(VPNCreationDraft&)>& change);
    QLineEdit* textRow(QWidget* section, const char* label, std::string VPNCreationDraft::*field,
                       const char* placeholder = nullptr, const char* hint = nullptr, const char* help = nullptr);
    void setExclusionsExpanded(bool expanded);
    void render();
    void modelChanged();

    std::shared_ptr<VPNCreationController> creation_;
    AppModel& model_;
    std::function<void()> exportVPN_;
    bool exclusionsExpanded_ = false;
    bool invalidDomainEntry_ = false;
    ProbeURLCheck probeCheck_;
    DraftChanges draftChanges_;
    std::optional<VPNCreationPhase> shownPhase_;
    std::unique_ptr<InstallationWait> wait_;
    std::vector<std::function<void()>> refreshers_; // write the draft's values into the controls

    QLabel* note_ = nullptr;
    QLabel* copyNote_ = nullptr;
    QLabel* dnsNote_ = nullptr;
    QCheckBox* createCopy_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* installation_ = nullptr;
    DomainList* domains_ = nullptr;
    WLANExclusionList* exclusions_ = nullptr;
    QLineEdit* username_ = nullptr;
    SavedCredentialField* password_ = nullptr;
    SavedCredentialField* sharedSecret_ = nullptr;
    GroupNameField* group_ = nullptr;
    QCheckBox* split_ = nullptr;
    QCheckBox* disconnectOnSleep_ = nullptr;
    QCheckBox* onDemand_ = nullptr;
    QLabel* onDemandHint_ = nullptr;
    QToolButton* exclusionsHeader_ = nullptr;
    QWidget* exclusionsContent_ = nullptr;
    QCheckBox* targetDNS_ = nullptr;
    QLineEdit* probeURL_ = nullptr;
    QLabel* probeError_ = nullptr;
    QLabel* error_ = nullptr;
    // The installation panel.
    QWidget* waiting_ = nullptr;
    QLabel* instruction_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* registering_ = nullptr;
    QLabel* registeringText_ = nullptr;
    QWidget* result_ = nullptr;
    QLabel* resultTitle_ = nullptr;
    ElidedLabel* vpnName_ = nullptr;
    QLabel* resultNote_ = nullptr;
    // The button bar.
    QPushButton* export_ = nullptr;
    QWidget* preparing_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* reopen_ = nullptr;
    QWidget* checking_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* retry_ = nullptr;
};

} // namespace tarnvik
