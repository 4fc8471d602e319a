#pragma once
// The editor form's rules that do not depend on its widgets: when "Save" and "Export…" may be
// pressed, when the probe URL is reported, which draft values count as the user's input, and how
// the optional "Disconnect on sleep" reads and is stored.

#include "app/authoring/VPNCreationDraft.h"

#include <optional>
#include <string>

namespace tarnvik {

struct VPNEditorState {
    bool modelBusy = false;
    bool hasSnapshot = false;
    bool preparing = false;
    bool invalidDomainEntry = false;
    bool canSaveCredentials = true;
};

namespace VPNEditorRules {
bool saveEnabled(const VPNEditorState& state);
bool exportEnabled(const VPNEditorState& state);
// The target-network checkbox is disabled only while off with no DNS servers in the draft.
bool targetDNSEnabled(const VPNCreationDraft& draft);
bool disconnectOnSleepShown(const VPNCreationDraft& draft);
void setDisconnectOnSleep(VPNCreationDraft& draft, bool on);
} // namespace VPNEditorRules

// The probe URL is judged once its field has lost focus, and again only after the next focus loss
// once its text changed.
class ProbeURLCheck {
public:
    void focusChanged(bool focused);
    void textChanged() { checked_ = false; }
    bool checked() const { return checked_; }
    // Whether the red message is shown for this text.
    bool showsError(const std::string& probeURL) const;

private:
    bool checked_ = false;
};

// Each draft value the form reports; true when it differs from the one before, never for the first.
class DraftChanges {
public:
    bool changed(const VPNCreationDraft& draft);

private:
    std::optional<VPNCreationDraft> last_;
};

} // namespace tarnvik
