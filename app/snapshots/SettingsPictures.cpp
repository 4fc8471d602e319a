// Pictures of the settings window over fixture models: empty, with VPNs, with the helper missing
// and outdated, and with the discard confirmation over an editor.
#include "app/client/L10n.h"
#include "app/fixtures/FixtureModel.h"
#include "app/settings/SettingsNavigation.h"
#include "app/settings/SettingsRootView.h"
#include "app/shell/AppSettings.h"
#include "app/shell/Dock.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/UserDefaults.h"
#include "platform/Workspace.h"
#include "app/snapshots/Snapshots.h"
#include "platform/LoginItem.h"

#include <QFrame>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace tarnvik::snapshots {
namespace {

// The pictures stage nothing.
class NoInstaller final : public VPNProfileInstalling {
public:
    std::filesystem::path stage(const std::string&) override { return {}; }
    bool openInstaller(const std::filesystem::path&) override { return false; }
    void openSettings() override {}
    void remove(const std::filesystem::path&) override {}
};

// Dialogs of a picture: the confirmation is kept, as an embedded sheet, until the picture is taken.
class PictureDialogs final : public SettingsDialogs {
public:
    // Must be set before confirmDiscard runs, since the sheet is created in this widget and
    // centred on its width. SettingsWindowPicture sets itself here before it calls act.
    QWidget* sheetParent = nullptr;
    void chooseImportFile(QWidget*, Chosen) override {}
    // The Answered callback is dropped, so the navigation gets no answer and the question stays
    // open behind the picture.
    void confirmDiscard(QWidget*, Answered) override {
        // The sheet hangs from the title bar, outlined, over the dimmed window.
        auto* sheet = new QFrame(sheetParent);
        // The style sheet selects the frame by this name. A plain QFrame selector would also
        // outline the labels inside the message box, because QLabel is a QFrame.
        sheet->setObjectName("sheet");
        sheet->setStyleSheet("QFrame#sheet { border: 1px solid #9a9a9a; border-top: none; background: palette(base); }");
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(12, 12, 12, 12);
        auto* alert = new QMessageBox(sheet);
        // A QMessageBox is a window of its own even when it has a parent. Plain widget flags make
        // it a child that lies in the layout and is grabbed together with the window.
        alert->setWindowFlags(Qt::Widget);
        alert->setText(QString::fromStdString(L10n::text("Discard unsaved changes?")));
        alert->setInformativeText(QString::fromStdString(L10n::text("Your changes to this VPN have not been saved.")));
        alert->setDefaultButton(
            alert->addButton(QString::fromStdString(L10n::text("Keep Editing")), QMessageBox::RejectRole));
        alert->addButton(QString::fromStdString(L10n::text("Discard Changes")), QMessageBox::DestructiveRole);
        layout->addWidget(alert);
        // The width is fixed before adjustSize, so the height is worked out for text wrapped at
        // that width. The move then centres it: in a parent 700 wide the left edge is (700 - 380)
        // / 2 = 160, and 0 keeps it at the top.
        sheet->setFixedWidth(380);
        sheet->adjustSize();
        sheet->move((sheetParent->width() - sheet->width()) / 2, 0);
        sheet->show();
        // The settings view is a sibling that fills the same window, so the sheet has to be above
        // it.
        sheet->raise();
    }
};

// The settings window over its own fixture, built in one go by the constructor. The order of the
// fields matters: settings_ refers to settingsExecutor_ and dock_, and navigation_ copies
// executor_ and dialogs_ through environment(), so each of them has to be declared before its
// user.
class SettingsWindowPicture final : public QWidget {
public:
    explicit SettingsWindowPicture(const std::function<void(fixtures::FixtureModel&)>& setup,
                                   const std::function<void(SettingsNavigation&)>& act = {}) {
        // Runs before the root view is built, so the view starts from the prepared model. The
        // navigation already exists by then and was given the same model.
        setup(fixture_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* root = new SettingsRootView(navigation_, fixture_.model(), settings_, this);
        layout->addWidget(root);
        // The size has to be settled before act, because confirmDiscard reads the window's width
        // at the moment it places the sheet.
        resize(root->sizeHint());
        dialogs_->sheetParent = this;
        navigation_.setWindow(this);
        // Most pictures pass no action; calling an empty std::function would throw.
        if (act) act(navigation_);
    }

private:
    // Called from the initializer of navigation_, before the constructor's body, so it may read
    // only fields declared above that one.
    SettingsNavigation::Environment environment() {
        SettingsNavigation::Environment e;
        e.executor = executor_;
        e.installer = [] { return std::make_shared<NoInstaller>(); };
        e.dialogs = dialogs_;
        return e;
    }

    fixtures::FixtureModel fixture_;
    ManualExecutor settingsExecutor_;
    MemoryDock dock_;
    // The dock policy is applied to dock_, the same object whose address is passed last, and the
    // lambda reaches it through this.
    AppSettings settings_{settingsExecutor_,
                          std::make_shared<RecordingWorkspace>(),
                          std::make_shared<MemoryUserDefaults>(),
                          std::make_shared<platform::MemoryLoginItem>(),
                          [this](bool hide) { return AppSettings::applyDockPolicy(hide, dock_); },
                          AppSettings::PresentationOperation{},
                          &dock_};
    std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<PictureDialogs> dialogs_ = std::make_shared<PictureDialogs>();
    SettingsNavigation navigation_{fixture_.model(), environment()};
};

// Both functions are captured by value because the window is built later, when the snapshot is
// made. Each call of make gives a new window with its own fixture.
Snapshot window(std::string name, std::function<void(fixtures::FixtureModel&)> setup,
                std::function<void(SettingsNavigation&)> act = {}) {
    return {std::move(name), [setup, act] { return std::make_unique<SettingsWindowPicture>(setup, act); }};
}

// Leaves the refresh to the caller, so that a picture can still change the backend's answers
// first.
void threeVPNs(fixtures::FixtureModel& f) {
    f.add("Office", office);
    f.add("Home Lab", home, true, "");
    f.add("Partner (L2TP)", lab, false, "");
    // The indexes follow the order of the add calls above: 0 is Office and 1 is Home Lab. Moving
    // those calls would put the servers on other VPNs.
    f.backend().current.vpns[0].server = "vpn.example.com";
    f.backend().current.vpns[1].server = "lab.example.net";
    f.connect(office, 100);
}

} // namespace

std::vector<Snapshot> settingsPictures() {
    // The checking and empty pictures differ only in the refresh: without it the model has not yet
    // asked for an inventory.
    return {
        window("settings-window-checking", [](fixtures::FixtureModel&) {}),
        window("settings-window-empty", [](fixtures::FixtureModel& f) { f.refresh(); }),
        window("settings-window-vpns",
               [](fixtures::FixtureModel& f) {
                   threeVPNs(f);
                   f.refresh();
               }),
        window("settings-window-helper-missing",
               [](fixtures::FixtureModel& f) {
                   threeVPNs(f);
                   // Set between threeVPNs and the refresh, so that the refresh already finds the
                   // helper missing.
                   f.backend().current.installed = false;
                   f.refresh();
               }),
        window("settings-window-helper-stale",
               [](fixtures::FixtureModel& f) {
                   threeVPNs(f);
                   f.backend().current.needsUpdate = true;
                   f.refresh();
               }),
        window(
            "settings-window-discard-sheet",
            [](fixtures::FixtureModel& f) {
                threeVPNs(f);
                f.refresh();
            },
            [](SettingsNavigation& navigation) {
                navigation.add();
                // A copy of the draft is edited and handed back with setDraft. The changed name
                // gives the editor something to lose, so back() leads to confirmDiscard instead of
                // leaving the page.
                VPNCreationDraft draft = navigation.creation()->draft();
                draft.name = "New VPN";
                navigation.creation()->setDraft(draft);
                navigation.back();
            }),
        {"settings-window-focus-row",
         [] {
             // Built without window(), because the focus is set on a widget inside the finished
             // picture.
             auto picture = std::make_unique<SettingsWindowPicture>([](fixtures::FixtureModel& f) {
                 threeVPNs(f);
                 f.refresh();
             });
             MenuRowButton* home = nullptr;
             for (MenuRowButton* row : picture->findChildren<MenuRowButton*>())
                 if (row->accessibleName() == "Home Lab") home = row;
             // The row is found by its accessible name, which has to match the name given in
             // threeVPNs. A mismatch stops the rendering here rather than producing a picture
             // without focus.
             if (!home) throw std::runtime_error("The settings list has no row of Home Lab");
             focusOn(*picture, home);
             return picture;
         }},
    };
}

} // namespace tarnvik::snapshots
