#pragma once
// An installed VPN as the editor and the export receive it: its definition without secrets, the
// installed profile's identity, and which secrets macOS keeps for it and where.

#include "app/authoring/VPNCredentials.h"
#include "app/authoring/VPNDefinition.h"
#include "app/client/Inventory.h"
#include "routing/Preferences.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnvik {

struct VPNDefinitionSource {
    VPNDefinition definition;
    std::optional<VPNProfileIdentity> identity;
    bool canUpdate = false;
    std::optional<std::string> note;
    VPNStoredCredentials credentials;
    VPNCredentialReferences credentialReferences;
};

namespace VPNDefinitionReader {
// The native reader's document for the record's service, decoded. Blocking.
VPNDefinitionSource read(const VPNRecord& record, const std::optional<VPNSetting>& setting);
// Secrets taken out, the original profile stripped, the draft refilled from it and the setting.
VPNDefinitionSource decodeInstalled(std::string_view json, const std::optional<VPNSetting>& setting);
} // namespace VPNDefinitionReader

} // namespace tarnvik
