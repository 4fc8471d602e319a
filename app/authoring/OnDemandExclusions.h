#pragma once
// The two on-demand exclusions of a VPN draft besides its WLAN names.

#include <nlohmann/json.hpp>

#include <string>

namespace tarnvik {

struct OnDemandExclusions {
    bool targetDNS = false; // leave the VPN alone when the network's DNS servers are the VPN's
    std::string probeURL;   // leave the VPN alone when this URL answers; as typed

    bool isEmpty() const { return !targetDNS && probeURL.empty(); }

    bool operator==(const OnDemandExclusions&) const = default;
};

// Both keys are required; nlohmann's own error for a missing key or a wrong type.
void to_json(nlohmann::json& json, const OnDemandExclusions& value);
void from_json(const nlohmann::json& json, OnDemandExclusions& value);

} // namespace tarnvik
