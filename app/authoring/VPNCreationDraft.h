#pragma once
// The editable description of one Cisco IPsec VPN, kept exactly as typed; checked and turned into a
// configuration profile only by prepare.

#include "app/authoring/OnDemandExclusions.h"
#include "app/client/Inventory.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

struct PreparedVPNProfile;

struct VPNCreationDraft {
    std::string name;
    std::string server;
    std::string group;
    std::string username;
    std::string sharedSecret;
    std::string password;
    bool splitEnabled = false;
    std::string subnet;
    std::string dnsServers;
    std::string domains;
    bool onDemand = false;
    std::optional<bool> disconnectOnSleep;
    std::string excludedSSIDs;
    std::optional<OnDemandExclusions> onDemandExclusions;
    std::string organization;
    std::string profileDescription;

    // A list field split at "," ";" LF CR tab and blank, pieces trimmed, empty ones dropped.
    static std::vector<std::string> list(std::string_view text);
    // Lower-case host name: dot-separated labels of a-z, 0-9 and "-", at most 253 bytes.
    static bool validDomain(std::string_view text);

    // excludedSSIDs split at line breaks, empty lines dropped, names not trimmed.
    std::vector<std::string> wifiExclusions() const;
    const std::string& effectiveGroup() const { return group.empty() ? username : group; }

    bool excludeTargetDNS() const;
    void setExcludeTargetDNS(bool value);
    std::string exclusionProbeURL() const;
    void setExclusionProbeURL(std::string value);

    // The old values are overwritten before they are dropped.
    void clearSecrets();

    // Checks the draft in its fixed order (HelperError with the first failing check's sentence),
    // then generates the profile with fresh identifiers.
    PreparedVPNProfile prepare(const std::vector<VPNRecord>& existing, bool requiresCredentials,
                               bool requiresDomainRule) const;

    bool operator==(const VPNCreationDraft&) const = default;
};

// Optional keys are written only when present; every other key is required when decoding
// (nlohmann's error otherwise), and unknown keys are ignored.
void to_json(nlohmann::json& json, const VPNCreationDraft& draft);
void from_json(const nlohmann::json& json, VPNCreationDraft& draft);

} // namespace tarnvik
