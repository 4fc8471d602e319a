#pragma once
// Text from outside (VPN names, error sentences) is shown as written, never as markup.

#include <QString>

#include <string>

namespace tarnvik {

// As a tooltip: escaped, so it shows as written, with its line breaks.
QString plainToolTip(const std::string& text);

} // namespace tarnvik
