#pragma once
// The application's own preferences: start at login, hide the Dock icon while no window is open,
// the monochrome menu-bar icon. Keeps the login item in step with the system and decides from moment
// to moment whether the application runs with a Dock icon (regular policy) or without (accessory).
// Main thread only, except PreviousInstallation.

#include "app/shell/Dock.h"
#include "app/shell/UserDefaults.h"
#include "app/support/Uptime.h"
#include "platform/LoginItem.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class Executor;
class Workspace;

using LoginItemStatus = platform::LoginItemStatus;

// The application's own login item: the interface of the service management's login items
// (status, then register and unregister; "register" is a keyword of the language).
using LoginItemManaging = platform::LoginItemService;

// The main application's login item; its entry starts "Tarnvik --login-item".
namespace SystemLoginItem {
inline constexpr const char* identity = "net.morvell.util.tarnvik";
// The line desktops show with the entry.
inline constexpr const char* description = "Split tunneling for your existing VPN connections.";
std::shared_ptr<LoginItemManaging> make();
} // namespace SystemLoginItem

struct DockPresentation {
    bool active = false;    // the application is the active one
    bool hasWindow = false; // it has an open window

    // Without an application object both are false.
    static DockPresentation current(const Dock& dock = Dock::shared());
    // Whether a window counts as open: visible or miniaturised, at the normal level, and able to
    // become main or titled.
    static bool counts(const WindowPresentation& window);

    bool hideDock(bool whenAllWindowsClosed) const { return whenAllWindowsClosed && !hasWindow; }
};

class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    Q_PROPERTY(bool requiresLoginApproval READ requiresLoginApproval NOTIFY changed)
    Q_PROPERTY(bool hideDock READ hideDock NOTIFY changed)
    Q_PROPERTY(bool monochromeIcon READ monochromeIcon NOTIFY changed)
    Q_PROPERTY(bool changingLoginItem READ changingLoginItem NOTIFY changed)

public:
    static constexpr const char* hideDockKey = "HideDockIcon";
    static constexpr const char* monochromeIconKey = "MonochromeMenuBarIcon";
    static constexpr const char* loginItemDefaultKey = "LoginItemDefaultInitialized";
    static constexpr double defaultPresentationGrace = 2.0;

    // Operation (hide) -> success; the default applies the Dock policy to the dock.
    using ActivationPolicyOperation = std::function<bool(bool hide)>;
    using PresentationOperation = std::function<DockPresentation()>;

    // Empty operations and a null dock stand for the defaults: applyDockPolicy and
    // DockPresentation::current over Dock::shared(). Main-queue jobs go through executor. The
    // presentation grace ends on `clock`, checked every `slice` seconds.
    AppSettings(Executor& executor, std::shared_ptr<Workspace> workspace,
                std::shared_ptr<UserDefaults> defaults = UserDefaults::standard(),
                std::shared_ptr<LoginItemManaging> loginItem = SystemLoginItem::make(),
                ActivationPolicyOperation activationPolicy = {}, PresentationOperation presentation = {},
                Dock* dock = nullptr, double presentationGrace = defaultPresentationGrace,
                UptimeClock clock = systemUptime, double slice = DeadlineTimer::defaultSlice);
    ~AppSettings() override;

    bool launchAtLogin() const { return launchAtLogin_; }
    bool requiresLoginApproval() const { return requiresLoginApproval_; }
    bool hideDock() const { return hideDock_; }
    bool monochromeIcon() const { return monochromeIcon_; }
    bool changingLoginItem() const { return changingLoginItem_; }
    const std::optional<std::string>& error() const { return error_; }
    bool presentingWindow() const { return presentingWindow_; }

    // After a successful clean-up of the previous generation: the Dock observers, the Dock's
    // visibility and the first-run login-item default.
    void initialize();
    void refresh();
    void setLaunchAtLogin(bool enabled);
    void setHideDock(bool value);
    void setMonochromeIcon(bool value);
    // Opens the Login Items pane of System Settings; reports nothing.
    void openLoginItems();
    void updateDockVisibility();
    // Before a window is shown: the Dock icon and menu bar stay while it comes up.
    void prepareForWindowPresentation();
    void showWindow(QWidget* window);

    // The default activation policy: accessory when hide, else regular, keeping the windows'
    // stacking and, when the application was active, its key window.
    static bool applyDockPolicy(bool hide, Dock& dock = Dock::shared());

signals:
    void changed();

private:
    DockPresentation currentPresentation();
    void scheduleDockRefresh();
    void setError(std::optional<std::string> error);

    bool launchAtLogin_ = false;
    bool requiresLoginApproval_ = false;
    bool hideDock_ = false;
    bool monochromeIcon_ = false;
    bool changingLoginItem_ = false;
    std::optional<std::string> error_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<LoginItemManaging> loginItem_;
    ActivationPolicyOperation activationPolicy_;
    PresentationOperation presentation_;
    std::vector<QMetaObject::Connection> dockObservers_;
    bool dockRefreshScheduled_ = false;
    bool presentingWindow_ = false;
    // The newest presentation's grace; a newer one replaces it.
    DeadlineTimer grace_;
    std::vector<QPointer<QWidget>> openWindows_;

    Executor& executor_;
    std::shared_ptr<Workspace> workspace_;
    Dock& dock_;
    double presentationGrace_;
    UptimeClock clock_;
    double slice_;
};

// The clean-up of the previous generation, run once before AppSettings::initialize.
namespace PreviousInstallation {

inline constexpr const char* removedKey = "PreviousNamespaceRemoved";
inline constexpr const char* previousDomain = "local.quillon.Forkway";
inline constexpr const char* deregistrarPath = "Contents/Helpers/Deregistrar.app/Contents/MacOS/Deregistrar";

using Process = std::function<void(const std::vector<std::string>& arguments, double timeout)>;

// Runs "Deregistrar remove" from the bundle (default: the main bundle) through process (default:
// AppBackend::process) with the time-out, then removes the previous generation's defaults domain
// and marks the clean-up done. Nothing when it is marked done already. Blocking; the runner's error
// passes to the caller and nothing is marked.
void removeLoginRegistration(UserDefaults& defaults = *UserDefaults::standard(), const Process& process = {},
                             const std::filesystem::path& bundle = {}, double timeout = 20);

} // namespace PreviousInstallation

} // namespace tarnvik
