#pragma once
// Version, build number and build date of the application bundle, for the About panel.

#include <string>

namespace tarnvik::BuildInfo {

// "TarnvikVersion" of the bundle's information list when it is text, else "—".
std::string version();
// "CFBundleVersion" when it is text, else "—".
std::string number();
// "TarnvikBuildDate" (ISO 8601 with a zone) as a medium date and time in GMT plus " UTC", else "—".
std::string date();

} // namespace tarnvik::BuildInfo
