#pragma once
// What an operation ended with: "" when it passed, the sentence of a HelperError, or
// kPlatformFailure for an error of the platform that passed through.

#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <string>

namespace tarnvik::testing {

inline const std::string kPlatformFailure = "<platform error>";

template <class F>
std::string outcome(F&& f) {
    try {
        f();
    } catch (const HelperError& e) {
        return e.what();
    } catch (const PlatformError&) {
        return kPlatformFailure;
    }
    return "";
}

} // namespace tarnvik::testing
