#pragma once
// The simulated VPN of each service of the VPN configuration file, as `platformctl vpn` and the
// system services (platformd) run it alike.
//
// State: <root>/var/run/platform/vpn/<service UUID>.plist, root-written and readable by all:
// {"Status": 0-5, "ConnectTime": CLOCK_BOOTTIME seconds while connected}. Settings:
// <root>/var/db/platform/vpn-simulation.plist, service UUID -> its simulation. Every writer of these
// files and of the VPN configuration file holds the one root-only lock (VPNLock).
//
// Connecting: status 2, the settings' delay, then the store's keys (the tunnel interface, IPv4, DNS
// and IPSec "Status" 6, as macOS leaves them) and status 3. Disconnecting: status 5, the keys
// removed, status 1. The delayed completion re-reads the state and does nothing once it changed, so
// a stop during connecting wins.

#include "platform/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik::platform {

// The session interface's status numbers.
enum VPNStatus : std::int32_t {
    kVPNInvalid = 0,
    kVPNDisconnected = 1,
    kVPNConnecting = 2,
    kVPNConnected = 3,
    kVPNReasserting = 4,
    kVPNDisconnecting = 5,
};

enum class VPNFailure { None, Refuse, Hang };

struct VPNSimulationSettings {
    std::optional<std::string> address;   // default 10.255.n.2
    std::optional<std::string> server;    // default 198.51.100.1
    std::vector<std::string> dns;
    std::vector<std::string> domains;
    std::optional<std::string> interface; // default utun(4+n), unique among connected services
    double delay = 0;                     // seconds between status 2 and the connection
    VPNFailure failure = VPNFailure::None;

    PlistValue toPlist() const;
    static VPNSimulationSettings fromPlist(const PlistValue& value);
};

struct VPNServiceState {
    std::int32_t status = kVPNDisconnected;
    std::optional<double> connectTime; // status 3 only
    std::optional<std::string> attempt; // status 2: which start the delayed completion belongs to
};

namespace VPNSimulation {

std::filesystem::path stateDirectory();
std::filesystem::path stateFile(const std::string& service);
std::filesystem::path settingsFile();
std::filesystem::path lockFile();

// The canonical (upper-case) form of a service UUID; nullopt when the text is no UUID.
std::optional<std::string> canonicalService(const std::string& text);
std::string serviceText(const std::uint8_t uuid[16]);

// Seconds on CLOCK_BOOTTIME, the clock of the connect times.
double uptime();

// What anyone may read: nullopt when the service has no state file (or an unreadable one).
std::optional<VPNServiceState> readState(const std::string& service);
// The session status: 0 for a service not in the VPN configuration file, 1 for a listed one
// without a state.
std::int32_t status(const std::string& service);
// The extended status of the network-connection call, from the state file:
// {"Status": n, "IPSec": {"Status": n, "ConnectTime": t}}, "ConnectTime" only for a connected
// service that has one. nullopt when the text is no UUID or the state cannot be read.
std::optional<PlistValue> extendedStatus(const std::string& service);

// The exclusive root-only lock of every writer. Throws PlatformError when it cannot be had
// within 5 seconds or the lock file is not root's and cannot be made so.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

// The rest expects the lock to be held by the caller.
VPNSimulationSettings settings(const std::string& service);
void updateSettings(const std::string& service, const std::function<void(VPNSimulationSettings&)>& change);
// Forgets the settings of a service, as when the install that wrote them is undone.
void removeSettings(const std::string& service);

// A start that was taken: status 2 is written; `complete` is due after `delay` unless it hangs.
struct PendingStart {
    std::string service;
    std::string attempt;
    double delay = 0;
    VPNFailure failure = VPNFailure::None;
};

enum class Outcome { Changed, Ignored, Unknown };

// A start of a service already connecting or connected is ignored; one of an unlisted service is
// unknown. Throws PlatformError when a file cannot be written.
Outcome beginStart(const std::string& service, PendingStart& pending);
// After the delay: connects (or, refused, falls back to 1) when the state is still that start's.
void completeStart(const PendingStart& pending);
// A stop of a service already disconnected or disconnecting is ignored.
Outcome stop(const std::string& service);
// At the system services' start: every state left at 2 or 5 goes to 1 and loses its keys.
void recoverInterrupted();

} // namespace VPNSimulation

} // namespace tarnvik::platform
