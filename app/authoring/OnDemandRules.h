#pragma once
// On-demand rule lists of a Cisco IPsec VPN payload: built from a draft, merged into an original
// profile's rules (rules the editor does not manage survive), and read back. Pure functions.

#include "app/authoring/VPNCreationDraft.h"
#include "platform/PropertyList.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik::OnDemandRules {

// WLAN, DNS and URL exclusions of the draft, in this order.
PlistArray generated(const VPNCreationDraft& draft);
PlistArray merge(const PlistArray& rules, const std::vector<std::string>& originalServers, const VPNCreationDraft& value);

// "ConnectIfNeeded" parameter dictionaries of the "EvaluateConnection" rules, in order.
std::vector<PlistDict> connectParameters(const PlistArray& rules);
// The given domains and servers, or when empty the sorted union from the connect rules.
std::pair<std::vector<std::string>, std::vector<std::string>> sharedValues(const PlistArray& rules,
                                                                           const std::vector<std::string>& domains,
                                                                           const std::vector<std::string>& servers);
// Each domain in the spelling(s) under which the original rules (or the fallback) had it.
std::vector<std::string> preservingMatchSyntax(const std::vector<std::string>& domains, const PlistArray& from,
                                               const std::vector<std::string>& fallback);
std::optional<OnDemandExclusions> exclusions(const PlistArray& rules, const std::vector<std::string>& servers);

bool isWiFiExclusion(const PlistValue& rule);
bool isDNSExclusion(const PlistValue& rule, const std::vector<std::string>& servers);
bool isURLExclusion(const PlistValue& rule);

// An http or https URL with a host, no credentials, no fragment, a port 1-65535 if any; parsed
// strictly (nothing repaired or percent-encoded), at most 2048 bytes, no control characters.
bool validProbeURL(std::string_view text);

} // namespace tarnvik::OnDemandRules
