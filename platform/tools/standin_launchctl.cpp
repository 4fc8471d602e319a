// Stand-in for /bin/launchctl: the system domain's jobs, kept under the platform root.

#include "platform/Launchd.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        const auto outcome = tarnvik::platform::launchctlOnDisk(std::vector<std::string>(argv + 1, argv + argc));
        std::cout << outcome.output << std::flush;
        std::cerr << outcome.error << std::flush;
        return outcome.status;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
