#pragma once
// The authorization right that guards configuration changes: defining it, removing it, and
// checking the token that came with a request.

#include "control/ControlRequest.h"
#include "platform/Authorization.h"

#include <cstdint>
#include <iostream>
#include <vector>

namespace tarnvik::ControlAuthorization {

// Returns at once for requests that need no authorization; otherwise the token must be the
// external form of an authorization that already holds the right (no interaction).
void verify(const std::vector<std::uint8_t>& token, const ControlRequest& request,
            platform::AuthorizationServices& services = platform::authorizationServices());

// Defines the right, or confirms an identical definition; prints "created" or "existing".
void installRight(platform::AuthorizationServices& services = platform::authorizationServices(),
                  std::ostream& out = std::cout);

// Removes the right; nothing defined is success.
void removeRight(platform::AuthorizationServices& services = platform::authorizationServices());

} // namespace tarnvik::ControlAuthorization
