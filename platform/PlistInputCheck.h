#pragma once
// The checks that run before libplist sees untrusted bytes (used by PlistCodec only).

#include <cstddef>
#include <string_view>

namespace tarnvik::plist {

// Whether the bytes are safe to hand to libplist: within the size cap and, for a binary list, an
// object graph whose expansion stays within `maxValues` values and `maxExpandedBytes` bytes of
// text and data; for XML, nesting within the limit and about as many elements.
bool checkInput(std::string_view bytes, std::size_t maxValues, std::size_t maxExpandedBytes);

// Whether the calling thread's last checkInput refused the bytes for a limit (size, values, depth)
// rather than for their format.
bool lastCheckExceededLimit();

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view text);

} // namespace tarnvik::plist
