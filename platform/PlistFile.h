#pragma once
// The parse of a property list read from a file (or another named source): a failure names it,
// "The file "NAME" couldn't be read because it isn't in the correct format.", so that whoever
// reads the log knows which file to mend.

#include "platform/PropertyList.h"

#include <string>
#include <string_view>

namespace tarnvik::plist {

PlistValue parse(std::string_view bytes, const std::string& name);
std::string formatError(const std::string& name);

} // namespace tarnvik::plist
