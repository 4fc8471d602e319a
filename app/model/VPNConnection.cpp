#include "app/model/VPNConnection.h"

#include "platform/VPNSimulation.h"
#include "routing/Configuration.h"
#include "routing/HelperError.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace tarnvik {

bool isOn(VPNPhase phase) { return phase == VPNPhase::connecting || phase == VPNPhase::connected; }

bool isChanging(VPNPhase phase) { return phase == VPNPhase::connecting || phase == VPNPhase::disconnecting; }

VPNConnectionState VPNConnectionState::native(std::int64_t status, std::optional<double> connectTime) {
    switch (status) {
    case 1: return {VPNPhase::disconnected, std::nullopt};
    case 2:
    case 4: return {VPNPhase::connecting, std::nullopt};
    case 3:
        if (connectTime && std::isfinite(*connectTime) && *connectTime > 0) return {VPNPhase::connected, connectTime};
        return {VPNPhase::connected, std::nullopt};
    case 5: return {VPNPhase::disconnecting, std::nullopt};
    default: return {VPNPhase::unavailable, std::nullopt};
    }
}

std::optional<std::string> VPNElapsedTime::text(std::optional<double> since, double uptime) {
    if (!since || !std::isfinite(*since) || !(*since > 0) || !std::isfinite(uptime) || uptime < *since)
        return std::nullopt;
    const double elapsed = uptime - *since;
    // Checked before the conversion: a double beyond the 64-bit range has no defined integer value.
    if (!(elapsed < 9223372036854775808.0)) return std::nullopt;
    const auto s = static_cast<long long>(elapsed);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return std::string(text);
}

VPNConnectionObservation::VPNConnectionObservation(
    const std::vector<std::pair<std::string, std::shared_ptr<TWKNativeSession>>>& sessions, Changed changed) {
    for (const auto& pair : sessions) sessions_.push_back(pair.second);
    for (const auto& [serviceID, session] : sessions)
        session->observeChanges([changed, serviceID = serviceID] { changed(serviceID); });
}

VPNConnectionObservation::~VPNConnectionObservation() {
    for (const auto& session : sessions_) session->observeChanges(nullptr);
}

SystemVPNConnections::Environment SystemVPNConnections::Environment::standard() {
    Environment environment;
    environment.loader = &NativeSessionLoader::system();
    environment.extendedStatus = platform::VPNSimulation::extendedStatus;
    return environment;
}

SystemVPNConnections::SystemVPNConnections(Environment environment) : environment_(std::move(environment)) {}

std::shared_ptr<TWKNativeSession> SystemVPNConnections::cachedOrCreated(const std::string& serviceID) {
    if (auto it = sessions_.find(serviceID); it != sessions_.end()) return it->second;
    std::shared_ptr<TWKNativeSession> created = TWKNativeSession::create(serviceID, *environment_.loader);
    // A failed creation stores nothing, so the next call tries again.
    if (created) sessions_.emplace(serviceID, created);
    return created;
}

std::shared_ptr<TWKNativeSession> SystemVPNConnections::session(const std::string& serviceID) {
    if (!isUUIDText(serviceID)) return nullptr;
    std::lock_guard lock(lock_);
    return cachedOrCreated(serviceID);
}

std::optional<double> SystemVPNConnections::connectTime(const std::string& serviceID) const {
    if (!environment_.extendedStatus) return std::nullopt;
    std::optional<PlistValue> status = environment_.extendedStatus(serviceID);
    const PlistValue* ipsec = status ? status->find("IPSec") : nullptr;
    const PlistValue* time = ipsec ? ipsec->find("ConnectTime") : nullptr;
    if (!time || !time->isNumber()) return std::nullopt;
    return time->numeric();
}

VPNConnectionState SystemVPNConnections::state(const std::string& serviceID) {
    std::shared_ptr<TWKNativeSession> native = session(serviceID);
    if (!native) return {VPNPhase::unavailable, std::nullopt};
    const std::int64_t status = native->readStatus(environment_.statusTimeout);
    return VPNConnectionState::native(status, status == 3 ? connectTime(serviceID) : std::nullopt);
}

void SystemVPNConnections::setConnected(bool connected, const std::string& serviceID) {
    std::shared_ptr<TWKNativeSession> native = session(serviceID);
    if (!native || !native->requestConnected(connected)) throw HelperError("This VPN is unavailable in macOS.");
}

std::unique_ptr<VPNConnectionObservation> SystemVPNConnections::observe(const std::vector<std::string>& serviceIDs,
                                                                        VPNConnectionObservation::Changed changed) {
    std::vector<std::shared_ptr<TWKNativeSession>> dropped;
    {
        std::lock_guard lock(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (std::find(serviceIDs.begin(), serviceIDs.end(), it->first) == serviceIDs.end()) {
                dropped.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock (the system sessions are cancelled and released) and before any
    // new session is made.
    dropped.clear();

    std::vector<std::pair<std::string, std::shared_ptr<TWKNativeSession>>> observed;
    for (const std::string& serviceID : serviceIDs) {
        if (std::shared_ptr<TWKNativeSession> native = session(serviceID)) observed.emplace_back(serviceID, native);
    }
    if (observed.empty()) return nullptr;
    return std::make_unique<VPNConnectionObservation>(observed, std::move(changed));
}

std::vector<std::string> SystemVPNConnections::cachedServiceIDs() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> ids;
    for (const auto& entry : sessions_) ids.push_back(entry.first);
    return ids;
}

} // namespace tarnvik
