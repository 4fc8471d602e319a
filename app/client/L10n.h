#pragma once
// Every user-visible text of the application passes through here, error sentences included.

#include <exception>
#include <string>
#include <vector>

namespace tarnvik::L10n {

// The translation of key from the application bundle's table, or key itself.
std::string text(const std::string& key);

// text(key) with "%@" and "%n$@" replaced by the arguments ("%%" gives "%"). Argument text is
// copied as it is, never read as a format.
std::string format(const std::string& key, const std::vector<std::string>& arguments);

// The sentence to show for an error.
std::string error(const std::exception& e);

} // namespace tarnvik::L10n
