// The per-VPN answers the views show, computed on every call from the published state.

#include "app/model/AppModel.h"

#include "app/client/L10n.h"

namespace tarnvik {

// Follows the inventory's order. An id in `connected_` that the snapshot no longer lists is left
// out.
std::vector<VPNRecord> AppModel::connectedVPNs() const {
    std::vector<VPNRecord> result;
    if (!snapshot_) return result;
    for (const VPNRecord& vpn : snapshot_->vpns)
        if (connected_.count(vpn.id)) result.push_back(vpn);
    return result;
}

bool AppModel::enabled(const VPNRecord& record) const {
    const std::optional<VPNSetting> saved = setting(record);
    return saved && saved->enabled;
}

// An override wins in both directions: saved on with an override of false gives false. Without an
// entry the saved default decides.
bool AppModel::effectiveEnabled(const VPNRecord& record) const {
    auto mode = temporaryModes_.find(record.id);
    return mode != temporaryModes_.end() ? mode->second : enabled(record);
}

// Gathers the published facts for evaluate(), which sets their precedence. Without a snapshot both
// needsUpdate and running are passed as false.
SplitRoutingState AppModel::routingState(const VPNRecord& record) const {
    auto conflict = networkConflicts_.find(record.id);
    return SplitRoutingState::evaluate(
        connected_.count(record.id) > 0, appliedSplitVPNs_.count(record.id) > 0, effectiveEnabled(record),
        conflict == networkConflicts_.end() ? std::nullopt : std::optional<SplitNetworkConflict>(conflict->second),
        snapshot_ && snapshot_->needsUpdate, runtimeAvailable_, snapshot_ && snapshot_->running);
}

bool AppModel::splitIsActive(const VPNRecord& record) const { return routingState(record).isActive(); }

// Goes through the listed VPNs rather than `appliedSplitVPNs_`, because an applied VPN that is
// disconnected or in conflict does not count as active.
std::set<std::string> AppModel::activeSplitVPNs() const {
    std::set<std::string> result;
    if (!snapshot_) return result;
    for (const VPNRecord& vpn : snapshot_->vpns)
        if (splitIsActive(vpn)) result.insert(vpn.id);
    return result;
}

// The first matching test wins, so the order sets which of several obstacles the user reads: a VPN
// that is not connected while an operation runs reports the missing network configuration, not the
// running change. toggleTemporary relies on an empty result to mean that a setting exists, the VPN
// is connected and nothing else is running, so dropping a test here also drops a guard there.
std::optional<std::string> AppModel::temporaryUnavailableReason(const VPNRecord& record) const {
    const char* reason = nullptr;
    const std::optional<VPNSetting> saved = setting(record);
    if (quitting_)
        reason = "Quitting Tarnvik…";
    else if (!record.supported)
        reason = "This VPN protocol is not supported.";
    else if (!saved || saved->configuration.protectedSubnets.empty())
        reason = "Subnet not configured";
    else if (networkConflicts_.count(record.id))
        reason = "Paused (network conflict)";
    else if (!snapshot_)
        reason = "Checking helper…";
    else if (!snapshot_->installed)
        reason = "Helper not installed";
    else if (snapshot_->needsUpdate)
        reason = "Helper update required";
    else if (!snapshot_->running)
        reason = "Helper is not running";
    else if (!runtimeAvailable_)
        reason = "Split-tunneling status unavailable";
    else if (vpnControl_->request())
        reason = "Waiting for VPN connection change…";
    else if (!connected_.count(record.id))
        reason = "Waiting for VPN network configuration…";
    else if (busy_)
        reason = "Applying change…";
    // The reasons stay English lookup keys up to this point and are translated once.
    if (!reason) return std::nullopt;
    return L10n::text(reason);
}

bool AppModel::canToggleTemporary(const VPNRecord& record) const { return !temporaryUnavailableReason(record); }

// Speaks only once the override has taken effect. With the default off and an override of true,
// there is no notice while the state is pending; when it turns active the text says temporarily
// on. An override equal to the saved default gives none.
std::optional<std::string> AppModel::temporaryNotice(const VPNRecord& record) const {
    if (!runtimeAvailable_ || !connected_.count(record.id)) return std::nullopt;
    auto mode = temporaryModes_.find(record.id);
    if (mode == temporaryModes_.end() || networkConflicts_.count(record.id)) return std::nullopt;
    const bool on = mode->second;
    if (routingState(record).isActive() != on) return std::nullopt;
    if (on == enabled(record)) return std::nullopt;
    return L10n::text(on ? "Split routing temporarily on." : "Split routing temporarily off.");
}

// An obstacle hides the state, so an active VPN reads "Applying change…" during an operation. Once
// no reason is left, the VPN is connected, free of conflicts and served by a current, running
// helper, which leaves only the active, pending and off captions.
std::string AppModel::routingStatus(const VPNRecord& record) const {
    if (std::optional<std::string> reason = temporaryUnavailableReason(record)) return *reason;
    return L10n::text(routingState(record).caption());
}

} // namespace tarnvik
