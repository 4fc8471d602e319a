/*
 * Trims, checks, counts and compares UTF-8 strings without keeping any state. Trimming and the XML
 * check work directly on the bytes, while counting and case-insensitive comparison first convert
 * to ICU's UTF-16 strings. ASCII lower-casing uses neither ICU nor the locale.
 */
#include "app/authoring/AuthoringText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tarnvik::AuthoringText {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Invalid UTF-8 counts as not white space, so it stays in place.
bool whiteAt(std::string_view text, int32_t& i, bool backwards) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    UChar32 c;
    // The step is tried on a copy, so i moves only when white space was passed, and the loops in
    // trimmed stop exactly at the edge of the text to keep.
    int32_t j = i;
    if (backwards) U8_PREV(bytes, 0, j, c);
    else U8_NEXT(bytes, j, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    i = j;
    return true;
}

} // namespace

std::string trimmed(std::string_view text) {
    int32_t begin = 0;
    auto end = static_cast<int32_t>(text.size());
    while (begin < end && whiteAt(text, begin, false)) {
    }
    while (end > begin && whiteAt(text, end, true)) {
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool fitsXML(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and be taken for
        // control characters.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
        if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            return false;
    }
    return true;
}

std::size_t graphemeCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString value = unicode(text);
    // Without a break iterator the count falls back to code points, so "e" plus a combining accent
    // counts 2 instead of 1.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(value.countChar32());
    breaks->setText(value);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    const icu::Locale& locale = icu::Locale::getDefault();
    icu::UnicodeString left = unicode(a);
    icu::UnicodeString right = unicode(b);
    // Lower-casing by locale comes first because foldCase without options knows no locale: under
    // Turkish, "I" becomes dotless "ı" and so does not equal "i".
    left.toLower(locale).foldCase();
    right.toLower(locale).foldCase();
    return left == right;
}

} // namespace tarnvik::AuthoringText
