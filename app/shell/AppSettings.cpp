/*
 * Keeps the login item, Dock and icon settings and brings the system into line with them. Launch
 * at login is read back from the login item service by refresh(), while the Dock and icon choices
 * live in the user defaults. After initialize(), Dock notifications lead through
 * scheduleDockRefresh() to updateDockVisibility(), which weighs currentPresentation() against the
 * hide setting and applies the outcome through activationPolicy_. Showing a window holds the Dock
 * icon for a grace period. The last function clears up the login registration of a previous
 * installation, once.
 */
#include "app/shell/AppSettings.h"

#include "app/client/AppBackend.h"
#include "app/client/L10n.h"
#include "platform/Workspace.h"
#include "app/support/Executor.h"
#include "platform/AppBundle.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>

#include <algorithm>

namespace tarnvik {
namespace {

constexpr const char* dockFailure = "The Dock icon could not be changed.";

std::string saveFailure(const std::exception& e) {
    return L10n::format("The setting could not be saved: %@", {L10n::error(e)});
}

// A waiting item counts as registered: it needs no second registration, and turning autostart off
// has to withdraw it as well.
bool registeredOrWaiting(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

} // namespace

std::shared_ptr<LoginItemManaging> SystemLoginItem::make() {
    // Listed as the application, not by its identity.
    platform::LoginItemPresentation presentation{"Tarnvik", {}, L10n::text(description)};
    if (const auto icon = AppBackend::resources() / "AppIcon.png"; std::filesystem::is_regular_file(icon))
        presentation.icon = icon;
    return platform::mainAppService(identity, {"--login-item"}, std::move(presentation));
}

// A minimized window counts although it is not visible: a minimized titled window at level 0 does,
// while a visible panel at level 3 does not.
bool DockPresentation::counts(const WindowPresentation& window) {
    return (window.visible || window.miniaturized) && window.level == 0 && (window.canBecomeMain || window.titled);
}

DockPresentation DockPresentation::current(const Dock& dock) {
    if (!QCoreApplication::instance()) return {};
    const QList<QWidget*> windows = dock.windows();
    return {dock.isActive(), std::any_of(windows.begin(), windows.end(),
                                         [&dock](QWidget* w) { return counts(dock.presentation(w)); })};
}

AppSettings::AppSettings(Executor& executor, std::shared_ptr<Workspace> workspace,
                         std::shared_ptr<UserDefaults> defaults, std::shared_ptr<LoginItemManaging> loginItem,
                         ActivationPolicyOperation activationPolicy, PresentationOperation presentation, Dock* dock,
                         double presentationGrace, UptimeClock clock, double slice)
    : defaults_(std::move(defaults)), loginItem_(std::move(loginItem)), activationPolicy_(std::move(activationPolicy)),
      presentation_(std::move(presentation)), executor_(executor), workspace_(std::move(workspace)),
      dock_(dock ? *dock : Dock::shared()), presentationGrace_(presentationGrace), clock_(std::move(clock)),
      slice_(slice) {
    if (!activationPolicy_) activationPolicy_ = [d = &dock_](bool hide) { return applyDockPolicy(hide, *d); };
    if (!presentation_) presentation_ = [d = &dock_] { return DockPresentation::current(*d); };
    hideDock_ = defaults_->boolValue(hideDockKey);
    monochromeIcon_ = defaults_->boolValue(monochromeIconKey);
    refresh();
}

AppSettings::~AppSettings() {
    // Members are destroyed before QObject drops its connections, so a notification in between
    // would reach a handler whose fields are gone.
    for (const QMetaObject::Connection& observer : dockObservers_) disconnect(observer);
}

void AppSettings::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    emit changed();
}

void AppSettings::refresh() {
    const bool enabled = loginItem_->status() == LoginItemStatus::enabled;
    const bool waiting = loginItem_->status() == LoginItemStatus::requiresApproval;
    if (enabled == launchAtLogin_ && waiting == requiresLoginApproval_) return;
    launchAtLogin_ = enabled;
    requiresLoginApproval_ = waiting;
    emit changed();
}

void AppSettings::initialize() {
    if (dockObservers_.empty()) {
        for (DockNotification kind :
             {DockNotification::applicationDidBecomeActive, DockNotification::applicationDidResignActive,
              DockNotification::applicationDidHide, DockNotification::applicationDidUnhide,
              DockNotification::windowDidBecomeKey, DockNotification::windowDidResignKey,
              DockNotification::windowWillClose, DockNotification::windowDidMiniaturize,
              DockNotification::windowDidDeminiaturize}) {
            dockObservers_.push_back(
                connect(&dock_, &Dock::notified, this, [this, kind](DockNotification notification, QWidget* window) {
                    if (notification != kind) return;
                    if (kind == DockNotification::windowWillClose && window) {
                        // Taken out at once, because a closed window that is not destroyed would
                        // go on counting while the application is hidden.
                        std::erase_if(openWindows_, [window](const QPointer<QWidget>& w) { return !w || w == window; });
                    }
                    scheduleDockRefresh();
                }));
        }
    }
    updateDockVisibility();
    if (!defaults_->contains(loginItemDefaultKey)) {
        try {
            defaults_->setBool(loginItemDefaultKey, true);
        } catch (const std::exception& e) {
            // Applied without a record of it, the default would be applied again at every start,
            // over the user's own choice.
            setError(saveFailure(e));
            refresh();
            return;
        }
        const LoginItemStatus status = loginItem_->status();
        if (status == LoginItemStatus::notRegistered || status == LoginItemStatus::notFound) {
            setLaunchAtLogin(true);
            return;
        }
    }
    refresh();
}

void AppSettings::setLaunchAtLogin(bool enabled) {
    // setError() below emits changed(), and a listener that sets the switch in response would
    // otherwise start a second change inside this one.
    if (changingLoginItem_) return;
    changingLoginItem_ = true;
    setError(std::nullopt);
    try {
        const LoginItemStatus status = loginItem_->status();
        if (enabled && !registeredOrWaiting(status)) loginItem_->registerItem();
        if (!enabled && registeredOrWaiting(status)) loginItem_->unregisterItem();
    } catch (const std::exception& e) {
        error_ = L10n::format("Autostart could not be changed: %@", {e.what()});
    }
    changingLoginItem_ = false;
    // refresh() stays silent when the status is unchanged, as after a failed registration, so the
    // error needs this signal of its own.
    emit changed();
    refresh();
}

// The Dock goes first, then the stored value, then hideDock_. A refused Dock change therefore
// stores nothing, and after a failed save hideDock_ still has the old value for
// updateDockVisibility() to apply.
void AppSettings::setHideDock(bool value) {
    if (!activationPolicy_(currentPresentation().hideDock(value))) {
        setError(L10n::text(dockFailure));
        return;
    }
    try {
        defaults_->setBool(hideDockKey, value);
    } catch (const std::exception& e) {
        // The preference keeps what is stored, and the Dock follows it again.
        updateDockVisibility();
        setError(saveFailure(e));
        return;
    }
    error_.reset();
    hideDock_ = value;
    emit changed();
}

void AppSettings::setMonochromeIcon(bool value) {
    try {
        defaults_->setBool(monochromeIconKey, value);
    } catch (const std::exception& e) {
        setError(saveFailure(e));
        return;
    }
    // A failed earlier attempt stops being news once a save went through.
    error_.reset();
    monochromeIcon_ = value;
    emit changed();
}

void AppSettings::openLoginItems() {
    executor_.detach([workspace = workspace_] { workspace->open(loginItemsSettingsURL); });
}

// Also keeps openWindows_ up to date: windows join when they count, and leave on closing or
// destruction, not when they become invisible. With two windows open before the application hides,
// the plain count finds none, but the list still holds both and the result reports a window.
DockPresentation AppSettings::currentPresentation() {
    const DockPresentation p = presentation_();
    if (!QCoreApplication::instance()) return p;
    for (QWidget* window : dock_.windows()) {
        const bool known = std::any_of(openWindows_.begin(), openWindows_.end(),
                                       [window](const QPointer<QWidget>& w) { return w == window; });
        if (!known && DockPresentation::counts(dock_.presentation(window))) openWindows_.emplace_back(window);
    }
    std::erase_if(openWindows_, [](const QPointer<QWidget>& w) { return !w; });
    // A hidden application's windows are invisible; those open before it hid still count.
    if (dock_.isHidden()) return {p.active, !openWindows_.empty()};
    return p;
}

void AppSettings::updateDockVisibility() {
    const DockPresentation p = currentPresentation();
    // The awaited window is there, so the grace period ends early and the user's setting applies
    // again.
    if (p.active && p.hasWindow) {
        presentingWindow_ = false;
        grace_.stop();
    }
    const bool hide = !presentingWindow_ && p.hideDock(hideDock_);
    if (!activationPolicy_(hide)) setError(L10n::text(dockFailure));
}

void AppSettings::scheduleDockRefresh() {
    // A burst such as one window losing key and another gaining it ends in one refresh, which sees
    // the final state. The flag drops before the update so that a notification raised during it
    // schedules another.
    if (dockRefreshScheduled_) return;
    dockRefreshScheduled_ = true;
    executor_.post(this, [this] {
        dockRefreshScheduled_ = false;
        updateDockVisibility();
    });
}

void AppSettings::prepareForWindowPresentation() {
    // Set before the policy changes, so an update in between does not hide the Dock icon again. If
    // no active window turns up within the grace period, the timer clears it and the setting
    // decides.
    presentingWindow_ = true;
    if (activationPolicy_(false)) {
        grace_.start(
            presentationGrace_,
            [this] {
                presentingWindow_ = false;
                updateDockVisibility();
            },
            clock_, slice_);
    } else {
        presentingWindow_ = false;
        grace_.stop();
        setError(L10n::text(dockFailure));
    }
}

void AppSettings::showWindow(QWidget* window) {
    prepareForWindowPresentation();
    dock_.deminiaturize(window);
    dock_.makeKeyAndOrderFront(window);
    dock_.activate();
    // Repeated after this call has returned, since the window restoring queued by
    // applyDockPolicy() also comes later and may change the order. The window can be destroyed in
    // the meantime, hence the QPointer.
    executor_.post(this, [this, window = QPointer<QWidget>(window)] {
        if (!window) return;
        dock_.makeKeyAndOrderFront(window);
        dock_.activate();
        updateDockVisibility();
    });
}

// Switches the policy and puts back windows that the switch hid. Windows, key window and active
// state are noted first, because the switch itself can change them. True means the policy is in
// place; any restoring is still queued at that point.
bool AppSettings::applyDockPolicy(bool hide, Dock& dock) {
    std::vector<QPointer<QWidget>> windows; // front to back
    for (QWidget* window : dock.windows()) {
        const WindowPresentation p = dock.presentation(window);
        if (p.visible && !p.miniaturized && p.canBecomeMain) windows.emplace_back(window);
    }
    const QPointer<QWidget> key = dock.keyWindow();
    const bool wasActive = dock.isActive();
    const ActivationPolicy target = hide ? ActivationPolicy::accessory : ActivationPolicy::regular;
    if (dock.activationPolicy() == target) return true;
    if (!dock.setActivationPolicy(target)) return false;

    QMetaObject::invokeMethod(
        &dock,
        [&dock, windows, key, wasActive, target] {
            // A later change won.
            if (dock.activationPolicy() != target) return;
            if (target == ActivationPolicy::regular) {
                QPixmap icon;
                const auto file = platform::AppBundle::main()->resources() / "AppIcon.icns";
                if (icon.load(QString::fromStdString(file.string()))) dock.setApplicationIcon(QIcon(icon));
            }
            // The old stacking comes back when windows go to the front back-most first, and to the
            // back front-most first.
            auto restore = [&dock, wasActive](QWidget* window) {
                if (!window || dock.presentation(window).visible) return;
                if (wasActive) {
                    dock.orderFront(window);
                } else {
                    dock.orderBack(window);
                }
            };
            // With A in front of B and C, an active application raises C, B, A and ends with A on
            // top; an inactive one sends A, B, C to the back and ends with C at the bottom.
            if (wasActive) {
                std::for_each(windows.rbegin(), windows.rend(), restore);
            } else {
                std::for_each(windows.begin(), windows.end(), restore);
            }
            if (wasActive && target == ActivationPolicy::regular) {
                dock.activate();
                const bool remembered = key && std::find(windows.begin(), windows.end(), key) != windows.end();
                // Key status goes back only if no window has it by now and the old key window was
                // among those noted.
                if (!dock.keyWindow() && remembered && dock.presentation(key).level == 0) dock.makeKeyAndOrderFront(key);
            }
        },
        Qt::QueuedConnection);
    return true;
}

namespace PreviousInstallation {

// removedKey is written last, so an exception from an earlier step leaves it unset and the next
// call tries again. An empty bundle stands for the running application's own, and an empty process
// for AppBackend::process().
void removeLoginRegistration(UserDefaults& defaults, const Process& process, const std::filesystem::path& bundle,
                             double timeout) {
    if (defaults.boolValue(removedKey)) return;
    const std::filesystem::path location = bundle.empty() ? platform::AppBundle::main()->location() : bundle;
    const std::vector<std::string> arguments{(location / deregistrarPath).string(), "remove"};
    if (process) {
        process(arguments, timeout);
    } else {
        AppBackend::process(arguments, timeout);
    }
    defaults.removePersistentDomain(previousDomain);
    defaults.setBool(removedKey, true);
}

} // namespace PreviousInstallation

} // namespace tarnvik
