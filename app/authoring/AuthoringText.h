#pragma once
// Text measures and comparisons that the authoring checks share (Unicode through ICU).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvik::AuthoringText {

// Without Unicode white space and line breaks at either end.
std::string trimmed(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// Whether every character may stand in an XML 1.0 document (a property list): no C0 control but
// tab, line feed and carriage return, no U+FFFE or U+FFFF.
bool fitsXML(std::string_view text);

// ASCII letters lower-cased, every other byte kept.
std::string asciiLower(std::string_view text);

// Equal when they differ only in letter case, folded by the user's locale.
bool equalIgnoringCase(std::string_view a, std::string_view b);

} // namespace tarnvik::AuthoringText
