#pragma once
// The unit in which a VPN moves around: its draft with the original configuration profile, the bounded
// reading of profile bytes, the import of a configuration profile, and the preparation of a profile
// to install or export.

#include "app/authoring/VPNCreationDraft.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "platform/PropertyList.h"
#include "routing/Configuration.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvik {

struct VPNProfileIdentity {
    std::string profileIdentifier;
    std::string profileUUID;
    std::string payloadIdentifier;
    std::string payloadUUID;

    bool operator==(const VPNProfileIdentity&) const = default;
};

struct VPNDefinition {
    VPNCreationDraft draft;
    std::optional<std::string> profile; // property-list bytes
    bool includesRouting = true;

    inline static constexpr std::size_t maxValues = 65536;
    inline static constexpr int maxDepth = 32;

    // The root dictionary of profile bytes, at most 65,536 values and 32 levels deep. Throws the
    // reader's PlatformError or HelperError.
    static PlistDict dictionary(std::string_view bytes);

    // Definitions of the supported Cisco IPsec payloads, with localised notices. Throws HelperError.
    static std::pair<std::vector<VPNDefinition>, std::vector<std::string>>
    readProfile(std::string_view bytes, const std::optional<SplitDNS>& fallbackDNS = std::nullopt);

    // Whether the original profile's match domains are not in the form split routing uses.
    bool needsDNSProfileUpdate() const;

    // The profile to install or export, merged into the original profile when there is one.
    PreparedVPNProfile prepared(const std::vector<VPNRecord>& existing,
                                const std::optional<VPNProfileIdentity>& identity = std::nullopt,
                                bool asTemplate = false) const;

    bool operator==(const VPNDefinition&) const = default;
};

void to_json(nlohmann::json& json, const VPNProfileIdentity& value);
void from_json(const nlohmann::json& json, VPNProfileIdentity& value);
// "profile" as base64 text, written only when present; "draft" and "includesRouting" required.
void to_json(nlohmann::json& json, const VPNDefinition& value);
void from_json(const nlohmann::json& json, VPNDefinition& value);

} // namespace tarnvik
