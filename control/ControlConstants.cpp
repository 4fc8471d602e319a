/*
 * Supplies the fixed names, paths and authorization rule as new values on each call. Paths go
 * through platform::path at the time of the call and are not kept.
 */
#include "control/ControlConstants.h"

#include "platform/PlatformRoot.h"

namespace tarnvik::ControlConstants {

namespace {
constexpr const char* installationDirectory = "/Library/Application Support/net.morvell.util.tarnvik";
}

std::string service() { return "net.morvell.util.tarnvik.splitd"; }

std::string right() { return "net.morvell.util.tarnvik.configure"; }

std::string directory() { return platform::path(installationDirectory).string(); }

std::string settings() { return (platform::path(installationDirectory) / "control.plist").string(); }

std::string runtimeDirectory() { return platform::path("/var/run/net.morvell.util.tarnvik").string(); }

// installRight compares these entries with the registered rule. After a change to one of them, a
// machine that holds the old rule gets an error from installRight until the right is removed.
PlistDict definition() {
    PlistDict rule;
    rule.emplace("class", "user");
    rule.emplace("group", "admin");
    rule.emplace("session-owner", true);
    rule.emplace("shared", false);
    rule.emplace("timeout", 60);
    rule.emplace("authenticate-user", true);
    rule.emplace("allow-root", false);
    return rule;
}

std::string prompt() { return "Authorize changes to VPN split tunneling"; }

} // namespace tarnvik::ControlConstants
