#pragma once
// The application's central model: the inventory of VPN services and the helper's state, the
// temporary overrides, and per connected VPN whether split routing is in effect or held back by a
// conflict, read from the dynamic store with the split-routing core strictly read-only. It also
// runs the helper operations (one at a time, guarded by `busy`) and freezes around a quit.
//
// Lives on the main thread; every published change emits changed(). Blocking calls run detached
// through the executor; awaited operations are QCoro tasks (app/support/Async.h).

#include "app/model/Models.h"
#include "app/model/ModelBackend.h"
#include "app/model/VPNConnectionController.h"
#include "app/support/Executor.h"
#include "app/support/Uptime.h"
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"

#include <QCoroTask>
#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik {

class AppModel final : public QObject {
    Q_OBJECT

public:
    // What the model works with; standard() is the application's (create it on the main thread).
    // Every duration is in seconds.
    struct Environment {
        std::shared_ptr<ModelBackend> backend;
        std::shared_ptr<Executor> executor;
        std::shared_ptr<platform::DynamicStore> store;
        // The queue that runs on the main thread: store notifications and timed waits.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // The uptime clock: the quit wait's deadline and the connect times of the VPNs are on it.
        UptimeClock clock = systemUptime;
        double debounce = 0.25;
        double quitWait = 58;
        double quitPoll = 0.05;

        static Environment standard();
    };

    // vpnControl: the connection controller; null makes one with the system's connections and the
    // model's executor.
    explicit AppModel(std::unique_ptr<VPNConnectionController> vpnControl = nullptr,
                      Environment environment = Environment::standard(), QObject* parent = nullptr);
    ~AppModel() override;

    // ---- state and refresh ----
    VPNConnectionController& vpnControl() const { return *vpnControl_; }
    const std::optional<Inventory>& snapshot() const { return snapshot_; }
    const std::set<std::string>& appliedSplitVPNs() const { return appliedSplitVPNs_; }
    const std::map<std::string, SplitNetworkConflict>& networkConflicts() const { return networkConflicts_; }
    const std::set<std::string>& connected() const { return connected_; }
    const std::map<std::string, bool>& temporaryModes() const { return temporaryModes_; }
    bool runtimeAvailable() const { return runtimeAvailable_; }
    // Seconds on the uptime clock, the one a VPN's connect time is on.
    double uptime() const { return environment_.clock(); }
    bool busy() const { return busy_; }
    bool refreshing() const { return refreshing_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& error() const { return error_; }
    // The application delegate shows its own failures here too.
    void setError(std::optional<std::string> error);
    bool quitting() const { return quitting_; }
    // A refresh was asked for while a refresh or an operation ran.
    bool refreshAgain() const { return refreshAgain_; }
    bool observing() const { return observer_ != nullptr; }

    // The saved settings: the snapshot's, or none.
    Preferences preferences() const;
    std::optional<VPNSetting> setting(const VPNRecord& record) const;

    // Observes the dynamic store; every notification schedules a refresh.
    void startObserving();
    // One refresh `debounce` after the last call.
    void scheduleRefresh();
    // Reads the inventory and the overrides, publishes them, evaluates the connected VPNs and
    // refreshes the connection states.
    QCoro::Task<> refresh();
    // Evaluates every listed VPN against the dynamic store (part of refresh).
    void updateConnections();

    // ---- per-VPN queries ----
    std::vector<VPNRecord> connectedVPNs() const;
    bool enabled(const VPNRecord& record) const;
    bool effectiveEnabled(const VPNRecord& record) const;
    SplitRoutingState routingState(const VPNRecord& record) const;
    bool splitIsActive(const VPNRecord& record) const;
    std::set<std::string> activeSplitVPNs() const;
    // Why the switch for the current connection cannot be used (localised), or nothing.
    std::optional<std::string> temporaryUnavailableReason(const VPNRecord& record) const;
    bool canToggleTemporary(const VPNRecord& record) const;
    // A notice while an applied override differs from the saved default (localised).
    std::optional<std::string> temporaryNotice(const VPNRecord& record) const;
    std::string routingStatus(const VPNRecord& record) const;

    // ---- helper operations ----
    // "apply", "uninstall" or "configure"; progress and outcome in message and error.
    void perform(const std::string& operation, std::optional<Preferences> configuration = std::nullopt);
    // Switches split routing for the VPN's current connection only.
    void toggleTemporary(const VPNRecord& record);
    // The registrations of the VPN editor; a failure is thrown to the awaiting caller.
    QCoro::Task<> applyInstalledProfile(VPNRecord record, std::optional<VPNSetting> setting, std::string revision);
    QCoro::Task<> addCreatedVPNSetting(VPNSetting setting);
    QCoro::Task<> removeCreatedVPNSetting(VPNRecord record);

    // ---- quit ----
    // Stops observing and refreshing, then waits (at most quitWait) until no refresh or operation runs.
    QCoro::Task<> suspendForQuit();
    void resumeAfterCancelledQuit();

signals:
    // A published value changed.
    void changed();

private:
    struct RefreshRead;

    // Runs work detached for an operation started from a view: success shows `success` in
    // message, a cancellation nothing, any other failure its text in error; then refreshes.
    QCoro::Task<> viewOperation(std::function<void()> work, std::optional<std::string> success);
    // Runs work detached for an awaiting caller, who gets its failure; refreshes after success.
    QCoro::Task<> registration(std::function<void()> work);
    // Runs the backend's "configure" with the settings `edit` makes of a fresh inventory's.
    QCoro::Task<> configure(std::function<void(Preferences&)> edit);
    void finishRefresh();
    // L10n's text for a caught error.
    static std::string localised(std::exception_ptr error);

    void setBusy(bool busy);
    void setRefreshing(bool refreshing);
    void setMessage(std::optional<std::string> message);
    void setQuitting(bool quitting);

    std::unique_ptr<VPNConnectionController> vpnControl_;
    std::optional<Inventory> snapshot_;
    std::set<std::string> appliedSplitVPNs_;
    std::map<std::string, SplitNetworkConflict> networkConflicts_;
    std::set<std::string> connected_;
    std::map<std::string, bool> temporaryModes_;
    bool runtimeAvailable_ = false;
    bool busy_ = false;
    bool refreshing_ = false;
    std::optional<std::string> message_;
    std::optional<std::string> error_;
    std::unique_ptr<NetworkObserver> observer_;
    platform::WorkItemHandle scheduled_;
    bool refreshAgain_ = false;
    bool quitting_ = false;

    Environment environment_;
};

} // namespace tarnvik
