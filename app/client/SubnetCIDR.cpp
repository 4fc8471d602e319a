/*
 * Converts between the CIDR text a user types and a Subnet with a dotted mask. Parsing trims the
 * text, splits it at its single slash, turns the prefix length into a mask and leaves the final
 * check to Subnet::validate. Each failure ends in one of two messages, one for the wrong shape and
 * one for a refused network address.
 */
#include "app/client/SubnetCIDR.h"

#include "routing/HelperError.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <vector>

namespace tarnvik {
namespace {

constexpr const char* shapeError = "Enter an IPv4 subnet such as 192.168.205.0/24.";
constexpr const char* hostError = "Use the network address, for example 192.168.205.0/24, rather than a host address.";

bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; }

// Works on whole UTF-8 characters, so multi-byte blanks are removed too. Malformed bytes give a
// negative code point and stop the trimming. The result is a view into the caller's text.
std::string_view trimmed(std::string_view text) {
    const char* s = text.data();
    int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // The backward scan stops at start, so text made up of blanks gives an empty view.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// A decimal integer with an optional sign, as typed; nullopt when it is none or does not fit.
std::optional<long> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Leading zeros do not make the number larger: "008" is 8.
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Eighteen digits fit a 64-bit long, so the loop below cannot overflow.
    if (text.size() > 18) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

std::string cidr(const Subnet& subnet) {
    std::uint32_t mask = Subnet::number(subnet.mask).value_or(0);
    return subnet.address + "/" + std::to_string(std::popcount(mask));
}

Subnet parseCIDR(std::string_view text) {
    std::string_view candidate = trimmed(text);
    std::size_t slash = candidate.find('/');
    if (slash == std::string_view::npos || candidate.find('/', slash + 1) != std::string_view::npos)
        throw HelperError(shapeError);
    std::string_view address = candidate.substr(0, slash);
    std::optional<long> prefix = decimal(candidate.substr(slash + 1));
    if (!prefix || *prefix < 1 || *prefix > 32) throw HelperError(shapeError);
    if (!Subnet::number(address)) throw HelperError(shapeError);
    // For /24 the shift leaves 0x000000FF, and its inverse 0xFFFFFF00 is 255.255.255.0. A prefix
    // of 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = *prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *prefix);
    Subnet subnet{std::string(address), std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
                                            std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF)};
    try {
        subnet.validate();
    } catch (const HelperError&) {
        throw HelperError(hostError);
    }
    return subnet;
}

} // namespace tarnvik
