#pragma once
// Keeps the connection state of every listed VPN service and carries out the user's connect and
// disconnect requests one at a time: connecting one VPN first stops every other one that is up and
// waits until they are down, then starts it and waits until it is connected. Every request ends
// within a deadline on the uptime clock, with success or one user-visible message.
//
// Lives on the main thread. Slow calls into the connection layer run detached; their results come
// back to the main thread and are dropped when no longer current (a newer state read, or another
// request).

#include "app/model/VPNConnection.h"
#include "app/support/Executor.h"
#include "app/support/Uptime.h"

#include <QObject>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik {

struct VPNConnectionRequest {
    // A new random UUID for every request, so no two requests are equal.
    std::string id;
    std::string serviceID;
    // true to connect, false to disconnect.
    bool connected = false;

    bool operator==(const VPNConnectionRequest&) const = default;
};

enum class VPNRequestStage {
    preparing,           // accepted, first read of the states
    disconnectingOthers, // waiting for other VPNs (or the target itself) to be down
    connecting,          // start issued, waiting for the target to be connected
    disconnecting,       // stop issued, waiting for the target to be down
};

// The uptime clock a request's deadline is checked on, and how long a timer slice runs between checks.
struct RequestClock {
    UptimeClock uptime = systemUptime;
    double slice = DeadlineTimer::defaultSlice;
};

class VPNConnectionController final : public QObject {
    Q_OBJECT

public:
    static constexpr double defaultTimeout = 60;

    // timeout: the deadline of one request, in seconds.
    explicit VPNConnectionController(std::shared_ptr<VPNConnectionManaging> manager = std::make_shared<SystemVPNConnections>(),
                                     double timeout = defaultTimeout,
                                     std::shared_ptr<Executor> executor = std::make_shared<QtExecutor>(),
                                     RequestClock clock = {}, QObject* parent = nullptr);
    ~VPNConnectionController() override;

    // Reads the states of the given services (the valid UUIDs among them) and applies them; done
    // runs on the main thread once the read came back, whether it was applied or, outrun by a
    // later refresh, dropped.
    void refresh(const std::vector<std::string>& serviceIDs, std::function<void()> done = {});
    // Starts a connect (true) or disconnect request; ignored while a request is pending.
    void setConnected(bool connected, const std::string& serviceID);

    const std::map<std::string, VPNConnectionState>& states() const { return states_; }
    const std::optional<VPNConnectionRequest>& request() const { return request_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<VPNRequestStage>& stage() const { return stage_; }
    // The listed services: unique valid UUIDs, ascending.
    const std::vector<std::string>& serviceIDs() const { return serviceIDs_; }

signals:
    // A published value (states, request, error, stage) changed.
    void changed();

private:
    using Step = std::function<void()>;
    // Whether the wait is over: not decided, success (no error) or an error.
    struct Completion {
        bool decided = false;
        std::exception_ptr error;
    };

    void runOperation(const VPNConnectionRequest& r);
    void disconnectTarget(const VPNConnectionRequest& r);
    void connectLoop(const VPNConnectionRequest& r);
    void stopNext(const VPNConnectionRequest& r, std::vector<std::string> ids, std::size_t next);
    void connectTarget(const VPNConnectionRequest& r);
    // Sends the start or stop of the target, then waits until the stage's goal is reached.
    void changeTarget(bool connected, const VPNConnectionRequest& r);

    // A step of the operation of r: an error it throws ends the request while r is still current.
    Step guarded(const VPNConnectionRequest& r, Step step);
    void failed(const VPNConnectionRequest& r, std::exception_ptr error);

    void finish(std::optional<std::string> error);
    void requireActive(const VPNConnectionRequest& r) const;
    void send(bool connected, const std::string& serviceID, const VPNConnectionRequest& r, Step then);
    void waitForState(const VPNConnectionRequest& r, Step then);
    Completion completion() const;
    void resumeWaiterIfReady();
    void resume(std::function<void(std::exception_ptr)> waiter, std::exception_ptr result);

    void apply(std::map<std::string, VPNConnectionState> read);
    void setStage(std::optional<VPNRequestStage> stage);
    void setRequest(std::optional<VPNConnectionRequest> request);
    void setError(std::optional<std::string> error);
    bool phaseIs(const std::string& serviceID, std::initializer_list<VPNPhase> phases) const;

    std::map<std::string, VPNConnectionState> states_;
    std::optional<VPNConnectionRequest> request_;
    std::optional<std::string> error_;
    std::optional<VPNRequestStage> stage_;
    std::shared_ptr<VPNConnectionManaging> manager_;
    double timeout_;
    std::vector<std::string> serviceIDs_;
    // Counts state reads; a read whose number is no longer current is dropped.
    Generation revision_;
    bool observedTransition_ = false;
    DeadlineTimer deadline_;
    std::unique_ptr<VPNConnectionObservation> observation_;
    // The operation task of the pending request exists; finish cancels it.
    bool operationActive_ = false;
    std::set<std::string> waitingIDs_;
    std::function<void(std::exception_ptr)> waiter_;
    std::optional<VPNConnectionRequest> failure_;

    std::shared_ptr<Executor> executor_;
    RequestClock clock_;
};

} // namespace tarnvik
