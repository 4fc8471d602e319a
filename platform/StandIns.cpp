#include "platform/StandIns.h"

namespace tarnvik::platform {

const std::vector<StandIn>& standIns() {
    static const std::vector<StandIn> table = {
        {"/bin/launchctl", "standin-launchctl"},
        {"/bin/ps", "standin-ps"},
        {"/usr/bin/profiles", "standin-profiles"},
        {"/usr/bin/osascript", "standin-osascript"},
    };
    return table;
}

} // namespace tarnvik::platform
