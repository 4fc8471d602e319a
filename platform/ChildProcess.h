#pragma once
// Running another program to its end, for the platform's stand-in programs: standard input from
// the null device, standard output and error collected, default signal handling in the child.

#include <string>
#include <vector>

namespace tarnvik::platform::ChildProcess {

struct Result {
    // Exit status, or the signal number for a program ended by a signal; -1 when it could not start.
    int status = -1;
    std::string output;
    std::string error;
};

// Starts arguments[0] (an absolute path, used as given) with arguments[1...], default signal
// handling, standard input from the null device and standard output and error on the descriptors
// given (-1: the null device). The process ID, or -1 when it could not start.
int start(const std::vector<std::string>& arguments, int output = -1, int error = -1);

// Starts the program as start() does and waits for it, collecting what it writes. Output
// that descendants still write after it has gone is read for half a second more.
Result run(const std::vector<std::string>& arguments);

} // namespace tarnvik::platform::ChildProcess
