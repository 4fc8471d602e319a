/*
 * Decodes, checks and names the routing settings of one VPN: its protected IPv4 subnets, optional
 * split DNS and the identifiers it is bound to. The fromPlist functions build values without
 * calling validate, so a caller must do that before relying on them. Configuration::validate
 * settles the identifiers first, then the subnets, then DNS against those subnets, and throws
 * HelperError at the first fault. Addresses stay text and become 32-bit numbers in Subnet::number
 * for each check.
 */
#include "routing/Configuration.h"

#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <set>

namespace tarnvik {

namespace {

// One text serves a whole group of checks, so the message alone does not tell which condition
// failed.
const char* const kSubnetError = "Invalid or non-canonical protected subnet";
const char* const kDNSError =
    "Invalid split DNS settings; use internal DNS servers within the VPN subnet and domain names without wildcards";
const char* const kBindingError = "Invalid profile binding or protected subnet list";

// Unlike the <cctype> functions, these ignore the locale and accept negative char values, so bytes
// of UTF-8 text can be passed directly.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A label of 1 to 63 letters, digits and hyphens that neither begins nor ends with a hyphen.
bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label)
        if (!isAlnum(c) && c != '-') return false;
    return true;
}

} // namespace

// Both letter cases pass, so two spellings of one UUID are valid; binding and journalName bring
// them together through upperCased.
bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

std::string upperCased(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // A dry run without a buffer that only tests whether the text is valid UTF-8. With no room to
    // write, valid non-empty text ends in the overflow status, which therefore counts as success
    // below.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
        std::string out;
        // The root locale keeps the result independent of the user's language; under Turkish rules
        // "i" would not become "I".
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
            .toUpper(icu::Locale::getRoot())
            .toUTF8String(out);
        return out;
    }
    // Malformed UTF-8 gets only its ASCII letters raised; all other bytes stay as they were, so
    // distinct inputs are not merged by replacement characters.
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool MatchDomain::valid(std::string_view domain) {
    if (domain.size() > 253) return false;
    for (char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return false;
        if (c == ' ' || (byte >= 0x09 && byte <= 0x0D)) return false;
    }
    std::string_view rest = domain;
    // One dot at either end is allowed, so ".corp.example." is checked as "corp.example". A second
    // one leaves an empty label, which validLabel refuses.
    if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty()) return false;
    while (true) {
        const auto dot = rest.find('.');
        // Without a further dot, find gives npos and substr takes the whole remainder, so the last
        // label is checked before the loop ends. A wildcard such as "*.corp" fails here on its
        // first label.
        if (!validLabel(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

// Four decimal octets of 0 to 255 without leading zeros, as the platform's inet_pton reads them;
// written over the whole text so that an embedded NUL can never end the parse early.
std::optional<std::uint32_t> Subnet::number(std::string_view text) {
    std::uint32_t value = 0;
    int octets = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
        unsigned octet = 0;
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) {
            // A lone "0" passes, but "01" is refused at its second digit. Each address thus has
            // exactly one accepted spelling, which lets the duplicate checks compare plain text.
            if (i > start && text[start] == '0') return std::nullopt;
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            if (octet > 255) return std::nullopt;
            ++i;
        }
        value = (value << 8) | octet;
        if (++octets == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

void Subnet::validate() const {
    const auto a = number(address);
    const auto m = number(mask);
    if (!a || !m || *m == 0 || (*m | (*m - 1)) != 0xFFFFFFFFu || (*a & ~*m) != 0) throw HelperError(kSubnetError);
}

bool Subnet::overlaps(std::string_view otherAddress, std::string_view otherMask) const {
    const auto a = number(address);
    const auto m = number(mask);
    const auto b = number(otherAddress);
    const auto n = number(otherMask);
    if (!a || !m || !b || !n) return false;
    return ((*a ^ *b) & *m & *n) == 0;
}

PlistDict Subnet::route() const { return {{"DestinationAddress", address}, {"SubnetMask", mask}}; }

PlistValue Subnet::toPlist() const { return PlistDict{{"address", address}, {"mask", mask}}; }

Subnet Subnet::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "Subnet");
    return {d.string("address"), d.string("mask")};
}

void SplitDNS::validate(const std::vector<Subnet>& subnets) const {
    if (serverAddresses.empty() || serverAddresses.size() > 8) throw HelperError(kDNSError);
    if (std::set<std::string>(serverAddresses.begin(), serverAddresses.end()).size() != serverAddresses.size())
        throw HelperError(kDNSError);
    for (const auto& server : serverAddresses) {
        const auto n = Subnet::number(server);
        if (!n || *n == 0) throw HelperError(kDNSError);
        // The top octet excludes loopback (127) and multicast (224 to 239).
        const auto first = *n >> 24;
        if (first == 127 || (first >= 224 && first <= 239)) throw HelperError(kDNSError);
        bool inside = false;
        // A mask of all ones turns the overlap test into a membership test for a single address.
        for (const auto& subnet : subnets)
            if (subnet.overlaps(server, "255.255.255.255")) inside = true;
        if (!inside) throw HelperError(kDNSError);
    }
    if (matchDomains.empty() || matchDomains.size() > 32) throw HelperError(kDNSError);
    std::set<std::string> lowered;
    // Domain names ignore case, so "Corp.example" and "corp.example" count as duplicates.
    for (const auto& domain : matchDomains)
        if (!lowered.insert(asciiLower(domain)).second) throw HelperError(kDNSError);
    for (const auto& domain : matchDomains)
        if (!MatchDomain::valid(domain)) throw HelperError(kDNSError);
}

PlistValue SplitDNS::toPlist() const {
    return PlistDict{{"serverAddresses", PlistArray(serverAddresses.begin(), serverAddresses.end())},
                     {"matchDomains", PlistArray(matchDomains.begin(), matchDomains.end())}};
}

SplitDNS SplitDNS::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "SplitDNS");
    return {d.strings("serverAddresses"), d.strings("matchDomains")};
}

