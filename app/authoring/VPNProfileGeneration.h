#pragma once
// The configuration profile generated from a checked draft, what it installs, and its staging for the
// system's profile installer.

#include "app/authoring/VPNCreationDraft.h"
#include "app/client/Inventory.h"
#include "routing/Configuration.h"
#include "routing/Preferences.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tarnvik {

struct VPNCreationMetadata {
    std::string name;
    std::string profileIdentifier;
    std::string payloadUUID;
    std::optional<Subnet> subnet;
    std::optional<SplitDNS> dns;
    bool splitEnabled = false;

    // Whether the record is the VPN that this profile installs.
    bool matches(const VPNRecord& record) const;
    // The split routing to register for that VPN; nullopt without a subnet. Throws HelperError.
    std::optional<VPNSetting> setting(const VPNRecord& record) const;

    bool operator==(const VPNCreationMetadata&) const = default;
};

struct PreparedVPNProfile {
    VPNCreationMetadata metadata;
    std::string data; // the profile as an XML property list
};

namespace VPNProfileGeneration {

inline constexpr const char* identifierPrefix = "net.morvell.util.tarnvik.vpn.";

// The values that the draft's checks established.
struct Inputs {
    std::string name;   // trimmed
    std::string server; // trimmed
    std::optional<Subnet> subnet;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    std::optional<SplitDNS> dns;
};

// Step after the checks: fresh identifiers, payloads, the XML bytes. Throws HelperError from the
// domain normalisation and the property-list writer's PlatformError.
PreparedVPNProfile generate(const VPNCreationDraft& draft, const Inputs& inputs);

} // namespace VPNProfileGeneration

namespace VPNProfileFiles {

// The user's private temporary directory: $XDG_RUNTIME_DIR when set, else the process's temporary
// directory.
std::filesystem::path temporaryDirectory();

// Writes "VPN.mobileconfig" (0600) into a new "Tarnvik-VPN-<UUID>" (0700); nothing is left behind on
// failure. Throws PlatformError.
std::filesystem::path stage(const std::string& data,
                            const std::filesystem::path& temporary = temporaryDirectory());

// Removes a directory made by stage; anything else is left alone. Never fails.
void remove(const std::filesystem::path& url, const std::filesystem::path& temporary = temporaryDirectory());

} // namespace VPNProfileFiles

} // namespace tarnvik
