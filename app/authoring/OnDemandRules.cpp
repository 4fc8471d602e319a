/*
 * Builds, recognises and merges on-demand rules as property-list values. generated turns a draft
 * into exclusion rules; merge puts these first, drops the old exclusions they replace and writes
 * the draft's domains into the existing connect parameters. The predicates for WLAN, DNS and URL
 * exclusions decide which rules count as managed, so the shapes they accept must stay in step with
 * what generated writes. exclusions, connectParameters and sharedValues go the other way and read
 * values back out of a rule list.
 */
#include "app/authoring/OnDemandRules.h"

#include "app/authoring/AuthoringText.h"
#include "routing/Preferences.h"

#include <uriparser/Uri.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

namespace tarnvik::OnDemandRules {

namespace {

// The pointer refers into dict and lives no longer than that entry; null stands for a missing key
// as well as for a value of another type.
const std::string* text(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

std::optional<std::string> action(const PlistDict& rule) {
    const std::string* value = text(rule, "Action");
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// The texts of a list of texts; nullopt when the value is missing or not such a list.
std::optional<std::vector<std::string>> texts(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    const PlistArray* array = it->second.asArray();
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    for (const PlistValue& item : *array) {
        const std::string* value = item.asString();
        if (!value) return std::nullopt;
        out.push_back(*value);
    }
    return out;
}

// A list of dictionaries; nullopt otherwise.
std::optional<std::vector<PlistDict>> dictionaries(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    const PlistArray* array = it->second.asArray();
    if (!array) return std::nullopt;
    std::vector<PlistDict> out;
    for (const PlistValue& item : *array) {
        const PlistDict* value = item.asDictionary();
        // One odd item makes the whole list unreadable, which lets merge keep such a rule
        // untouched instead of losing the item.
        if (!value) return std::nullopt;
        out.push_back(*value);
    }
    return out;
}

// Accepts a dictionary that lacks some of the keys; the caller must test for presence itself.
bool hasOnlyKeys(const PlistDict& dict, std::initializer_list<const char*> keys) {
    for (const auto& [key, value] : dict)
        if (std::none_of(keys.begin(), keys.end(), [&](const char* allowed) { return key == allowed; })) return false;
    return true;
}

PlistArray textArray(const std::vector<std::string>& values) { return PlistArray(values.begin(), values.end()); }

bool isConnectIfNeeded(const PlistDict& parameters) {
    const std::string* value = text(parameters, "DomainAction");
    return value && *value == "ConnectIfNeeded";
}

PlistDict domainRule(const std::vector<std::string>& domains, const std::vector<std::string>& servers) {
    PlistDict parameters{{"Domains", textArray(domains)}, {"DomainAction", "ConnectIfNeeded"}};
    // With no servers the key is left out rather than written as an empty list, just as merge
    // erases it from an existing entry.
    if (!servers.empty()) parameters.emplace("RequiredDNSServers", textArray(servers));
    return PlistDict{{"Action", "EvaluateConnection"}, {"ActionParameters", PlistArray{PlistValue(parameters)}}};
}

// Composed (NFC) for the sort of imported domains.
std::string composed(const std::string& value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return value;
    icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(value), status);
    if (U_FAILURE(status)) return value;
    std::string out;
    return normal.toUTF8String(out);
}

// Union of one list key over the connect parameters, sorted by composed scalars.
std::vector<std::string> unionOf(const PlistArray& rules, const std::string& key) {
    std::set<std::string> seen;
    std::vector<std::pair<std::u32string, std::string>> sorted;
    for (const PlistDict& parameters : connectParameters(rules)) {
        for (const std::string& value : texts(parameters, key).value_or(std::vector<std::string>{})) {
            // Duplicates are judged by exact bytes: a composed and a decomposed "é" both stay,
            // then sort next to each other with the original bytes deciding.
            if (!seen.insert(value).second) continue;
            icu::UnicodeString normal = icu::UnicodeString::fromUTF8(composed(value));
            std::u32string scalars;
            // Whole code points are compared, not UTF-16 units: U+1F600 would otherwise start with
            // 0xD83D and sort before U+FF01.
            for (int32_t i = 0; i < normal.length(); i = normal.moveIndex32(i, 1))
                scalars.push_back(static_cast<char32_t>(normal.char32At(i)));
            sorted.emplace_back(std::move(scalars), value);
        }
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    for (auto& entry : sorted) out.push_back(std::move(entry.second));
    return out;
}

// ".example.com" and "example.com." both give "example.com", so dots at the ends do not affect a
// match; text made of dots alone gives an empty key.
std::string matchKey(std::string_view domain) {
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return std::string(domain);
}

bool keysMatch(const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// The root locale keeps the duplicate check in preservingMatchSyntax the same whatever the user's
// language is.
std::string lowerCased(const std::string& value) {
    std::string out;
    return icu::UnicodeString::fromUTF8(value).toLower(icu::Locale::getRoot()).toUTF8String(out);
}

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

} // namespace

PlistArray generated(const VPNCreationDraft& draft) {
    PlistArray rules;
    const std::vector<std::string> networks = draft.wifiExclusions();
    if (!networks.empty())
        rules.emplace_back(PlistDict{{"Action", "Disconnect"}, {"InterfaceTypeMatch", "WiFi"}, {"SSIDMatch", textArray(networks)}});
    if (draft.excludeTargetDNS())
        rules.emplace_back(PlistDict{{"Action", "Ignore"},
                                     {"DNSServerAddressMatch", textArray(VPNCreationDraft::list(draft.dnsServers))}});
    const std::string probe = AuthoringText::trimmed(draft.exclusionProbeURL());
    if (!probe.empty()) rules.emplace_back(PlistDict{{"Action", "Ignore"}, {"URLStringProbe", probe}});
    return rules;
}

bool isWiFiExclusion(const PlistValue& rule) {
    const PlistDict* dict = rule.asDictionary();
    if (!dict || action(*dict) != "Disconnect") return false;
    const std::string* interface = text(*dict, "InterfaceTypeMatch");
    // One more key, say a probe next to the networks, makes the rule unmanaged, and merge then
    // keeps it.
    return interface && *interface == "WiFi" && texts(*dict, "SSIDMatch") &&
           hasOnlyKeys(*dict, {"Action", "InterfaceTypeMatch", "SSIDMatch"});
}

bool isDNSExclusion(const PlistValue& rule, const std::vector<std::string>& servers) {
    const PlistDict* dict = rule.asDictionary();
    if (servers.empty() || !dict || action(*dict) != "Ignore" || dict->size() != 2 ||
        !dict->count("DNSServerAddressMatch"))
        return false;
    const std::vector<std::string> listed = texts(*dict, "DNSServerAddressMatch").value_or(std::vector<std::string>{});
    // Sets are compared, so order and repeats do not count: servers {a, b} match a listed b, a, a
    // but not a alone.
    return std::set<std::string>(listed.begin(), listed.end()) == std::set<std::string>(servers.begin(), servers.end());
}

bool isURLExclusion(const PlistValue& rule) {
    const PlistDict* dict = rule.asDictionary();
    return dict && action(*dict) == "Ignore" && dict->size() == 2 && text(*dict, "URLStringProbe");
}

std::vector<PlistDict> connectParameters(const PlistArray& rules) {
    std::vector<PlistDict> out;
    for (const PlistValue& rule : rules) {
        const PlistDict* dict = rule.asDictionary();
        if (!dict || action(*dict) != "EvaluateConnection") continue;
        for (PlistDict& parameters : dictionaries(*dict, "ActionParameters").value_or(std::vector<PlistDict>{}))
            if (isConnectIfNeeded(parameters)) out.push_back(std::move(parameters));
    }
    return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> sharedValues(const PlistArray& rules,
                                                                           const std::vector<std::string>& domains,
                                                                           const std::vector<std::string>& servers) {
    // Each list falls back by itself: given domains but no servers, the domains stay as passed and
    // only the servers come from the rules.
    return {domains.empty() ? unionOf(rules, "Domains") : domains,
            servers.empty() ? unionOf(rules, "RequiredDNSServers") : servers};
}

// Leads edited domains back to their spelling in the rules: matchKey and keysMatch find entries
// that differ only in case or outer dots. With ".Example.com" and "example.com" in the rules, an
// edited "example.com" returns both.
std::vector<std::string> preservingMatchSyntax(const std::vector<std::string>& domains, const PlistArray& from,
                                               const std::vector<std::string>& fallback) {
    std::vector<std::string> originals;
    for (const PlistDict& parameters : connectParameters(from))
        for (std::string& value : texts(parameters, "Domains").value_or(std::vector<std::string>{}))
            originals.push_back(std::move(value));
    std::set<std::string> seen;
    std::vector<std::string> result;
    for (const std::string& domain : domains) {
        const std::string key = matchKey(domain);
        auto matching = [&](const std::vector<std::string>& pool) {
            std::vector<std::string> found;
            for (const std::string& entry : pool)
                if (keysMatch(matchKey(entry), key)) found.push_back(entry);
            return found;
        };
        std::vector<std::string> candidates = matching(originals);
        // The fallback is consulted only when the rules had no match, and the domain as given is
        // used only when that fails too, so no domain is lost.
        if (candidates.empty()) candidates = matching(fallback);
        if (candidates.empty()) candidates.push_back(domain);
        for (std::string& candidate : candidates)
            if (seen.insert(lowerCased(candidate)).second) result.push_back(std::move(candidate));
    }
    return result;
}

std::optional<OnDemandExclusions> exclusions(const PlistArray& rules, const std::vector<std::string>& servers) {
    const bool targetDNS = !servers.empty() && std::any_of(rules.begin(), rules.end(), [&](const PlistValue& rule) {
                               return isDNSExclusion(rule, servers);
                           });
    std::string probe;
    for (const PlistValue& rule : rules)
        if (isURLExclusion(rule)) {
            // isURLExclusion has already shown that the key exists and holds a string, so it can
            // be read without a test. The first match wins, and merge replaces that same one.
            probe = *rule.find("URLStringProbe")->asString();
            break;
        }
    if (targetDNS) return OnDemandExclusions{true, probe};
    if (!probe.empty()) return OnDemandExclusions{false, probe};
    return std::nullopt;
}

bool validProbeURL(std::string_view value) {
    if (value.size() > 2048 || containsControlCharacter(value)) return false;
    // The parsed ranges point into this string, so it must outlive the checks below.
    const std::string url(value);
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPosition) != URI_SUCCESS) return false;
    // Set up only after a successful parse, since uriParseSingleUriExA needs no release when it
    // fails; from here on it covers the early returns.
    struct Release {
        UriUriA* uri;
        ~Release() { uriFreeUriMembersA(uri); }
    } release{&uri};
    auto range = [](const UriTextRangeA& r) {
        return r.first ? std::string(r.first, static_cast<std::size_t>(r.afterLast - r.first)) : std::string();
    };
    const std::string scheme = AuthoringText::asciiLower(range(uri.scheme));
    if (scheme != "http" && scheme != "https") return false;
    if (range(uri.hostText).empty()) return false;
    // Presence is tested, not length, so a bare "@" before the host or a lone "#" at the end is
    // refused as well.
    if (present(uri.userInfo) || present(uri.fragment)) return false;
    const std::string port = range(uri.portText);
    if (!port.empty()) {
        // The length limit comes first because stoul throws when a number is too large; five
        // digits reach 99999 at most, and the range check does the rest. A colon without digits
        // passes as no port.
        if (port.size() > 5) return false;
        const unsigned long number = std::stoul(port);
        if (number < 1 || number > 65535) return false;
    }
    return true;
}

PlistArray merge(const PlistArray& rules, const std::vector<std::string>& originalServers, const VPNCreationDraft& value) {
    // The draft's exclusions go in front, and the surviving rules follow in their old order. macOS
    // lets the first matching rule decide, so an exclusion placed after a broader rule might not
    // be reached.
    PlistArray result = generated(value);
    // Only the first URL exclusion is replaced, the same one that exclusions reads; later ones are
    // kept as they are.
    std::optional<std::size_t> urlIndex;
    for (std::size_t i = 0; i < rules.size() && !urlIndex; ++i)
        if (isURLExclusion(rules[i])) urlIndex = i;
    const std::vector<std::string> domains = VPNCreationDraft::list(value.domains);
    const std::vector<std::string> servers = VPNCreationDraft::list(value.dnsServers);
    bool replaced = false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const PlistValue& rule = rules[i];
        if (isWiFiExclusion(rule)) continue;
        // The original servers identify the old DNS rule: after a change from server a to b,
        // comparing with b would leave the rule for a behind.
        if (!originalServers.empty() && isDNSExclusion(rule, originalServers)) continue;
        if (urlIndex && *urlIndex == i) continue;
        const PlistDict* dict = rule.asDictionary();
        std::optional<std::vector<PlistDict>> parameters;
        if (dict && action(*dict) == "EvaluateConnection") parameters = dictionaries(*dict, "ActionParameters");
        if (!parameters) {
            result.push_back(rule);
            continue;
        }
        PlistArray updated;
        for (PlistDict& entry : *parameters) {
            if (!isConnectIfNeeded(entry)) {
                updated.emplace_back(std::move(entry));
                continue;
            }
            // Without domains the connect entry is dropped, while entries with another
            // DomainAction stay in the rule.
            if (domains.empty()) continue;
            entry["Domains"] = textArray(domains);
            if (servers.empty()) entry.erase("RequiredDNSServers");
            else entry["RequiredDNSServers"] = textArray(servers);
            replaced = true;
            updated.emplace_back(std::move(entry));
        }
        // A rule left with no entries has nothing to evaluate, so it is dropped as a whole.
        if (updated.empty()) continue;
        PlistDict copy = *dict;
        copy["ActionParameters"] = std::move(updated);
        result.emplace_back(std::move(copy));
    }
    if (replaced) return result;
    // No entry took the domains, so a new connect rule goes last. It is held back only when the
    // original rules are empty, on-demand is off and the draft brings no exclusion.
    if (!domains.empty() && (!rules.empty() || value.onDemand || !result.empty()))
        result.emplace_back(domainRule(domains, servers));
    return result;
}

} // namespace tarnvik::OnDemandRules
