#pragma once
// The one client the control service admits: its code requirement and its user ("control.plist").

#include "platform/PropertyList.h"

#include <cstdint>
#include <string>

namespace tarnvik {

struct ControlInstallation {
    std::string clientRequirement;
    std::uint32_t userID = 0;

    // Throws HelperError "Invalid control-service identity".
    void validate() const;

    PlistValue toPlist() const;
    // Both keys are required; a missing key or a wrong type throws the decoder's PlatformError.
    static ControlInstallation fromPlist(const PlistValue& value);
};

} // namespace tarnvik
