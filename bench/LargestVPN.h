#pragma once
// The largest configuration the settings accept for one VPN: 32 subnets, 8 DNS servers, 32 domains.

#include "routing/Configuration.h"

#include <string>

namespace tarnvik::bench {

inline Configuration largestVPN(const std::string& service) {
    Configuration c;
    c.serviceIdentifier = service;
    for (int i = 0; i < 32; ++i) c.protectedSubnets.push_back({"10." + std::to_string(i) + ".0.0", "255.255.0.0"});
    SplitDNS dns;
    for (int i = 0; i < 8; ++i) dns.serverAddresses.push_back("10.0.0." + std::to_string(i + 1));
    for (int i = 0; i < 32; ++i) dns.matchDomains.push_back("team" + std::to_string(i) + ".corp.example");
    c.dns = dns;
    return c;
}

} // namespace tarnvik::bench
