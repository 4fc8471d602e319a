#pragma once
// Standard base64 with padding, as JSON carries byte strings.

#include <string>
#include <string_view>

namespace tarnvik::Base64 {

std::string encode(std::string_view bytes);
// Throws PlatformError for text that is not canonical padded base64.
std::string decode(std::string_view text);

} // namespace tarnvik::Base64
