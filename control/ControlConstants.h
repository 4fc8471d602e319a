#pragma once
// Names every program of the helper agrees on. Paths are resolved under the platform root.

#include "platform/PropertyList.h"

#include <string>

namespace tarnvik::ControlConstants {

// Mach service of the control service and label of the daemon's launchd job.
std::string service();
// Authorization right that guards configuration changes.
std::string right();
// Installation directory of the helper.
std::string directory();
// The ControlInstallation file ("control.plist") in the installation directory.
std::string settings();
// Runtime directory: temporary-override store and routing journals.
std::string runtimeDirectory();
// Rule of the right, built anew on each call.
PlistDict definition();
// Description of the right, and the prompt the application shows for it.
std::string prompt();

} // namespace tarnvik::ControlConstants
