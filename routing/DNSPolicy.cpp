/*
 * Computes the DNS dictionary for a VPN service from the live one, and later undoes that change
 * field by field. The live match domains are merged with the configured ones, then stripped of a
 * leading dot and of repeats, while the server addresses are replaced outright. Keys outside
 * managedFields are carried over untouched. Nothing here reads or writes the store: each function
 * returns a new value, and malformed live domains raise an error instead of being overwritten.
 */
#include "routing/DNSPolicy.h"

#include "routing/DictionaryAccess.h"
#include "routing/HelperError.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace tarnvik::DNSPolicy {

namespace {

const char* const kConflict = "Conflicting VPN DNS domain settings";

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Live dictionaries can carry any text, so non-ASCII names get full Unicode case mapping.
std::string lowered(std::string_view text) {
    std::string out;
    if (isASCII(text)) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), asciiLower);
        return out;
    }
    // The root locale keeps the mapping independent of the machine's language; under Turkish rules
    // "I" would not become "i", and equal names could look different.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The normalised domains as views into `domains`' strings (this runs on every store notification,
// so nothing is copied until the result is built).
std::vector<std::string_view> normalise(const std::vector<std::string_view>& domains) {
    // These views borrow from the caller's strings, which must outlive the result. The set owns
    // its lower-cased keys, since lowered() returns a temporary.
    std::vector<std::string_view> result;
    std::unordered_set<std::string> taken;
    result.reserve(domains.size());
    taken.reserve(domains.size());
    for (std::string_view name : domains) {
        // Removes a single dot, so "." becomes empty and throws on the next line.
        if (!name.empty() && name.front() == '.') name.remove_prefix(1);
        if (name.empty()) throw HelperError(kConflict);
        // The lower-cased form decides what is a repeat, but the original spelling is kept:
        // {".Corp.test", "corp.test", "lan"} gives {"Corp.test", "lan"}.
        if (taken.insert(lowered(name)).second) result.push_back(name);
    }
    return result;
}

} // namespace

std::vector<std::string> resolverDomains(const std::vector<std::string>& domains) {
    const std::vector<std::string_view> views(domains.begin(), domains.end());
    const std::vector<std::string_view> normalised = normalise(views);
    return {normalised.begin(), normalised.end()};
}

PlistDict desired(const PlistDict& current, const SplitDNS& config) {
    std::vector<std::string_view> domains;
    domains.reserve(config.matchDomains.size());
    if (const PlistValue* existing = member(current, "SupplementalMatchDomains")) {
        const PlistArray* array = existing->asArray();
        // A live value of the wrong type stops the change; treating it as absent would silently
        // replace settings that somebody else put there.
        if (!array) throw HelperError(kConflict);
        domains.reserve(array->size() + config.matchDomains.size());
        for (const auto& value : *array) {
            const std::string* text = value.asString();
            if (!text || text->empty()) throw HelperError(kConflict);
            domains.emplace_back(*text);
        }
        // Skips only exact matches, as a cheap first pass; variants in case or leading dot are
        // left for normalise(). Live domains come first, so their spelling wins: live
        // {"Corp.test"} with configured {"corp.test", "lab.test"} gives {"Corp.test", "lab.test"}.
        const std::unordered_set<std::string_view> present(domains.begin(), domains.end());
        for (const auto& domain : config.matchDomains)
            if (!present.count(domain)) domains.emplace_back(domain);
    } else {
        domains.assign(config.matchDomains.begin(), config.matchDomains.end());
    }
    const std::vector<std::string_view> normalised = normalise(domains);

    PlistDict result;
    // Owned keys must be left out here, because emplace() does not overwrite: a live
    // "ServerAddresses" copied now would survive the insertion below.
    for (const auto& [key, value] : current)
        if (std::find(managedFields.begin(), managedFields.end(), key) == managedFields.end())
            result.emplace_hint(result.end(), key, value);
    result.emplace("ServerAddresses", PlistArray(config.serverAddresses.begin(), config.serverAddresses.end()));
    PlistArray matchDomains;
    matchDomains.reserve(normalised.size());
    for (std::string_view domain : normalised) matchDomains.emplace_back(std::string(domain));
    result.emplace("SupplementalMatchDomains", std::move(matchDomains));
    result.emplace("SupplementalMatchDomainsNoSearch", PlistValue(1));
    return result;
}

// Each field is judged separately: if somebody else has since changed "ServerAddresses", that
// value stays while the domain fields still matching `applied` go back.
PlistDict restored(const PlistDict& current, const PlistDict& original, const PlistDict& applied) {
    return restoreOwnedFields(current, original, applied, managedFields);
}

} // namespace tarnvik::DNSPolicy
