#pragma once
// One request to the control service, and the strict decoder every received request goes through.

#include "control/InstalledProfileRouting.h"
#include "routing/ConnectionSession.h"
#include "routing/Preferences.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

struct ControlRequest {
    // "configure", "temporary", "shutdown" or "profile".
    std::string action;
    std::optional<Preferences> configuration;
    std::optional<TemporaryRequest> temporary;
    std::optional<InstalledProfileRouting> profile;

    ControlRequest(std::string action, std::optional<Preferences> configuration,
                   std::optional<TemporaryRequest> temporary = std::nullopt,
                   std::optional<InstalledProfileRouting> profile = std::nullopt);

    // False for "temporary", "shutdown" and "profile"; true for every other action.
    bool requiresAuthorization() const;

    // Size limit before parsing, then any property-list format, the key whitelist, the record
    // decoding and the shape and validation of the action. The failure's text is the reply.
    static ControlRequest decode(std::string_view bytes);
    static ControlRequest decode(const std::vector<std::uint8_t>& bytes);

    PlistValue toPlist() const;
    static ControlRequest fromPlist(const PlistValue& value);
};

namespace ControlRequestLimits {
inline constexpr std::size_t maxBytes = 131072;
} // namespace ControlRequestLimits

// The decoder's errors, as fixed sentences since they travel to the client as reply text.
namespace ControlRequestDecoding {
inline constexpr const char* missingValue = "The data couldn't be read because it is missing.";
inline constexpr const char* wrongType = "The data couldn't be read because a value has the wrong type.";
} // namespace ControlRequestDecoding

} // namespace tarnvik
