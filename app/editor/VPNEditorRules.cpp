/*
 * Decides from plain values which form controls may act, and remembers two things between calls,
 * the probe field's last focus loss and the previous draft, so that the form need not store them.
 */
#include "app/editor/VPNEditorRules.h"

#include "app/authoring/AuthoringText.h"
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

// A blank field is no error, even after the focus has left it.
bool ProbeURLCheck::showsError(const std::string& probeURL) const {
    if (!checked_) return false;
    // Trimmed as the save trims it, so the field never disagrees with Save.
    const std::string trimmed = AuthoringText::trimmed(probeURL);
    return !trimmed.empty() && !OnDemandRules::validProbeURL(trimmed);
}

// Compares with the draft of the previous call, not with the first one: the drafts A, B, A give
// false, true, true.
bool DraftChanges::changed(const VPNCreationDraft& draft) {
    const bool differs = last_ && !(*last_ == draft);
    last_ = draft;
    return differs;
}

} // namespace tarnvik
