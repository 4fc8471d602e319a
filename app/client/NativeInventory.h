#pragma once
// Builds the inventory document from the system's own stores: the VPN services of the VPN
// configuration file, the helper's installation state from its files and launchd, its settings
// file, and (for profile-installed VPNs) the installed profiles. Reads only; never writes.

#include "app/client/NativeVPNReader.h"
#include "control/InstallationPaths.h"
#include "control/RuntimeProcess.h"
#include "platform/PropertyList.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::NativeInventory {

using Command = std::function<CommandResult(const std::vector<std::string>&)>;

// RuntimeProcess::run with an 8-second time-out.
Command defaultCommand();

// The inventory document (JSON). Throws the first error met; there is no partial result.
std::string read(const std::filesystem::path& bundleBinary, const std::string& clientRequirement,
                 const InstallationPaths& paths = {}, const std::optional<std::string>& archiveData = std::nullopt,
                 const Command& command = defaultCommand(),
                 const NativeVPNReader::ProfilesSource& profiles = NativeVPNReader::installedProfiles);

// Completes the native service of profile-bound connections from the VPN list; true when it did.
bool hydrateServiceHints(PlistDict& settings, const PlistArray& vpns);

// Takes over the split DNS that installed profiles declare; true when it changed anything.
bool hydrateProfileDNS(PlistDict& settings, const PlistDict& profiles);

} // namespace tarnvik::NativeInventory
