#pragma once
// The application's picture of the system: the VPN services macOS knows and the helper's state.
// It travels from its reader to the backend as a JSON document.

#include "routing/Configuration.h"
#include "routing/Preferences.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

// The identification part of a Configuration: a service binding (serviceIdentifier only) or a
// profile binding (profileIdentifier, vpnPayloadUUID, nativeServiceIdentifier).
struct BindingFields {
    std::optional<std::string> profileIdentifier;
    std::optional<std::string> vpnPayloadUUID;
    std::optional<std::string> serviceIdentifier;
    std::optional<std::string> nativeServiceIdentifier;

    // Settings for this VPN protecting one subnet; not validated.
    Configuration configuration(const Subnet& subnet, const std::optional<SplitDNS>& dns) const;

    // Absent fields are left out.
    nlohmann::json toJSON() const;
    // Every key optional; null counts as absent.
    static BindingFields fromJSON(const nlohmann::json& object);

    bool operator==(const BindingFields&) const = default;
};

struct VPNRecord {
    std::string id;        // the binding string of the VPN
    std::string name;
    std::string serviceID; // upper-case UUID
    std::string server;    // "" when none
    bool supported = false;
    std::string protocol;  // "Cisco IPsec" or "Other VPN"
    BindingFields binding;

    static VPNRecord fromJSON(const nlohmann::json& object);
    bool operator==(const VPNRecord&) const = default;
};

struct Inventory {
    std::vector<VPNRecord> vpns;
    bool installed = false;
    bool enabled = false;
    bool running = false;
    bool needsUpdate = false;
    std::optional<Preferences> configuration;
    bool metadataUpdateOnly = false;

    // Whether the helper accepts configuration requests.
    bool canConfigure() const { return installed && (!needsUpdate || metadataUpdateOnly); }

    // Decodes the document; a missing key, a null where a value is required or a value of another
    // type throws PlatformError. Unknown keys are ignored.
    static Inventory decode(std::string_view document);
};

// A JSON value as a property-list value (null members of objects left out), for records that
// decode from property lists. Throws PlatformError for a null inside an array.
PlistValue plistFromJSON(const nlohmann::json& value);

} // namespace tarnvik
