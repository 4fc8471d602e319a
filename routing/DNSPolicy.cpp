#include "routing/DNSPolicy.h"

#include "routing/DictionaryAccess.h"
#include "routing/HelperError.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

namespace tarnvik::DNSPolicy {

namespace {

const char* const kConflict = "Conflicting VPN DNS domain settings";

// Live dictionaries can carry any text, so non-ASCII names get full Unicode case mapping.
std::string lowered(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

} // namespace

std::vector<std::string> resolverDomains(const std::vector<std::string>& domains) {
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    result.reserve(domains.size());
    for (const auto& domain : domains) {
        std::string name = (!domain.empty() && domain.front() == '.') ? domain.substr(1) : domain;
        if (name.empty()) throw HelperError(kConflict);
        if (taken.insert(lowered(name)).second) result.push_back(std::move(name));
    }
    return result;
}

PlistDict desired(const PlistDict& current, const SplitDNS& config) {
    std::vector<std::string> domains = config.matchDomains;
    if (auto it = current.find("SupplementalMatchDomains"); it != current.end()) {
        const PlistArray* existing = it->second.asArray();
        if (!existing) throw HelperError(kConflict);
        std::vector<std::string> merged;
        merged.reserve(existing->size() + config.matchDomains.size());
        for (const auto& value : *existing) {
            const std::string* text = value.asString();
            if (!text || text->empty()) throw HelperError(kConflict);
            merged.push_back(*text);
        }
        const std::unordered_set<std::string> present(merged.begin(), merged.end());
        for (const auto& domain : config.matchDomains)
            if (!present.count(domain)) merged.push_back(domain);
        domains = std::move(merged);
    }

    PlistArray servers(config.serverAddresses.begin(), config.serverAddresses.end());
    std::vector<std::string> normalised = resolverDomains(domains);
    PlistDict result = current;
    result["ServerAddresses"] = std::move(servers);
    result["SupplementalMatchDomains"] = PlistArray(normalised.begin(), normalised.end());
    result["SupplementalMatchDomainsNoSearch"] = PlistValue(1);
    return result;
}

PlistDict restored(const PlistDict& current, const PlistDict& original, const PlistDict& applied) {
    return restoreOwnedFields(current, original, applied, managedFields);
}

} // namespace tarnvik::DNSPolicy
