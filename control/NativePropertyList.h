#pragma once
// Untyped property-list reading and writing, for data looked at before typed records are decoded.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"

namespace tarnvik::NativePropertyList {

// Parses a binary or XML property list and requires a dictionary at the top. A parse error passes
// through (PlatformError); another top level throws HelperError "This file contains unsupported
// VPN settings.".
PlistDict dictionary(std::string_view bytes);
PlistDict dictionary(const std::vector<std::uint8_t>& bytes);

// The value as an XML property list. A value the writer refuses passes its PlatformError through.
std::vector<std::uint8_t> data(const PlistValue& value);

} // namespace tarnvik::NativePropertyList
