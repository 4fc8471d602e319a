#pragma once
// The one way both programs run another program: no shell, no search path, bounded in time.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik {

struct CommandResult {
    // Exit status, or the signal number for a program ended by a signal.
    std::int32_t status = 0;
    std::vector<std::uint8_t> output;
    std::vector<std::uint8_t> error;

    CommandResult() = default;
    CommandResult(std::int32_t status, std::vector<std::uint8_t> output = {}, std::vector<std::uint8_t> error = {})
        : status(status), output(std::move(output)), error(std::move(error)) {}

    // Standard output as UTF-8; invalid sequences become U+FFFD.
    std::string text() const;
};

namespace RuntimeProcess {

// After the program has been reaped, how long pipes still held open by its descendants are drained.
inline constexpr double pipeGraceSeconds = 0.5;

// Runs arguments[0] (an absolute path, used as given) with arguments[1...]; stdin is /dev/null.
// SIGTERM at the time-out, SIGKILL two seconds later. A non-zero status is not an error.
CommandResult run(const std::vector<std::string>& arguments, double timeout = 20);

// Like run, but requires status 0 and returns standard output. A failure throws the trimmed
// error output as a HelperError, or CancellationError when the user cancelled a system prompt.
std::vector<std::uint8_t> checked(const std::vector<std::string>& arguments, double timeout = 20);

} // namespace RuntimeProcess

// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(const std::vector<std::uint8_t>& bytes);

// Text without white space and line breaks at either end.
std::string trimWhitespace(const std::string& text);

} // namespace tarnvik
