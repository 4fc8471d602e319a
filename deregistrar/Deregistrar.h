#pragma once
// Unregisters the login item of the identity this program runs under, and reports the outcome only
// by its exit status and one line of output.

#include "platform/LoginItem.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnvik::deregistrar {

inline constexpr const char* failureSentence = "Previous login registration could not be removed.";

// A failure of the program's own: 1 for a wrong command line, 2 for an item still registered after
// the attempt. Never printed.
struct DeregistrarError {
    int code;
};

// The whole program over a login item: arguments with the program path first. Returns the exit status.
int run(const std::vector<std::string>& arguments, platform::LoginItemService& service, std::ostream& out,
        std::ostream& err);
// The same, with the login item taken first; failing to take it is a failure like any other.
int run(const std::vector<std::string>& arguments,
        const std::function<std::shared_ptr<platform::LoginItemService>()>& service, std::ostream& out,
        std::ostream& err);

} // namespace tarnvik::deregistrar
