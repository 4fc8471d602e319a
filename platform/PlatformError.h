#pragma once
// Errors raised by the simulated platform. They pass through the system's code unchanged.

#include <stdexcept>
#include <string>

namespace tarnvik {

// A platform failure (file, decoding, process launch) with a readable description.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

// The user cancelled a system prompt. Never shown to the user.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The user cancelled the operation.") {}
};

} // namespace tarnvik
