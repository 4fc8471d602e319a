#pragma once
// Shared by the authoring tests: a draft that passes every check, and the text of a failure.

#include "app/fixtures/OfficeDraft.h"

#include <exception>
#include <functional>
#include <string>

namespace tarnvik::testing {

using fixtures::officeDraft;

// The error text of body, or "" when it returns.
inline std::string failure(const std::function<void()>& body) {
    try {
        body();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace tarnvik::testing
