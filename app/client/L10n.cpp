/*
 * Looks up sentences in the bundle's translation table and fills in their placeholders. For a
 * HelperError, error hands the description to knownError, which tries the whole text, known
 * prefixes and trailing status numbers, then repeats this behind a shell marker. A description
 * that stays unknown is shown as details of a general sentence; other exceptions show their own
 * what() text.
 */
#include "app/client/L10n.h"

#include "platform/AppBundle.h"
#include "routing/HelperError.h"

#include <optional>
#include <string_view>

namespace tarnvik::L10n {
namespace {

constexpr const char* missingMarker = "__TARNVIK_MISSING_TRANSLATION__";

// The marker serves as the fallback value, so a key without a translation can be told from one
// whose translation equals the key.
std::optional<std::string> lookup(const platform::AppBundle& bundle, std::string_view key) {
    std::string value = bundle.localizedString(key, missingMarker);
    if (value == missingMarker) return std::nullopt;
    return value;
}

// A single pass over the bytes of format: "%2$@ of %1$@" with {"3", "7"} gives "7 of 3". A
// placeholder without a matching argument gives nothing, and an unknown one such as "%d" is copied
// unchanged.
std::string substitute(std::string_view format, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0; // the argument that a plain "%@" takes
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (format[i + 1] == '@') {
            if (next < arguments.size()) out += arguments[next];
            ++next;
            ++i;
            continue;
        }
        // Positional "%n$@".
        std::size_t j = i + 1;
        std::size_t position = 0;
        // Reading stops once the number reaches 1000, so a long run of digits cannot overflow it.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && position < 1000) {
            position = position * 10 + static_cast<std::size_t>(format[j] - '0');
            ++j;
        }
        if (j > i + 1 && position >= 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
            if (position <= arguments.size()) out += arguments[position - 1];
            // Leaves i on the "@", which the loop's increment then passes. Positional placeholders
            // do not advance next.
            i = j + 1;
            continue;
        }
        out += c;
    }
    return out;
}

// The line terminators that "." of the platform's regular expressions does not match.
bool hasLineTerminator(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
        std::string_view rest = text.substr(i, 3);
        // U+0085, U+2028 and U+2029 in UTF-8. Near the end substr returns fewer bytes, so the
        // comparison fails without reading past the text.
        if (rest.substr(0, 2) == "\xC2\x85" || rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9") return true;
    }
    return false;
}

// Where " (" + optional "-" + digits + ")" ends text: the offset of the blank, or npos.
std::size_t trailingStatus(std::string_view text, std::string_view* number) {
    if (text.empty() || text.back() != ')') return std::string_view::npos;
    // Walks back from the closing parenthesis. For "Failed (-12)" close is 11, start ends at 8 on
    // the minus sign, number becomes "-12" and the result is 6. number is written only on success.
    std::size_t close = text.size() - 1;
    std::size_t start = close;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == close) return std::string_view::npos;
    if (start > 0 && text[start - 1] == '-') --start;
    if (start < 2 || text[start - 1] != '(' || text[start - 2] != ' ') return std::string_view::npos;
    *number = text.substr(start, close - start);
    return start - 2;
}

// Error texts can be megabytes long, so each step is matched by hand from the end of the text and
// a key longer than any key of the table is never built.
std::optional<std::string> knownError(std::string_view message) {
    static constexpr std::string_view prefixes[] = {"Control service: ", "SystemConfiguration write failed: "};
    static constexpr std::string_view shell = "execution error: ";
    static constexpr std::string_view tryAgain = "; try again";
    const auto bundle = platform::AppBundle::main();
    // Each round either returns or goes on with a shorter message cut behind the shell marker, so
    // the loop ends.
    while (true) {
        if (auto whole = lookup(*bundle, message)) return whole;
        for (std::string_view prefix : prefixes) {
            // Only the prefix is translated; the rest is passed as an argument, so percent signs
            // in it are copied as text.
            if (message.substr(0, prefix.size()) == prefix)
                return format(std::string(prefix) + "%@", {std::string(message.substr(prefix.size()))});
        }
        // "^(.+) \((-?[0-9]+)\)(; try again)?$": group 1 is greedy, so the last status counts.
        std::string_view body = message;
        bool again = body.size() >= tryAgain.size() && body.substr(body.size() - tryAgain.size()) == tryAgain;
        if (again) body.remove_suffix(tryAgain.size());
        std::string_view number;
        std::size_t blank = trailingStatus(body, &number);
        // blank + 5 is the length of the sentence plus " (%@)", the shortest key that could fit: a
        // sentence of 20 bytes needs a key of 25. The test precedes the copying of the sentence.
        if (blank != std::string_view::npos && blank > 0 && blank + 5 <= bundle->longestKey()) {
            std::string_view sentence = body.substr(0, blank);
            if (!hasLineTerminator(sentence)) {
                std::string key = std::string(sentence) + " (%@)" + (again ? std::string(tryAgain) : "");
                if (auto translation = lookup(*bundle, key)) return substitute(*translation, {std::string(number)});
            }
        }
        std::size_t at = message.find(shell);
        if (at == std::string_view::npos) return std::nullopt;
        message = message.substr(at + shell.size());
        std::size_t statusAt = trailingStatus(message, &number);
        // "execution error: Not allowed (1)" goes into the next round as "Not allowed", so a plain
        // table sentence can match.
        if (statusAt != std::string_view::npos) message = message.substr(0, statusAt);
    }
}

} // namespace

std::string text(const std::string& key) {
    return platform::AppBundle::main()->localizedString(key, key);
}

std::string format(const std::string& key, const std::vector<std::string>& arguments) {
    return substitute(text(key), arguments);
}

std::string error(const std::exception& e) {
    if (const auto* helper = dynamic_cast<const HelperError*>(&e)) {
        std::string_view message = helper->description();
        if (auto known = knownError(message)) return *known;
        return format("The operation could not be completed.\nDetails: %@", {std::string(message)});
    }
    return e.what();
}

} // namespace tarnvik::L10n
