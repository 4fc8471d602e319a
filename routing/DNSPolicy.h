#pragma once
// Split DNS over the dynamic store's DNS dictionary of a VPN service: what to write, and how to put
// back only what we wrote. Pure functions; callable from any thread.

#include "platform/PropertyList.h"
#include "routing/Configuration.h"

#include <array>
#include <string>
#include <vector>

namespace tarnvik::DNSPolicy {

// The keys of the DNS dictionary that split DNS owns, in this order.
inline const std::array<std::string, 3> managedFields = {
    "ServerAddresses", "SupplementalMatchDomains", "SupplementalMatchDomainsNoSearch"};

// Drops one leading dot and case-insensitive repeats (the first form wins, order kept).
// Throws HelperError "Conflicting VPN DNS domain settings" for a domain that ends up empty.
std::vector<std::string> resolverDomains(const std::vector<std::string>& domains);

// The DNS dictionary to write for the live one. Throws HelperError.
PlistDict desired(const PlistDict& current, const SplitDNS& config);

// The live dictionary with each owned field that is still as we wrote it set back to its value
// from before the change (or removed when it had none).
PlistDict restored(const PlistDict& current, const PlistDict& original, const PlistDict& applied);

} // namespace tarnvik::DNSPolicy
