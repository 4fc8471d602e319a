/*
 * Decodes the JSON picture of the system into typed records and converts JSON to property-list
 * values. Inventory::decode parses the text and reads its members through strict helpers that
 * throw PlatformError at the first value that is missing or of another type, so a caller gets a
 * complete Inventory or none. The optional settings take a detour through PlistValue, because
 * Preferences decodes from property lists.
 */
#include "app/client/Inventory.h"

#include "platform/PlatformError.h"

namespace tarnvik {
namespace {

constexpr const char* missingError = "The data couldn't be read because it is missing.";
constexpr const char* formatError = "The data couldn't be read because it isn't in the correct format.";

// A container that is no object is a format error, while an absent key and an explicit null both
// give the missing-data error. The returned reference points into object and must not outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw PlatformError(formatError);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw PlatformError(missingError);
    return *it;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_string()) throw PlatformError(formatError);
    return value.get<std::string>();
}

bool requiredBool(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_boolean()) throw PlatformError(formatError);
    return value.get<bool>();
}

// Does not check that object is an object; BindingFields::fromJSON does so before calling. Absent
// and null both give nullopt, but a value of another type still throws.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw PlatformError(formatError);
    return it->get<std::string>();
}

} // namespace

Configuration BindingFields::configuration(const Subnet& subnet, const std::optional<SplitDNS>& dns) const {
    Configuration config;
    config.profileIdentifier = profileIdentifier;
    config.vpnPayloadUUID = vpnPayloadUUID;
    config.serviceIdentifier = serviceIdentifier;
    config.nativeServiceIdentifier = nativeServiceIdentifier;
    config.protectedSubnets = {subnet};
    config.dns = dns;
    return config;
}

nlohmann::json BindingFields::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    if (profileIdentifier) object["profileIdentifier"] = *profileIdentifier;
    if (vpnPayloadUUID) object["vpnPayloadUUID"] = *vpnPayloadUUID;
    if (serviceIdentifier) object["serviceIdentifier"] = *serviceIdentifier;
    if (nativeServiceIdentifier) object["nativeServiceIdentifier"] = *nativeServiceIdentifier;
    return object;
}

BindingFields BindingFields::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) throw PlatformError(formatError);
    // The values follow the declaration order of the four fields. These share one type, so
    // reordering the members would swap values without a compile error.
    return {optionalString(object, "profileIdentifier"), optionalString(object, "vpnPayloadUUID"),
            optionalString(object, "serviceIdentifier"), optionalString(object, "nativeServiceIdentifier")};
}

VPNRecord VPNRecord::fromJSON(const nlohmann::json& object) {
    VPNRecord record;
    record.id = requiredString(object, "id");
    record.name = requiredString(object, "name");
    record.serviceID = requiredString(object, "serviceID");
    record.server = requiredString(object, "server");
    record.supported = requiredBool(object, "supported");
    record.protocol = requiredString(object, "protocol");
    record.binding = BindingFields::fromJSON(member(object, "binding"));
    return record;
}

Inventory Inventory::decode(std::string_view document) {
    // With exceptions turned off, the parser reports bad text as a discarded value, so callers see
    // PlatformError instead of an exception of the JSON library.
    nlohmann::json root = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
    if (root.is_discarded()) throw PlatformError(formatError);
    Inventory inventory;
    const nlohmann::json& vpns = member(root, "vpns");
    if (!vpns.is_array()) throw PlatformError(formatError);
    for (const auto& vpn : vpns) inventory.vpns.push_back(VPNRecord::fromJSON(vpn));
    inventory.installed = requiredBool(root, "installed");
    inventory.enabled = requiredBool(root, "enabled");
    inventory.running = requiredBool(root, "running");
    inventory.needsUpdate = requiredBool(root, "needsUpdate");
    inventory.metadataUpdateOnly = requiredBool(root, "metadataUpdateOnly");
    auto configuration = root.find("configuration");
    // Absent and null both leave the field empty, which means there are no settings.
    if (configuration != root.end() && !configuration->is_null()) {
        if (!configuration->is_object()) throw PlatformError(formatError);
        inventory.configuration = Preferences::fromPlist(plistFromJSON(*configuration));
    }
    return inventory;
}

PlistValue plistFromJSON(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        PlistDict dict;
        for (const auto& [key, element] : value.items())
            if (!element.is_null()) dict.emplace(key, plistFromJSON(element));
        return dict;
    }
    case nlohmann::json::value_t::array: {
        PlistArray array;
        for (const auto& element : value) {
            // Dropping a null here would shift the later elements, so it is an error, unlike a
            // null member of an object.
            if (element.is_null()) throw PlatformError(missingError);
            array.push_back(plistFromJSON(element));
        }
        return array;
    }
    case nlohmann::json::value_t::string:
        return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
        // The parser stores non-negative integers as unsigned. Values up to 9223372036854775807
        // fit the signed property-list integer; 9223372036854775808 and above become doubles and
        // may lose low digits.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return value.get<double>();
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    // Reached by a null that is itself the value to convert, since the loops above deal with
    // nested ones.
    default:
        throw PlatformError(formatError);
    }
}

} // namespace tarnvik
