#pragma once
// The application's client of the helper's control service: requests over XPC with the
// authorization right where needed, the temporary-routing status, and stopping the helper.
// Every call blocks its thread; callers run them off the main thread.

#include "control/ControlRequest.h"
#include "platform/Authorization.h"
#include "platform/CodeSigning.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnvik::NativeControl {

// What the client works with; standard() is the application's, tests replace parts.
struct Environment {
    std::filesystem::path daemon;           // the helper executable inside the application bundle
    platform::CodeSigning* signing = nullptr;
    platform::AuthorizationServices* authorization = nullptr;
    // A checked program run (argument list, time-out in seconds) returning standard output.
    std::function<std::vector<std::uint8_t>(const std::vector<std::string>&, double)> process;
    double replyTimeout = 55;  // seconds of waiting for the service's answer
    double stopTimeout = 10;   // seconds of waiting for the helper to end after "shutdown"
    double pollInterval = 0.1;

    static Environment standard();
};

// Sends the request; "configure" first obtains the authorization right with the prompt. The
// service's failure text is thrown as a HelperError; a cancelled prompt as CancellationError.
void execute(const ControlRequest& request, const Environment& environment = Environment::standard());

// Binding -> enabled of the temporary overrides that belong to the current connections.
std::map<std::string, bool> temporaryStatus(const Environment& environment = Environment::standard());

// Whether launchd reports the helper's job as running.
bool daemonIsRunning(const Environment& environment = Environment::standard());

// "shutdown", then waits (monotonic clock) until the job no longer runs.
void stopDaemon(const Environment& environment = Environment::standard());

} // namespace tarnvik::NativeControl
