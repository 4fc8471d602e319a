#pragma once
// Numbers of a keyed archive as the native VPN readers read them.

#include "platform/PropertyList.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

// Kept apart from the dynamic-store integerValue, whose reading of reals and Booleans differs.
namespace tarnvik::NativeVPNReader {

// A number's integer value, as the platform's number bridging gives it (Booleans are 0 and 1, a
// real counts when it is integral); nullopt for anything else.
inline std::optional<std::int64_t> integerValue(const PlistValue& value) {
    if (const std::int64_t* integer = value.asInteger()) return *integer;
    if (const bool* boolean = value.asBoolean()) return *boolean ? 1 : 0;
    if (const double* real = value.asReal()) {
        if (std::isfinite(*real) && std::trunc(*real) == *real && std::fabs(*real) < 9.2e18)
            return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// A number read as a Boolean: non-zero is true; nullopt when the value is no number.
inline std::optional<bool> booleanValue(const PlistValue* value) {
    if (!value) return std::nullopt;
    std::optional<double> number = value->numeric();
    if (!number) return std::nullopt;
    return *number != 0;
}

} // namespace tarnvik::NativeVPNReader
