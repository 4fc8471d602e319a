#pragma once
// The one error the system reports: a single user-visible English sentence.

#include <stdexcept>
#include <string>

namespace tarnvik {

class HelperError : public std::runtime_error {
public:
    explicit HelperError(const std::string& sentence) : std::runtime_error(sentence) {}
    const char* description() const noexcept { return what(); }
};

} // namespace tarnvik
