// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The archived on-demand rules of a native VPN, converted to a profile's rule dictionaries.

#include "app/client/NativeVPNReader.h"

#include "app/client/ArchivedNumber.h"
#include "routing/HelperError.h"

#include <array>
#include <set>
#include <string_view>

namespace tarnvik::NativeVPNReader {
namespace {

constexpr const char* unsupported = "This file contains unsupported VPN settings.";
// The limit holds for each array on its own: 64 rules with 64 domains apiece pass, while a 65th
// element anywhere rejects the whole conversion.
constexpr std::size_t maxElements = 64;

[[noreturn]] void fail() { throw HelperError(unsupported); }

using Elements = std::vector<const PlistValue*>;

// An archived or inline array; an element that resolves to nothing becomes a placeholder that no
// later step accepts.
Elements array(const NativeVPNArchive& archive, const PlistValue* value) {
    // A list that resolves to nothing reads as empty, so an optional member needs no check before
    // the call. The result holds pointers only and owns no values, so it must not outlive the
    // archive or the value.
    const PlistValue* resolved = archive.ref(value);
    if (!resolved) return {};
    const PlistArray* elements = resolved->asArray();
    if (!elements) {
        // Besides a plain array, the keyed archiver's form is accepted: a dictionary with its
        // elements under NS.objects. That inner array must be stored inline, since it is not
        // looked up through the archive.
        const PlistValue* objects = resolved->isDictionary() ? resolved->find("NS.objects") : nullptr;
        if (!objects || !objects->isArray()) fail();
        elements = objects->asArray();
    }
    if (elements->size() > maxElements) fail();
    Elements out;
    for (const PlistValue& element : *elements) out.push_back(archive.ref(&element));
    return out;
}

PlistArray texts(const NativeVPNArchive& archive, const PlistValue* value) {
    PlistArray out;
    for (const auto& element : array(archive, value)) {
        // One element that is missing or no string rejects the list. Skipping it would change what
        // the rule matches.
        if (!element || !element->isString()) fail();
        out.push_back(*element);
    }
    return out;
}

std::string url(const NativeVPNArchive& archive, const PlistValue* value) {
    const PlistValue* resolved = archive.ref(value);
    if (resolved && resolved->isDictionary()) {
        // An archived URL is a relative part with an optional base. With a base the relative part
        // alone would name another address, so only URLs without one are taken.
        if (archive.ref(resolved->find("NS.base"))) fail();
        resolved = archive.ref(resolved->find("NS.relative"));
    }
    const std::string* text = resolved ? resolved->asString() : nullptr;
    if (!text) fail();
    std::string_view view = *text;
    if (view.substr(0, 7) != "http://" && view.substr(0, 8) != "https://") fail();
    return *text;
}

std::optional<std::int64_t> integer(const NativeVPNArchive& archive, const PlistValue* value) {
    const PlistValue* resolved = archive.ref(value);
    if (!resolved) return std::nullopt;
    return integerValue(*resolved);
}

// A key that is present but resolves to nothing counts as absent. The callers then leave the
// profile key out instead of writing an empty condition.
bool resolves(const NativeVPNArchive& archive, const PlistDict& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && archive.ref(&it->second) != nullptr;
}

const PlistValue* member(const PlistDict& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

// An unknown key is tolerated while it resolves to nothing. One that carries a value stops the
// conversion, because dropping an unknown condition could make the rule apply more widely than the
// archived one.
void rejectUnknownKeys(const NativeVPNArchive& archive, const PlistDict& object, const std::set<std::string_view>& known) {
    for (const auto& [key, value] : object)
        if (!known.count(key) && archive.ref(&value)) fail();
}

PlistDict connectionRule(const NativeVPNArchive& archive, const PlistValue* element) {
    const PlistDict* rule = element ? element->asDictionary() : nullptr;
    if (!rule) fail();
    rejectUnknownKeys(archive, *rule, {"$class", "Action", "MatchDomains", "UseDNSServers", "ProbeURL"});
    std::optional<std::int64_t> action = integer(archive, member(*rule, "Action"));
    // Action is required here and has just two codes: 1 becomes ConnectIfNeeded and 2 becomes
    // NeverConnect.
    if (!action || (*action != 1 && *action != 2)) fail();
    PlistDict out;
    out.emplace("DomainAction", *action == 1 ? "ConnectIfNeeded" : "NeverConnect");
    // Domains is written even when the list is empty, unlike the two optional conditions below.
    out.emplace("Domains", texts(archive, member(*rule, "MatchDomains")));
    if (resolves(archive, *rule, "UseDNSServers"))
        out.emplace("RequiredDNSServers", texts(archive, member(*rule, "UseDNSServers")));
    if (resolves(archive, *rule, "ProbeURL")) out.emplace("RequiredURLStringProbe", url(archive, member(*rule, "ProbeURL")));
    return out;
}

PlistDict rule(const NativeVPNArchive& archive, const PlistValue* element) {
    // Both tables are indexed by the archived number minus one, so their order is part of the
    // format: action 3 picks index 2, EvaluateConnection, and interface 2 picks WiFi.
    static const std::array<const char*, 4> actions{"Connect", "Disconnect", "EvaluateConnection", "Ignore"};
    static const std::array<const char*, 3> interfaces{"Ethernet", "WiFi", "Cellular"};
    const PlistDict* rule = element ? element->asDictionary() : nullptr;
    if (!rule) fail();
    rejectUnknownKeys(archive, *rule,
                      {"$class", "Action", "InterfaceTypeMatch", "DNSServerAddressMatch", "DNSSearchDomainMatch",
                       "SSIDMatch", "ProbeURL", "Rules"});
    std::optional<std::int64_t> action = integer(archive, member(*rule, "Action"));
    if (!action || *action < 1 || *action > 4) fail();
    // A missing interface type is treated as 0, which stands for no restriction and writes no key.
    // The range check keeps the table index below within bounds.
    std::int64_t interface = integer(archive, member(*rule, "InterfaceTypeMatch")).value_or(0);
    if (interface < 0 || interface > 3) fail();
    PlistDict out;
    out.emplace("Action", actions[static_cast<std::size_t>(*action - 1)]);
    if (interface > 0) out.emplace("InterfaceTypeMatch", interfaces[static_cast<std::size_t>(interface - 1)]);
    // These three keys have the same name in the archive and in the profile, so one loop copies
    // them. ProbeURL is renamed, and differently here than in a connection rule.
    for (const char* key : {"DNSServerAddressMatch", "DNSSearchDomainMatch", "SSIDMatch"})
        if (resolves(archive, *rule, key)) out.emplace(key, texts(archive, member(*rule, key)));
    if (resolves(archive, *rule, "ProbeURL")) out.emplace("URLStringProbe", url(archive, member(*rule, "ProbeURL")));
    // The nested rules are read for every action, so that a non-empty list under an action other
    // than EvaluateConnection is refused and not silently lost. An empty list there does no harm.
    Elements connectionRules = array(archive, member(*rule, "Rules"));
    if (*action == 3) {
        PlistArray parameters;
        for (const auto& element : connectionRules) parameters.push_back(connectionRule(archive, element));
        out.emplace("ActionParameters", std::move(parameters));
    } else if (!connectionRules.empty()) {
        fail();
    }
    return out;
}

} // namespace

// Rules keep their archived order, which matters because on-demand evaluation takes the first rule
// that matches. A value that resolves to nothing gives an empty array, and one bad rule fails the
// whole call.
PlistArray nativeRules(const PlistValue* value, const NativeVPNArchive& archive) {
    PlistArray out;
    for (const auto& element : array(archive, value)) out.push_back(rule(archive, element));
    return out;
}

} // namespace tarnvik::NativeVPNReader
