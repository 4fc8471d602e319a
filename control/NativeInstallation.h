#pragma once
// The installer's view of the disk and of launchd: trust checks, file primitives, service control
// and removal. Runs as root in a short-lived process; everything is synchronous.

#include "control/InstallationPaths.h"
#include "control/RuntimeProcess.h"
#include "platform/PropertyList.h"
#include "routing/Preferences.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvik {

class NativeInstallation final {
public:
    using Command = std::function<CommandResult(const std::vector<std::string>&)>;
    using Trust = std::function<void(const std::filesystem::path&, bool directory, bool privateDirectory)>;

    // The clock and randomness the installer uses, injectable so that waits run on a fake clock.
    struct Environment {
        std::function<double()> uptime;          // seconds on a monotonic clock
        std::function<void(double)> sleep;       // seconds
        std::function<std::string()> makeUUID;   // upper-case canonical text
        std::filesystem::path runningExecutable; // the program file this process runs
        std::function<void(const std::filesystem::path&)> beforeWrite; // fault injection; may be empty
        static Environment system();
    };

    struct ServiceState {
        std::string label;
        std::filesystem::path job;
        bool loaded = false;
        bool enabled = false;
    };

    struct SavedFile {
        std::filesystem::path path;
        std::filesystem::path backup;
        std::uint16_t mode = 0;
    };

    static const std::vector<std::string> files;     // the current generation's names
    static const std::vector<std::string> oldFiles;  // the previous generation's names

    // The system programs the installer drives.
    static std::string launchctlPath();
    static std::string psPath();

    explicit NativeInstallation(InstallationPaths paths = {}, Command command = defaultCommand(),
                                Trust trust = &NativeInstallation::trusted, Environment environment = Environment::system());

    const InstallationPaths& paths() const { return paths_; }

    static Command defaultCommand();

    // lstat succeeds: a dangling symbolic link exists.
    static bool exists(const std::filesystem::path& path);
    // The installation directory in use: the previous generation's only when it alone exists.
    std::filesystem::path sourceDirectory() const;
    // The runtime directory that belongs to an installation directory.
    std::filesystem::path runtimeFor(const std::filesystem::path& installationDirectory) const;
    bool installed(const std::filesystem::path& directory) const;
    // Runs through `command`; when required, a non-zero status fails with the program's text.
    CommandResult run(const std::vector<std::string>& arguments, bool required = true) const;
    // Whether launchd does not list the label as disabled.
    bool enabled(const std::string& label) const;
    // All entries, hidden ones included, sorted by name.
    std::vector<std::filesystem::path> children(const std::filesystem::path& directory) const;
    // Creates one directory level when nothing exists at the path.
    void makeDirectory(const std::filesystem::path& path, mode_t mode) const;
    // Replaces a file atomically through an exclusively created temporary file beside it.
    void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& data, mode_t mode) const;
    // Type, owner root, and no write (private: no access at all) for group or others.
    static void trusted(const std::filesystem::path& path, bool directory, bool privateDirectory);

    // Boots out one job and waits until its process has gone.
    void stopService(const std::string& label, const std::string& binary, const std::filesystem::path& directory) const;
    // Stops the helper jobs and has the installed program restore the routing.
    void stop(std::optional<std::filesystem::path> directory = std::nullopt,
              std::optional<std::filesystem::path> runtime = std::nullopt) const;
    // true: enable, load, start and wait until running. false: stop and disable.
    void activate(bool enable) const;
    void restoreServices(const std::vector<ServiceState>& states) const;
    void removeFiles() const;
    void uninstall() const;

    // Installs, updates or migrates the helper as one transaction, rolled back on failure.
    // `bundle` holds the staged program "tarnix_splitd" and the job file.
    void apply(const PlistValue& request, const std::filesystem::path& bundle) const;
    // The installation request's settings whitelist, then decoding and validation.
    static Preferences validatePreferences(const PlistValue& settings);
    // The one launchd job definition the installer accepts (macOS paths, as in the job file).
    static PlistDict jobDefinition();

private:
    struct Transaction;
    std::string system(const std::string& label) const { return "system/" + label; }
    void remove(const std::filesystem::path& path) const;

    InstallationPaths paths_;
    Command command_;
    Trust trust_;
    Environment environment_;
};

} // namespace tarnvik
