#pragma once
// Shared by the authoring tests: a draft that passes every check, and the text of a failure.

#include "app/authoring/VPNCreationDraft.h"

#include <exception>
#include <functional>
#include <string>

namespace tarnvik::testing {

inline VPNCreationDraft officeDraft() {
    VPNCreationDraft draft;
    draft.name = "Office";
    draft.server = "vpn.example.com";
    draft.group = "staff";
    draft.username = "ada";
    draft.sharedSecret = "secret";
    draft.password = "pw";
    return draft;
}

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
