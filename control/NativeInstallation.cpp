#include "control/NativeInstallation.h"

#include "control/InstallationFiles.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "routing/HelperError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvik {

namespace fs = std::filesystem;

const std::vector<std::string> NativeInstallation::files = {"tarnix_splitd", "config.plist", "control.plist"};
const std::vector<std::string> NativeInstallation::oldFiles = {"manage.py", "uninstall.py", "routeward-helper",
                                                               "routeward-control"};

NativeInstallation::Environment NativeInstallation::Environment::system() {
    Environment e;
    e.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    e.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    e.makeUUID = &installfs::randomUUID;
    e.runningExecutable = "/proc/self/exe";
    return e;
}

std::string NativeInstallation::launchctlPath() { return platform::path("/bin/launchctl").string(); }
std::string NativeInstallation::psPath() { return platform::path("/bin/ps").string(); }

NativeInstallation::Command NativeInstallation::defaultCommand() {
    return [](const std::vector<std::string>& arguments) { return RuntimeProcess::run(arguments, 20); };
}

NativeInstallation::NativeInstallation(InstallationPaths paths, Command command, Trust trust, Environment environment)
    : paths_(std::move(paths)), command_(std::move(command)), trust_(std::move(trust)),
      environment_(std::move(environment)) {}

bool NativeInstallation::exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fs::path NativeInstallation::sourceDirectory() const {
    const bool current = exists(paths_.destination);
    const bool old = exists(paths_.oldDestination);
    if (current && old) throw HelperError("Both installation directories exist; recovery is required before updating");
    return old ? paths_.oldDestination : paths_.destination;
}

fs::path NativeInstallation::runtimeFor(const fs::path& installationDirectory) const {
    return installationDirectory == paths_.oldDestination ? paths_.oldRuntime : paths_.runtime;
}

bool NativeInstallation::installed(const fs::path& directory) const {
    const auto services = paths_.services();
    const auto followed = [&](const char* name) {
        struct stat st {};
        return ::stat((directory / name).c_str(), &st) == 0;
    };
    if (followed("tarnix_splitd") && followed("config.plist") && followed("control.plist") &&
        (exists(services[0].job) || exists(services[1].job))) {
        return true;
    }
    return exists(directory / "routeward-helper") && exists(directory / "config.plist") &&
           exists(directory / "uninstall.py") && exists(services[2].job);
}

CommandResult NativeInstallation::run(const std::vector<std::string>& arguments, bool required) const {
    CommandResult result = command_(arguments);
    if (required && result.status != 0) {
        std::string text = trimWhitespace(decodeUTF8Lossy(result.error));
        if (text.empty()) text = result.text();
        if (text.empty()) text = "System operation failed";
        throw HelperError(text);
    }
    return result;
}

bool NativeInstallation::enabled(const std::string& label) const {
    const auto result = run({launchctlPath(), "print-disabled", "system"});
    std::string escaped;
    for (const char c : label) {
        if (std::strchr("^$\\.*+?()[]{}|", c)) escaped += '\\';
        escaped += c;
    }
    const std::regex disabled("\"" + escaped + "\"\\s*=>\\s*disabled\\b");
    return !std::regex_search(result.text(), disabled);
}

std::vector<fs::path> NativeInstallation::children(const fs::path& directory) const {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) throw PlatformError("Could not list " + directory.string() + ": " + std::strerror(errno));
    std::vector<fs::path> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(directory / name);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
}

void NativeInstallation::makeDirectory(const fs::path& path, mode_t mode) const {
    if (exists(path)) return;
    if (::mkdir(path.c_str(), mode) != 0) {
        throw PlatformError("Could not create " + path.string() + ": " + std::strerror(errno));
    }
    // The umask must not narrow the mode.
    if (::chmod(path.c_str(), mode) != 0) {
        throw PlatformError("Could not create " + path.string() + ": " + std::strerror(errno));
    }
}

void NativeInstallation::write(const fs::path& path, const std::vector<std::uint8_t>& data, mode_t mode) const {
    if (environment_.beforeWrite) environment_.beforeWrite(path);
    const fs::path temporary = path.parent_path() / (".tarnvik-" + environment_.makeUUID());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw HelperError("Could not write helper installation files");
    struct Cleanup {
        int fd;
        const fs::path& temporary;
        ~Cleanup() {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
    } cleanup{fd, temporary};
    if (::fchmod(fd, mode) != 0) throw HelperError("Could not set helper file permissions");
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError("Could not write " + temporary.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw PlatformError("Could not write " + temporary.string() + ": " + std::strerror(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw HelperError("Could not replace helper installation files");
}

void NativeInstallation::trusted(const fs::path& path, bool directory, bool privateDirectory) {
    struct stat st {};
    const bool ok = ::lstat(path.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                    st.st_uid == 0 && (st.st_mode & (privateDirectory ? 077 : 022)) == 0;
    if (!ok) {
        throw HelperError(directory ? "Installed helper directory has unexpected ownership or permissions"
                                    : "Installed helper file has unexpected ownership or permissions");
    }
}

void NativeInstallation::remove(const fs::path& path) const { installfs::removeOne(path); }

} // namespace tarnvik
