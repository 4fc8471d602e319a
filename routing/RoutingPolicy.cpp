/*
 * Decides which VPN service a configuration belongs to and computes the IPv4 dictionary that gives
 * it split routing. The functions work on dictionaries passed in and return new values, so reading
 * and writing system state is left to the caller. The desired function builds the state to apply
 * from a complete live one, and restored computes the way back as long as sameSession still
 * recognises the connection. A separate check reports protected subnets that collide with the
 * network of a non-tunnel interface.
 */
#include "routing/RoutingPolicy.h"

#include "routing/DictionaryAccess.h"
#include "routing/HelperError.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvik::RoutingPolicy {

namespace {

// At least one digit must follow the prefix and nothing else may: utun4 passes, utun and utun4a do
// not.
bool isTunnelInterfaceName(const std::string& name) {
    constexpr std::string_view prefix = "utun";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looser than isTunnelInterfaceName: just the start is compared, so ipsec0, lo0 and a bare utun
// all match.
bool hasTunnelPrefix(const std::string& name) {
    for (std::string_view prefix : {"utun", "gif", "ipsec", "ppp", "lo"})
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

bool allStrings(const PlistArray& array) {
    return std::all_of(array.begin(), array.end(), [](const PlistValue& v) { return v.isString(); });
}

bool isIPv4(const PlistValue& v) {
    const std::string* s = v.asString();
    return s && Subnet::number(*s).has_value();
}

// True when the IPv4 dictionary describes a tunnel that is fully up.
bool complete(const PlistDict& live) {
    const std::string* interface = stringMember(live, "InterfaceName");
    if (!interface || !isTunnelInterfaceName(*interface)) return false;
    const PlistArray* addresses = arrayMember(live, "Addresses");
    if (!addresses || addresses->empty() || !std::all_of(addresses->begin(), addresses->end(), isIPv4)) return false;
    const PlistValue* router = member(live, "Router");
    if (!router || !router->isString() || std::find(addresses->begin(), addresses->end(), *router) == addresses->end())
        return false;
    const PlistValue* server = member(live, "ServerAddress");
    return server && isIPv4(*server);
}

} // namespace

// Every fingerprint field must be present and equal on both sides. A field missing from both also
// means false, so incomplete data is never taken for the same session.
bool sameSession(const PlistDict& live, const PlistDict& journalled) {
    if (live.empty()) return false;
    for (const auto& key : fingerprintFields) {
        const PlistValue* a = member(live, key);
        const PlistValue* b = member(journalled, key);
        if (!a || !b || !equal(a, b)) return false;
    }
    return true;
}

bool matchesNativeService(const PlistDict* interface, const PlistDict* ipsec) {
    // A string Type settles the answer alone, even when it is not IPSec. The ipsec dictionary is
    // consulted when the interface dictionary is null, empty or lacks such a Type.
    if (interface && !interface->empty())
        if (const std::string* type = stringMember(*interface, "Type")) return *type == "IPSec";
    if (ipsec && !ipsec->empty()) {
        const PlistValue* status = member(*ipsec, "Status");
        if (status && status->isNumber()) return integerValue(*status) == 6;
    }
    return false;
}

// Identifier and UUID must each be present on both sides and match, or be absent on both; one side
// alone is a mismatch. The identifier is compared exactly, the UUID without regard to case. A
// configuration bound to a service identifier never matches through a profile.
bool matchesProfile(const Configuration& config, const PlistDict& root, const PlistDict& payload,
                    const PlistDict& interface) {
    if (config.serviceIdentifier) return false;
    if (const std::string* identifier = stringMember(root, "PayloadIdentifier")) {
        if (!config.profileIdentifier || *config.profileIdentifier != *identifier) return false;
    } else if (config.profileIdentifier) {
        return false;
    }
    if (const std::string* uuid = stringMember(payload, "PayloadUUID")) {
        if (!config.vpnPayloadUUID || upperCased(*config.vpnPayloadUUID) != upperCased(*uuid)) return false;
    } else if (config.vpnPayloadUUID) {
        return false;
    }
    const std::string* type = stringMember(interface, "Type");
    return !interface.empty() && type && *type == "IPSec";
}

// Keeps the live routes in order and appends the protected subnets they lack. With live routes [A]
// and protected subnets [A, B], the result holds [A, B] and OverridePrimary 0. Throws instead of
// returning a partial result.
PlistDict desired(const PlistDict& live, const Configuration& config) {
    if (!complete(live)) throw HelperError("Waiting for a complete native IPsec IPv4 configuration");

    static const std::string kDestination = "DestinationAddress";
    static const std::string kMask = "SubnetMask";
    PlistArray routes;
    if (const PlistValue* existing = member(live, "AdditionalRoutes")) {
        const PlistArray* array = existing->asArray();
        if (!array || !std::all_of(array->begin(), array->end(), [](const PlistValue& v) { return v.isDictionary(); }))
            throw HelperError("Unexpected existing AdditionalRoutes value");
        for (const auto& route : *array) {
            const std::string* mask = stringMember(*route.asDictionary(), kMask);
            if (mask && *mask == "0.0.0.0")
                throw HelperError("Existing additional default route; refusing to overwrite it");
        }
        routes.reserve(array->size() + config.protectedSubnets.size());
        routes.assign(array->begin(), array->end());
    }

    // The live list can be long: index it once (views into `live`, which outlives this call)
    // instead of scanning it per subnet.
    struct Existing {
        std::string_view destination, mask;
        bool explicitRoute;
        auto key() const { return std::pair(destination, mask); }
    };
    // The views point into live rather than into routes, whose elements may move when the vector
    // grows.
    std::vector<Existing> index;
    index.reserve(routes.size());
    if (const PlistValue* existing = member(live, "AdditionalRoutes"))
        for (const auto& value : *existing->asArray()) {
            const PlistDict& route = *value.asDictionary();
            const std::string* destination = stringMember(route, kDestination);
            const std::string* mask = stringMember(route, kMask);
            // A route without both strings stays in routes but is not indexed, so it can never
            // count as covering a subnet. Naming a gateway or an interface makes a route explicit.
            if (destination && mask)
                index.push_back({*destination, *mask, route.count("GatewayAddress") || route.count("InterfaceName")});
        }
    // equal_range below needs this order and must use the same comparison.
    std::sort(index.begin(), index.end(), [](const Existing& a, const Existing& b) { return a.key() < b.key(); });

    std::vector<const Subnet*> added;
    routes.reserve(routes.size() + config.protectedSubnets.size());
    for (const auto& subnet : config.protectedSubnets) {
        const auto key = std::pair<std::string_view, std::string_view>(subnet.address, subnet.mask);
        auto [first, last] = std::equal_range(index.begin(), index.end(), Existing{key.first, key.second, false},
                                              [](const Existing& a, const Existing& b) { return a.key() < b.key(); });
        if (first != last) {
            // The live list may hold the same destination and mask several times; one explicit
            // route among them is enough to refuse.
            if (std::any_of(first, last, [](const Existing& e) { return e.explicitRoute; }))
                throw HelperError("Protected subnet already has a conflicting explicit route");
            continue;
        }
        // The index covers live routes alone, so a subnet repeated in the configuration is caught
        // here and added once.
        if (std::any_of(added.begin(), added.end(), [&](const Subnet* s) { return *s == subnet; })) continue;
        added.push_back(&subnet);
        routes.emplace_back(subnet.route());
    }

    PlistDict result;
    // Both managed keys are left out because emplace keeps an existing entry; copying them would
    // make the two calls below do nothing.
    for (const auto& [key, value] : live)
        if (key != "AdditionalRoutes" && key != "OverridePrimary") result.emplace_hint(result.end(), key, value);
    result.emplace("OverridePrimary", PlistValue(0));
    result.emplace("AdditionalRoutes", std::move(routes));
    return result;
}

// Gives nullopt when the current state belongs to another session, so old values are never put
// into a new connection. Otherwise the restoration is confined to managedFields.
std::optional<PlistDict> restored(const PlistDict& current, const PlistDict& original, const PlistDict& applied) {
    if (!sameSession(current, original)) return std::nullopt;
    return restoreOwnedFields(current, original, applied, managedFields);
}

namespace {

bool overlapsUplink(const PlistDict& service, const Configuration& config) {
    const std::string* interface = stringMember(service, "InterfaceName");
    if (!interface || hasTunnelPrefix(*interface)) return false;
    const PlistArray* addresses = arrayMember(service, "Addresses");
    const PlistArray* masks = arrayMember(service, "SubnetMasks");
    // Addresses and masks are paired by position, so lists of unequal length cannot be used. The
    // string checks also protect the dereferences in the loop.
    if (!addresses || !masks || addresses->size() != masks->size() || !allStrings(*addresses) || !allStrings(*masks))
        return false;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& address = *(*addresses)[i].asString();
        const std::string& mask = *(*masks)[i].asString();
        for (const auto& subnet : config.protectedSubnets)
            if (subnet.overlaps(address, mask)) return true;
    }
    return false;
}

} // namespace

bool overlapsUplink(const IPv4States& services, const Configuration& config) {
    return std::any_of(services.begin(), services.end(), [&](const auto& service) {
        // Null entries and values that are not dictionaries count as no overlap, and an empty list
        // gives false.
        const PlistDict* dict = service ? service->asDictionary() : nullptr;
        return dict && overlapsUplink(*dict, config);
    });
}

} // namespace tarnvik::RoutingPolicy
