#pragma once
// Where the helper and the previous generation keep their files and launchd job files.

#include "control/ControlConstants.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarnvik {

// The system locations, as they are on macOS.
namespace InstallationDefaults {
inline constexpr const char* destination = "/Library/Application Support/net.morvell.util.tarnvik";
inline constexpr const char* oldDestination = "/Library/Application Support/local.quillon.routeward-helper";
inline constexpr const char* jobs = "/Library/LaunchDaemons";
inline constexpr const char* runtime = "/var/run/net.morvell.util.tarnvik";
inline constexpr const char* oldRuntime = "/var/run/local.quillon.routeward-helper";
inline constexpr const char* controlRuntime = "/var/run/local.quillon.routeward-control";
inline constexpr const char* temporary = "/private/tmp";
} // namespace InstallationDefaults

struct InstallationPaths {
    struct Service {
        std::string label;
        std::filesystem::path job;
    };

    // Defaults are the fixed system locations, resolved under the platform root.
    std::filesystem::path destination = ControlConstants::directory();
    std::filesystem::path oldDestination = defaultPath(InstallationDefaults::oldDestination);
    std::filesystem::path jobs = defaultPath(InstallationDefaults::jobs);
    std::filesystem::path runtime = ControlConstants::runtimeDirectory();
    std::filesystem::path oldRuntime = defaultPath(InstallationDefaults::oldRuntime);
    std::filesystem::path controlRuntime = defaultPath(InstallationDefaults::controlRuntime);
    std::filesystem::path temporary = defaultPath(InstallationDefaults::temporary);

    // Every location at its system path below `root` instead (tests, a staged tree).
    static InstallationPaths under(const std::filesystem::path& root);

    // The four known launchd jobs; entry 0 is the current one, the others are leftovers.
    std::vector<Service> services() const;
    // The current job's file.
    std::filesystem::path job() const;

    static std::filesystem::path defaultPath(const char* systemPath);
};

// The labels of the earlier jobs; the current one is ControlConstants::service().
namespace InstallationLabels {
inline constexpr const char* earlier = "local.tarnvik.tarnix_splitd";
inline constexpr const char* oldHelper = "local.quillon.routeward-helper";
inline constexpr const char* oldControl = "local.quillon.routeward-control";
} // namespace InstallationLabels

} // namespace tarnvik
