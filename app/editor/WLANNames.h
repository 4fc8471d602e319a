#pragma once
// WLAN names as the editor treats them: identified by their UTF-8 bytes (no case folding,
// normalisation or trimming), 1 to 32 bytes without NUL or line breaks, shown in the Finder's order.

#include "platform/WLAN.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

struct WLANName {
    std::string name;
    // The identity: the name's UTF-8 bytes.
    const std::string& id() const { return name; }
    bool operator==(const WLANName&) const = default;
};

// The machine has saved networks, but none of their names could be read.
class WLANReadError : public std::runtime_error {
public:
    enum Case { authorizationRequired };
    explicit WLANReadError(Case c = authorizationRequired)
        : std::runtime_error("The saved WLAN names are withheld."), kind(c) {}
    Case kind;
};

namespace WLANNames {

inline constexpr const char* invalidName = "Enter a WLAN name with 1\u201332 UTF-8 bytes and no line breaks.";
inline constexpr const char* unreadable = "Saved WLANs could not be read. Use Other\u2026 to enter a name.";

// Throws HelperError(invalidName) unless text is a valid WLAN name.
void validate(std::string_view text);
bool valid(std::string_view text);
// The valid texts, one per byte string (the first kept), in display order.
std::vector<WLANName> unique(const std::vector<std::string>& texts);
// The text with the new names appended, one per line, those already present skipped. Throws the
// validation error of the first invalid new name; nothing is returned then.
std::string adding(const std::vector<std::string>& names, const std::string& text);
// The machine's saved WLAN names, valid, unique and in display order. Throws HelperError(unreadable)
// or WLANReadError.
std::vector<std::string> known(platform::wlan::Client& client);
std::vector<std::string> known();

// The text split at every newline character (LF, VT, FF, CR, NEL, LS, PS), pieces kept as they are.
std::vector<std::string> lines(std::string_view text, bool keepEmpty);
// Whether name contains search, ignoring case and diacritics, in the current locale.
bool matches(const std::string& name, const std::string& search);

} // namespace WLANNames

} // namespace tarnvik
