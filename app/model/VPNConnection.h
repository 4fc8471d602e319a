#pragma once
// How the application sees one VPN service's connection (phase, connect time, elapsed-time label),
// the connection layer the connection controller is built on, and its system implementation over
// the private session bridge with a cache of session objects.

#include "app/model/TWKNativeSession.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik {

enum class VPNPhase { unavailable, disconnected, connecting, connected, disconnecting };

// Connecting or connected: the row buttons ask for the opposite.
bool isOn(VPNPhase phase);
// Connecting or disconnecting.
bool isChanging(VPNPhase phase);

struct VPNConnectionState {
    VPNPhase phase = VPNPhase::unavailable;
    // The start of the current connection in seconds of system uptime; only for a connected state
    // whose start time the system reported.
    std::optional<double> connectTime;

    // From a session status number (and, for status 3, the reported start time).
    static VPNConnectionState native(std::int64_t status, std::optional<double> connectTime);

    bool operator==(const VPNConnectionState&) const = default;
};

namespace VPNElapsedTime {
// "HH:MM:SS" (hours unbounded) from since to uptime; nothing for an absent, non-finite or
// non-positive since, a non-finite uptime, an uptime before since, or 2^63 seconds or more.
std::optional<std::string> text(std::optional<double> since, double uptime);
} // namespace VPNElapsedTime

// Keeps change callbacks installed on its sessions while it lives.
class VPNConnectionObservation {
public:
    using Changed = std::function<void(const std::string& serviceID)>;

    // Installs one callback per pair; each calls changed with that pair's service ID, on the
    // session's event queue, once per system event.
    VPNConnectionObservation(const std::vector<std::pair<std::string, std::shared_ptr<TWKNativeSession>>>& sessions,
                             Changed changed);
    // Removes the callbacks.
    ~VPNConnectionObservation();
    VPNConnectionObservation(const VPNConnectionObservation&) = delete;
    VPNConnectionObservation& operator=(const VPNConnectionObservation&) = delete;

private:
    std::vector<std::shared_ptr<TWKNativeSession>> sessions_;
};

// The connection layer. Implementations are called from any thread.
class VPNConnectionManaging {
public:
    virtual ~VPNConnectionManaging() = default;

    // Blocks for up to the status wait; never call it on the main thread.
    virtual VPNConnectionState state(const std::string& serviceID) = 0;
    // Issues a start (true) or stop (false) request and returns at once; throws HelperError
    // "This VPN is unavailable in macOS." when the service cannot be reached.
    virtual void setConnected(bool connected, const std::string& serviceID) = 0;
    // Installs change callbacks for the listed services; nullptr when none could be installed.
    virtual std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>& serviceIDs,
                                                              VPNConnectionObservation::Changed changed) = 0;
};

class SystemVPNConnections final : public VPNConnectionManaging {
public:
    // The network connection's extended status of a service, when one can be read.
    using ExtendedStatus = std::function<std::optional<PlistValue>(const std::string& serviceID)>;

    struct Environment {
        NativeSessionLoader* loader = nullptr;
        double statusTimeout = TWKNativeSession::defaultStatusTimeout;
        ExtendedStatus extendedStatus;

        // The system's session library and network connections.
        static Environment standard();
    };

    SystemVPNConnections() : SystemVPNConnections(Environment::standard()) {}
    explicit SystemVPNConnections(Environment environment);

    VPNConnectionState state(const std::string& serviceID) override;
    void setConnected(bool connected, const std::string& serviceID) override;
    std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>& serviceIDs,
                                                      VPNConnectionObservation::Changed changed) override;

    // The service IDs the cache holds, in order (tests).
    std::vector<std::string> cachedServiceIDs() const;

private:
    std::shared_ptr<TWKNativeSession> session(const std::string& serviceID);
    // With the lock held: the cached session, or a new one stored when it could be made.
    std::shared_ptr<TWKNativeSession> cachedOrCreated(const std::string& serviceID);
    std::optional<double> connectTime(const std::string& serviceID) const;

    Environment environment_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<TWKNativeSession>> sessions_;
};

} // namespace tarnvik
