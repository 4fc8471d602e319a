#pragma once
// Reading and writing property lists (XML and binary). The only code that touches libplist.
//
// Every parse is checked before and after libplist sees the bytes, because the daemon parses
// clients' bytes as root and libplist is not safe on hostile input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"
#include "platform/PropertyList.h"

namespace tarnvik::plist {

// Limits of the checked parse.
inline constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 512;            // containers nested in one another
inline constexpr std::size_t kMaxNodes = 1'000'000;      // values after shared references expand
inline constexpr std::size_t kMaxExpandedBytes = 64 * 1024 * 1024; // string and data bytes, expanded

inline constexpr const char* kParseError = "The data couldn't be read because it isn't in the correct format.";
inline constexpr const char* kWriteError = "The data couldn't be written because it isn't a valid property list.";

// The parse refused the bytes for one of the limits above. Same text as any other parse failure.
class PlistLimitError : public PlatformError {
public:
    PlistLimitError() : PlatformError(kParseError) {}
};

// Narrower limits for a parse (each at most its default above).
struct ParseLimits {
    std::size_t values = kMaxNodes;
    std::size_t expandedBytes = kMaxExpandedBytes;
};

// Parses an XML or binary property list. Throws PlatformError(kParseError) on any failure,
// PlistLimitError when a limit was passed.
PlistValue parse(std::string_view bytes);
PlistValue parse(std::string_view bytes, const ParseLimits& limits);

// Serialise a value. Throw PlatformError(kWriteError) when the value cannot be written (text with
// NUL or invalid UTF-8, a date out of the writer's range, nesting beyond kMaxDepth).
std::string toXML(const PlistValue& value);
std::string toBinary(const PlistValue& value);

// A date as the writers keep it: whole seconds in the 32-bit range and microseconds. Throws
// PlatformError(kWriteError) for a date they cannot write.
struct DateParts {
    std::int32_t seconds = 0, microseconds = 0;
};
DateParts dateParts(const PlistDate& date);

} // namespace tarnvik::plist
