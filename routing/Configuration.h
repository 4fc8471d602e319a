#pragma once
// The split-routing settings of one VPN: protected subnets, split DNS and how the VPN is found.

#include "platform/PropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

// Whether text is a UUID in the 8-4-4-4-12 hexadecimal form, either case.
bool isUUIDText(std::string_view text);

// Unicode upper-casing (ASCII only when the text is not valid UTF-8).
std::string upperCased(std::string_view text);

namespace MatchDomain {
// Syntax of one DNS match domain: ASCII labels, optional leading and trailing dot, no wildcards.
bool valid(std::string_view domain);
} // namespace MatchDomain

struct Subnet {
    std::string address;
    std::string mask;

    // Dotted-quad IPv4 text as a number, first octet most significant; nullopt when not IPv4.
    static std::optional<std::uint32_t> number(std::string_view text);

    void validate() const;
    bool overlaps(std::string_view otherAddress, std::string_view otherMask) const;
    // One element of an IPv4 "AdditionalRoutes" array.
    PlistDict route() const;

    PlistValue toPlist() const;
    static Subnet fromPlist(const PlistValue& value);

    bool operator==(const Subnet&) const = default;
};

struct SplitDNS {
    std::vector<std::string> serverAddresses;
    std::vector<std::string> matchDomains;

    void validate(const std::vector<Subnet>& subnets) const;

    PlistValue toPlist() const;
    static SplitDNS fromPlist(const PlistValue& value);

    bool operator==(const SplitDNS&) const = default;
};

// No equality on purpose: two configurations denote the same VPN when their bindings are equal.
struct Configuration {
    std::optional<std::string> profileIdentifier;
    std::optional<std::string> vpnPayloadUUID;
    std::optional<std::string> serviceIdentifier;
    std::optional<std::string> nativeServiceIdentifier;
    std::vector<Subnet> protectedSubnets;
    std::optional<SplitDNS> dns;

    // "service:<UUID>" or "profile:<identifier>:<payload UUID>", UUIDs upper-cased.
    std::string binding() const;
    // "service-<UUID>.plist" or "profile-<payload UUID or INVALID>.plist".
    std::string journalName() const;
    void validate() const;

    // Reads, decodes and validates a file holding one configuration (as Preferences::load does).
    static Configuration load(const std::string& path, bool privileged);

    PlistValue toPlist() const;
    static Configuration fromPlist(const PlistValue& value);
};

} // namespace tarnvik
