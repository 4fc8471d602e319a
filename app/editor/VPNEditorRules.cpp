#include "app/editor/VPNEditorRules.h"

#include "app/authoring/OnDemandRules.h"

namespace tarnvik {

namespace VPNEditorRules {

bool saveEnabled(const VPNEditorState& state) {
    return !state.modelBusy && state.hasSnapshot && !state.preparing && !state.invalidDomainEntry &&
           state.canSaveCredentials;
}

bool exportEnabled(const VPNEditorState& state) {
    return !state.preparing && !state.modelBusy && !state.invalidDomainEntry;
}

bool targetDNSEnabled(const VPNCreationDraft& draft) {
    return draft.excludeTargetDNS() || !VPNCreationDraft::list(draft.dnsServers).empty();
}

bool disconnectOnSleepShown(const VPNCreationDraft& draft) { return draft.disconnectOnSleep.value_or(false); }

void setDisconnectOnSleep(VPNCreationDraft& draft, bool on) { draft.disconnectOnSleep = on; }

} // namespace VPNEditorRules

void ProbeURLCheck::focusChanged(bool focused) {
    if (!focused) checked_ = true;
}

bool ProbeURLCheck::showsError(const std::string& probeURL) const {
    if (!checked_) return false;
    const auto first = probeURL.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return false;
    const auto last = probeURL.find_last_not_of(" \t\n\r\f\v");
    return !OnDemandRules::validProbeURL(probeURL.substr(first, last - first + 1));
}

bool DraftChanges::changed(const VPNCreationDraft& draft) {
    const bool differs = last_ && !(*last_ == draft);
    last_ = draft;
    return differs;
}

} // namespace tarnvik
