/*
 * Pairs each macOS path with the program that stands in for it, in a constant table built on the
 * first call and returned by reference.
 */
#include "platform/StandIns.h"

namespace tarnvik::platform {

const std::vector<StandIn>& standIns() {
    static const std::vector<StandIn> table = {
        {"/bin/launchctl", "standin-launchctl"},
        {"/bin/ps", "standin-ps"},
        {"/usr/bin/profiles", "standin-profiles"},
        {"/usr/bin/osascript", "standin-osascript"},
        {"/usr/libexec/platformd", "platformd"},
        {"/usr/lib/system/libsystem_networkextension.dylib", "libsystem_networkextension.dylib"},
    };
    return table;
}

} // namespace tarnvik::platform
