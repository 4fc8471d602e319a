#pragma once
// A VPN service's network connection, as far as the application reads it: its extended status.
// The simulated VPN keeps each service's state in "/var/run/platform/vpn/<service ID>.plist"
// (readable by all): "Status" 0-5 and, while connected, "ConnectTime" in seconds of boot-time uptime.

#include "platform/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tarnvik::platform {

// The state file of a service under the platform root.
std::filesystem::path vpnStateFile(const std::string& serviceID);

// The extended status of the service: {"Status": n, "IPSec": {"Status": n, "ConnectTime": t}},
// "ConnectTime" only for a connected service that has one. nullopt when no connection can be made
// for the ID (not a UUID) or its state cannot be read.
std::optional<PlistValue> copyExtendedStatus(const std::string& serviceID);

} // namespace tarnvik::platform
