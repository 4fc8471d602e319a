// Stand-in for /bin/ps, only `ps -p PID -o comm=`: the full path of the process's executable.

#include "platform/Launchd.h"

#include <iostream>

int main(int argc, char** argv) {
    const auto outcome = tarnvik::platform::ps(std::vector<std::string>(argv + 1, argv + argc));
    std::cout << outcome.output << std::flush;
    std::cerr << outcome.error << std::flush;
    return outcome.status;
}
