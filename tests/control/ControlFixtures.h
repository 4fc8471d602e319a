/*
 * The records share one profile identifier and one payload identifier, so they agree with each
 * other and a test can spoil a single field to reach a single check.
 */
#pragma once
// Valid records of the control protocol, and the text an operation failed with.

#include "control/ControlRequest.h"

#include <exception>
#include <string>

namespace tarnvik::testing {

inline const std::string kProfile = "net.example.vpn";
inline const std::string kPayload = "6F1C7E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
inline const std::string kRevision = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

inline Configuration profileConfiguration(const std::string& identifier = kProfile, const std::string& payload = kPayload,
                                          const std::string& subnet = "10.1.0.0") {
    Configuration c;
    c.profileIdentifier = identifier;
    c.vpnPayloadUUID = payload;
    c.protectedSubnets = {{subnet, "255.255.0.0"}};
    return c;
}

inline Preferences somePreferences() { return Preferences{{VPNSetting{profileConfiguration(), true}}}; }

inline TemporaryRequest someTemporaryRequest() {
    ConnectionSession session{"1E2D3C4B-5A69-4788-9900-AABBCCDDEEFF", "utun4", 42, {"10.8.0.2"}, "10.8.0.2",
                              "203.0.113.7", std::nullopt, "0F0E0D0C-0B0A-4909-8807-060504030201"};
    // The binding names the same profile and payload as profileConfiguration's defaults.
    return TemporaryRequest{"profile:" + kProfile + ":" + kPayload, session, false};
}

inline InstalledProfileRouting someProfileRouting() {
    return InstalledProfileRouting{kProfile, kPayload, kRevision, VPNSetting{profileConfiguration(), true}};
}

// "" when `f` passed, else the text of what it threw.
template <class F>
std::string failure(F&& f) {
    // Exceptions not derived from std::exception pass through to the test, and one with an empty
    // text would look like success.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace tarnvik::testing
