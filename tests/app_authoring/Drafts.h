#pragma once
// A draft that passes every check, for tests that change one thing at a time.

#include "app/authoring/VPNCreationDraft.h"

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

} // namespace tarnvik::testing
