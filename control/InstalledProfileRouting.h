#pragma once
// The routing of a newly installed configuration profile, applied to the settings only when the
// profile is really installed with the announced revision and VPN payload.

#include "routing/Preferences.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

// Where installedProfiles gets the user's name, the privilege and the listings from.
struct ProfileListingSource {
    std::function<std::optional<std::string>(std::uint32_t userID)> userName;
    std::function<bool()> runningAsRoot;
    // The system program's listing; for the computer's profiles when no name is given.
    std::function<PlistDict(const std::optional<std::string>& userName)> listProfiles;
};

// One run of the profiles program and how it ended.
struct ProfileListingOptions {
    std::string program; // empty: "/usr/bin/profiles" under the platform root
    double timeout = 12;
    // SIGKILL this long after the SIGTERM of the time-out.
    double killAfter = 2;
    std::size_t limit = 4 * 1024 * 1024;
};
struct ProfileListingRun {
    // Exit status, or the signal number; -1 when the run was ended by the time-out.
    int status = -1;
    // At most `limit` bytes are kept; the rest is read and dropped so the program never blocks.
    std::string output;
    std::size_t outputBytes = 0;
};

struct InstalledProfileRouting {
    std::string profileIdentifier;
    std::string payloadUUID;
    // UUID of the installed version of the profile.
    std::string revision;
    // Absent: the VPN's setting is to be removed.
    std::optional<VPNSetting> setting;

    // "profile:<identifier>:<payload UUID upper-cased>".
    std::string binding() const;
    void validate() const;

    // The settings with this record's setting put in place, removed or appended; requires exactly
    // one installed profile of this identifier and revision with a single IPSec VPN payload of this
    // payload UUID. `preferences` is not changed.
    Preferences applying(const Preferences& preferences, const PlistDict& installedProfiles) const;

    static ProfileListingSource systemListingSource();

    // The installed profiles of the user and, when running as root, of the computer, in compact form:
    // listing key -> [{"ProfileIdentifier", "ProfileUUID", "ProfileItems"}].
    static PlistDict installedProfiles(std::uint32_t userID,
                                       const ProfileListingSource& source = systemListingSource());

    static ProfileListingRun runListing(const std::vector<std::string>& arguments, const ProfileListingOptions& options);
    // The program's XML listing for the user, or for the computer without a name.
    static PlistDict listProfiles(const std::optional<std::string>& userName, const ProfileListingOptions& options = {});

    PlistValue toPlist() const;
    static InstalledProfileRouting fromPlist(const PlistValue& value);
};

} // namespace tarnvik
