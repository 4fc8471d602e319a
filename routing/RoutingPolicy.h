#pragma once
// Split routing over the dynamic store's IPv4 dictionary of a VPN service: which service is the
// VPN, what its IPv4 dictionary must become, and how to put back only what we wrote. Pure functions.

#include "platform/PropertyList.h"
#include "routing/Configuration.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::RoutingPolicy {

// The IPv4 keys split routing owns, in this order.
inline const std::array<std::string, 2> managedFields = {"OverridePrimary", "AdditionalRoutes"};

// The IPv4 keys that together identify one connection of the VPN, in this order.
inline const std::array<std::string, 4> fingerprintFields = {"InterfaceName", "Addresses", "Router",
                                                              "ServerAddress"};

// Whether the live IPv4 dictionary belongs to the same connection as the journalled one.
bool sameSession(const PlistDict& live, const PlistDict& journalled);

// Whether a service is a built-in IPsec VPN, from its Interface and IPSec dictionaries.
bool matchesNativeService(const PlistDict* interface, const PlistDict* ipsec);

// Whether a service was installed by the configuration's profile payload.
bool matchesProfile(const Configuration& config, const PlistDict& root, const PlistDict& payload,
                    const PlistDict& interface);

// The IPv4 dictionary to write for the live one. Throws HelperError.
PlistDict desired(const PlistDict& live, const Configuration& config);

// The owned fields put back, or nullopt when the live dictionary is another connection's.
std::optional<PlistDict> restored(const PlistDict& current, const PlistDict& original, const PlistDict& applied);

// Services' IPv4 dictionaries as the store shares them.
using IPv4States = std::vector<std::shared_ptr<const PlistValue>>;

// Whether a local (non-tunnel) network among the services' IPv4 dictionaries shares addresses
// with a protected subnet (values that are no dictionary are passed over).
bool overlapsUplink(const IPv4States& services, const Configuration& config);

} // namespace tarnvik::RoutingPolicy