// The profile identifier keeps its case, unlike the UUIDs, so identifiers differing only in case
// give different bindings.
std::string Configuration::binding() const {
    if (serviceIdentifier) return "service:" + upperCased(*serviceIdentifier);
    return "profile:" + profileIdentifier.value_or("") + ":" + upperCased(vpnPayloadUUID.value_or(""));
}

// Uses the UUID but not the profile identifier, which validate only requires to be non-empty. Once
// validate has passed, the name holds just hex digits and hyphens between its prefix and
// extension.
std::string Configuration::journalName() const {
    if (serviceIdentifier) return "service-" + upperCased(*serviceIdentifier) + ".plist";
    return "profile-" + upperCased(vpnPayloadUUID.value_or("invalid")) + ".plist";
}

void Configuration::validate() const {
    // Exactly one of two forms must hold: a service identifier alone, or a profile identifier with
    // its payload UUID. Only the profile form may also carry a native service identifier.
    const bool serviceBound = serviceIdentifier && isUUIDText(*serviceIdentifier) && !profileIdentifier &&
                              !vpnPayloadUUID && !nativeServiceIdentifier;
    const bool profileBound = !serviceIdentifier && profileIdentifier && !profileIdentifier->empty() &&
                              vpnPayloadUUID && isUUIDText(*vpnPayloadUUID) &&
                              (!nativeServiceIdentifier || isUUIDText(*nativeServiceIdentifier));
    if (!serviceBound && !profileBound) throw HelperError(kBindingError);
    if (protectedSubnets.empty()) throw HelperError(kBindingError);
    std::set<std::string> texts;
    // Only identical pairs are refused here; a subnet nested inside another is accepted.
    for (const auto& subnet : protectedSubnets)
        if (!texts.insert(subnet.address + "/" + subnet.mask).second) throw HelperError(kBindingError);
    for (const auto& subnet : protectedSubnets) subnet.validate();
    // Must follow the subnet checks: overlaps returns false for unreadable text, so a bad subnet
    // would otherwise be reported as a DNS error.
    if (dns) dns->validate(protectedSubnets);
}

PlistValue Configuration::toPlist() const {
    PlistDict d;
    // Unset fields are left out rather than written empty, so fromPlist reads them back as unset.
    if (profileIdentifier) d["profileIdentifier"] = *profileIdentifier;
    if (vpnPayloadUUID) d["vpnPayloadUUID"] = *vpnPayloadUUID;
    if (serviceIdentifier) d["serviceIdentifier"] = *serviceIdentifier;
    if (nativeServiceIdentifier) d["nativeServiceIdentifier"] = *nativeServiceIdentifier;
    PlistArray subnets;
    for (const auto& subnet : protectedSubnets) subnets.push_back(subnet.toPlist());
    d["protectedSubnets"] = std::move(subnets);
    if (dns) d["dns"] = dns->toPlist();
    return d;
}

Configuration Configuration::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "Configuration");
    Configuration c;
    c.profileIdentifier = d.optionalString("profileIdentifier");
    c.vpnPayloadUUID = d.optionalString("vpnPayloadUUID");
    c.serviceIdentifier = d.optionalString("serviceIdentifier");
    c.nativeServiceIdentifier = d.optionalString("nativeServiceIdentifier");
    c.protectedSubnets = d.records<Subnet>("protectedSubnets");
    if (const auto* dns = d.optionalValue("dns")) c.dns = SplitDNS::fromPlist(*dns);
    return c;
}

} // namespace tarnvik
