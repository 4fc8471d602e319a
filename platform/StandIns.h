#pragma once
// The stand-in system programs that `platformctl init` installs into a platform root.

#include <string>
#include <vector>

namespace tarnvik::platform {

struct StandIn {
    std::string macPath; // where the system's code runs it, under the platform root
    std::string program; // the built program, found beside platformctl
};

// One row per stand-in. A row whose program was not built is skipped at installation.
const std::vector<StandIn>& standIns();

} // namespace tarnvik::platform
