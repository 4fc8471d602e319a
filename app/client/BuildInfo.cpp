/*
 * Reads version, build number and build date from the bundle's information entries as text for
 * display. An entry that is missing or not a string becomes a dash, and so does a date that cannot
 * be parsed. For the date, the timestamp is checked field by field, converted to seconds since
 * 1970 and formatted by ICU in the bundle's first preferred language, always in UTC.
 */
#include "app/client/BuildInfo.h"

#include "platform/AppBundle.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnvik::BuildInfo {
namespace {

constexpr const char* fallback = "\xE2\x80\x94"; // U+2014

std::string textEntry(const std::string& key) {
    std::optional<PlistValue> value = platform::AppBundle::main()->infoValue(key);
    if (value && value->asString()) return *value->asString();
    return fallback;
}

// Reads exactly count decimal digits, with no sign or spaces; a range past the end gives nullopt,
// so callers need no length check first.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Counts years from March, so the leap day falls at the end of a year, and groups them in eras of
// 400 years, which are 146097 days each. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
// and doe 135080; 584388 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For months after February the -3 wraps in unsigned arithmetic and still comes out right:
    // March gives 0, January 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "yyyy-MM-ddTHH:mm:ss" followed by "Z", "±HH:mm" or "±HHmm"; seconds since 1970.
std::optional<std::int64_t> parseISO8601(std::string_view text) {
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The digits read at 17 and 18 prove at least 19 characters, so these indexes and substr(19)
    // stay in range.
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes monthDays.
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    int days = monthDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
    if (*day > days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::string_view zone = text.substr(19);
    int offset = 0;
    if (zone == "Z") {
        offset = 0;
    } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
        std::optional<int> zh = digits(zone, 1, 2), zm;
        // A zone of any other length leaves zm empty and is rejected, as "+02" is.
        if (zone.size() == 6 && zone[3] == ':') zm = digits(zone, 4, 2);
        else if (zone.size() == 5) zm = digits(zone, 3, 2);
        if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
        offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::int64_t seconds = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                           *hour * 3600 + *minute * 60 + *second;
    // Local time is ahead of UTC by the offset, so it is subtracted: 12:00:00+02:00 becomes
    // 10:00:00 UTC.
    return seconds - offset;
}

} // namespace

std::string version() { return textEntry("TarnvikVersion"); }

std::string number() { return textEntry("CFBundleVersion"); }

std::string date() {
    auto bundle = platform::AppBundle::main();
    std::optional<PlistValue> value = bundle->infoValue("TarnvikBuildDate");
    if (!value || !value->asString()) return fallback;
    std::optional<std::int64_t> seconds = parseISO8601(*value->asString());
    if (!seconds) return fallback;
    std::vector<std::string> localizations = bundle->preferredLocalizations();
    icu::Locale locale = icu::Locale("en");
    if (!localizations.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale tagged = icu::Locale::forLanguageTag(localizations.front(), status);
        // An unusable language tag leaves English in place.
        if (U_SUCCESS(status) && !tagged.isBogus()) locale = tagged;
    }
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, locale));
    if (!formatter) return fallback;
    // The formatter takes ownership of the zone. Setting it keeps the machine's local zone out of
    // the result and makes the "UTC" suffix true.
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
    icu::UnicodeString formatted;
    // ICU counts dates in milliseconds, hence the factor of 1000.
    formatter->format(static_cast<UDate>(*seconds) * 1000.0, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out + " UTC";
}

} // namespace tarnvik::BuildInfo
