#pragma once
// One VPN service of the system's VPN configuration file, as the VPN editor sees it: a draft of its
// basic settings, whether credentials are stored (never their values), the installing profile's
// identity and, where the draft cannot carry everything, a configuration profile that does.

#include "control/NativeVPNArchive.h"
#include "platform/PropertyList.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnvik::NativeVPNReader {

// The VPN configuration file under the platform root.
const std::filesystem::path& archiveURL();

// The installed configuration profiles, per owner, as "/usr/bin/profiles" lists them (15 s).
PlistDict installedProfiles();

using ProfilesSource = std::function<PlistDict()>;

// The JSON document of the service with this UUID (any letter case). archiveData replaces the
// file; profiles is called at most once, only for a service that names its installing profile.
// Throws HelperError, or the platform's error for an unreadable file or archive.
std::string read(const std::string& service, const std::optional<std::string>& archiveData = std::nullopt,
                 const ProfilesSource& profiles = installedProfiles);

// The archived on-demand rules as the rule dictionaries of a profile's VPN payload; throws
// HelperError "This file contains unsupported VPN settings." for anything not recognised.
PlistArray nativeRules(const PlistValue* value, const NativeVPNArchive& archive);

} // namespace tarnvik::NativeVPNReader
