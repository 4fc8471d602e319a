#pragma once
// The list of VPNs with split routing (the daemon's settings file), and the checks that every
// privileged reader applies to what it trusts.

#include "routing/Configuration.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

struct VPNSetting {
    Configuration configuration;
    bool enabled = false;

    PlistValue toPlist() const;
    static VPNSetting fromPlist(const PlistValue& value);
};

struct Preferences {
    std::vector<VPNSetting> connections;

    // The entries whose saved default is on, in list order.
    std::vector<VPNSetting> enabled() const;
    void validate() const;
    // The first entry whose binding equals `binding` exactly.
    std::optional<VPNSetting> setting(const std::string& binding) const;
    // Replaces every entry of the same binding by `entry`, appended at the end.
    void set(VPNSetting entry);

    // Reads (after requireRootOwned when privileged), decodes any property-list format, validates.
    static Preferences load(const std::string& path, bool privileged);

    PlistValue toPlist() const;
    static Preferences fromPlist(const PlistValue& value);
};

namespace VPNConflict {
// Whether some protected subnet of `a` overlaps some protected subnet of `b`.
bool overlaps(const Configuration& a, const Configuration& b);
} // namespace VPNConflict

// Owner root, no group or other write permission, not a symbolic link (the item itself, not its
// parents). A missing item is the platform's error.
void requireRootOwned(const std::string& path);

// Whether any scalar is a Unicode control (Cc) or format (Cf) character; text that is not valid
// UTF-8 counts as containing one.
bool containsControlCharacter(std::string_view text);

// The whole file at `path`. When privileged, the checks of requireRootOwned are applied to the very
// file that is read (opened without following a final symbolic link), so nothing can be swapped
// in between the check and the read.
std::string readFileChecked(const std::string& path, bool privileged);

} // namespace tarnvik
