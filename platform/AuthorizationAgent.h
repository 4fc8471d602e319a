#pragma once
// The agent program that answers interactive authorization requests for a platform root.
//
// The program at <root>/var/db/platform/authorization-agent (root-owned, writable by nobody else)
// is run as the requesting user with the arguments: right name, user name, prompt text. Exit
// status 0 allows, 2 cancels, anything else (or no answer within the time limit) denies. With no
// trustworthy program there, every request is denied.

#include "platform/Authorization.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::platform {

std::filesystem::path authorizationAgentProgram(const std::filesystem::path& root);

// Whether the agent program is one that root would run (root-owned, written by nobody else).
bool authorizationAgentInstalled(const std::filesystem::path& program);

// Runs an agent program that root would run with the arguments after its path, standard input and
// output on /dev/null; as `user` (with that user's groups) when given, else as the caller. Its exit
// status, or nullopt when it is not trustworthy, could not start, died by a signal or was killed
// past the timeout.
std::optional<int> runAgentProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, std::optional<std::uint32_t> user = std::nullopt);

// The account name of a user ID (the number as text when there is none).
std::string userName(std::uint32_t uid);

class ProgramAuthorizationAgent : public AuthorizationAgent {
public:
    explicit ProgramAuthorizationAgent(std::filesystem::path program, double timeoutSeconds = 300);
    AuthorizationDecision decide(const AuthorizationAgentRequest& request) override;

private:
    std::filesystem::path program_;
    double timeout_;
};

} // namespace tarnvik::platform
