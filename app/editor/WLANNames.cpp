/*
 * Checks, splits, merges, sorts and searches WLAN names, and collects the saved ones from a WLAN
 * client. Names are compared as raw bytes for identity; ICU and the current locale serve only
 * sorting and searching. The same newline test drives both lines and valid, so a valid name
 * written on its own line is read back whole. Saved names pass through unique, which drops invalid
 * and repeated ones before sorting the rest.
 */
#include "app/editor/WLANNames.h"

#include "platform/PlistInputCheck.h"
#include "routing/HelperError.h"

#include <QLocale>

#include <unicode/coll.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tarnvik::WLANNames {

namespace {

// The length of the newline character at text[i], or 0.
std::size_t newlineAt(std::string_view text, std::size_t i) {
    // Reads past the end yield 0, so a multi-byte newline cut off at the end of the text does not
    // match.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = byte(i);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

icu::Locale currentLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(QLocale().bcp47Name().toStdString(), status);
    return U_SUCCESS(status) ? locale : icu::Locale::getRoot();
}

} // namespace

std::vector<std::string> lines(std::string_view text, bool keepEmpty) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The index runs up to text.size() itself: the end counts as a break and flushes the last
    // piece. CR and LF break separately, so "a\r\nb" gives "a", "", "b" with keepEmpty and "a",
    // "b" without.
    for (std::size_t i = 0; i <= text.size();) {
        const std::size_t length = i < text.size() ? newlineAt(text, i) : 1;
        if (length == 0) {
            ++i;
            continue;
        }
        if (keepEmpty || i > start) out.emplace_back(text.substr(start, i - start));
        i += length;
        start = i;
    }
    return out;
}

bool valid(std::string_view text) {
    // The limit counts bytes, not characters: sixteen two-byte letters already fill the 32.
    if (text.empty() || text.size() > 32 || !plist::validUTF8(text)) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (newlineAt(text, i)) return false;
    return true;
}

void validate(std::string_view text) {
    if (!valid(text)) throw HelperError(invalidName);
}

std::vector<WLANName> unique(const std::vector<std::string>& texts) {
    std::vector<WLANName> kept;
    std::set<std::string> seen;
    for (const std::string& text : texts)
        if (valid(text) && seen.insert(text).second) kept.push_back({text});
    // The Finder's order: numbers by value, letter case ignored, accents not.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(currentLocale(), status));
    if (U_SUCCESS(status)) {
        // Secondary strength leaves out case, which is a tertiary difference, and keeps accents.
        // With numeric collation "Net 2" sorts before "Net 10".
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const WLANName& a, const WLANName& b) {
        if (collator) {
            UErrorCode compared = U_ZERO_ERROR;
            const UCollationResult order = collator->compareUTF8(a.name, b.name, compared);
            if (U_SUCCESS(compared) && order != UCOL_EQUAL) return order == UCOL_LESS;
        }
        // Names the collator finds equal still need a fixed order: "Home" comes before "home"
        // because 0x48 is less than 0x68. Without a collator this decides alone.
        return a.id() < b.id(); // char_traits<char> compares bytes as unsigned
    });
    return kept;
}

std::string adding(const std::vector<std::string>& names, const std::string& text) {
    std::set<std::string> present;
    for (std::string& piece : lines(text, true)) present.insert(std::move(piece));
    std::string result = text;
    for (const std::string& name : names) {
        validate(name);
        // Inserting while testing also skips a name that occurs twice among the new ones.
        if (!present.insert(name).second) continue;
        // Adding "B" to "A" or to "A\n" gives "A\nB" both times.
        if (!result.empty() && result.back() != '\n') result += '\n';
        result += name;
    }
    return result;
}

std::vector<std::string> known(platform::wlan::Client& client) {
    const auto interfaces = client.interfaces();
    if (!interfaces || interfaces->empty()) throw HelperError(unreadable);
    bool readConfiguration = false;
    std::size_t profiles = 0;
    std::vector<std::string> decoded;
    for (const auto& interface : *interfaces) {
        if (!interface.configuration) continue;
        readConfiguration = true;
        profiles += interface.configuration->networkProfiles.size();
        for (const auto& profile : interface.configuration->networkProfiles)
            if (profile.ssidData && plist::validUTF8(*profile.ssidData)) decoded.push_back(*profile.ssidData);
    }
    if (!readConfiguration) throw HelperError(unreadable);
    const bool anyName = std::any_of(decoded.begin(), decoded.end(), [](const std::string& n) { return !n.empty(); });
    // Profiles without a single readable, non-empty name mean the names are withheld; no profiles
    // at all is a valid, empty result.
    if (profiles >= 1 && !anyName) throw WLANReadError(WLANReadError::authorizationRequired);
    std::vector<std::string> out;
    for (WLANName& name : unique(decoded)) out.push_back(std::move(name.name));
    return out;
}

std::vector<std::string> known() { return known(*platform::wlan::sharedClient()); }

bool matches(const std::string& name, const std::string& search) {
    if (search.empty()) return true;
    const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(search);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    if (text.isEmpty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringSearch searcher(pattern, text, currentLocale(), nullptr, status);
    if (U_FAILURE(status)) return false;
    searcher.getCollator()->setStrength(icu::Collator::PRIMARY);
    // The searcher must be reset after its collator changes, or the search may run with the old
    // strength.
    searcher.reset();
    return searcher.first(status) != USEARCH_DONE && U_SUCCESS(status);
}

} // namespace tarnvik::WLANNames
