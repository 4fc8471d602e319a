// platformctl init ROOT: a fresh platform root with the stand-in system programs installed.

#include "platform/AtomicFile.h"
#include "platform/PlatformError.h"
#include "platform/PlatformServices.h"
#include "platform/PlistCodec.h"
#include "platform/StandIns.h"
#include "platform/VPNConfigurationFile.h"
#include "platform/tools/platformctl.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarnvik::platformctl {

namespace {

struct Directory {
    const char* path;
    mode_t mode;
};

// What the programs expect to find on a macOS system; the rest they create themselves.
const Directory kDirectories[] = {
    {"bin", 0755},
    {"usr", 0755},
    {"usr/bin", 0755},
    {"Library", 0755},
    {"Library/Application Support", 0755},
    {"Library/LaunchDaemons", 0755},
    {"Library/Preferences", 0755},
    {"private", 0755},
    {"private/tmp", 01777}, // as on macOS: everybody's scratch space, sticky
    {"var", 0755},
    {"var/run", 0755},
    {"var/run/platform", 0755},
    {"var/run/platform/vpn", 0755},
    {"var/db", 0755},
    {"var/db/platform", 0755},
    {"var/db/platform/profiles", 0755},
};

void fail(const std::string& what, const fs::path& path) {
    throw PlatformError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Root-owned with exactly `mode`, whether it existed or not; never through a symbolic link.
void makeDirectory(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("Cannot create", path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("Cannot inspect", path);
    if (!S_ISDIR(st.st_mode)) throw PlatformError("Not a directory: " + path.string());
    if (::lchown(path.c_str(), 0, 0) != 0) fail("Cannot give root", path);
    if (::chmod(path.c_str(), mode) != 0) fail("Cannot set the mode of", path);
}

void installProgram(const fs::path& source, const fs::path& target) {
    auto temporary = target;
    temporary += ".platformctl-new";
    fs::remove(temporary);
    fs::copy_file(source, temporary);
    if (::chown(temporary.c_str(), 0, 0) != 0 || ::chmod(temporary.c_str(), 0755) != 0) fail("Cannot install", target);
    fs::rename(temporary, target);
}

// The job that declares the system services' Mach service, so that a client of another user (who
// cannot read a root process's executable) checks the installed program instead.
void writeServicesJob(const fs::path& root) {
    const PlistDict job{{"Label", PlistValue(platform::services::kServiceName)},
                        {"Program", PlistValue("/usr/libexec/platformd")},
                        {"MachServices", PlistValue(PlistDict{{platform::services::kServiceName, PlistValue(true)}})}};
    const fs::path target = root / "Library/LaunchDaemons" / (std::string(platform::services::kServiceName) + ".plist");
    platform::writeFileAtomically(target, plist::toXML(job), 0644);
}

// The system always has a VPN configuration file, with no service while none is configured; one
// that exists already keeps its services.
void writeVPNConfiguration(const fs::path& root) {
    platform::createFileAtomically(root / fs::path(platform::VPNConfigurationFile::kLocation).relative_path(),
                                   platform::VPNConfigurationFile::emptyArchive());
}

int runInit(const Invocation& call) {
    if (call.args.size() != 1) throw UsageError();
    fs::path root = fs::absolute(call.args[0]).lexically_normal();
    if (root == "/") throw PlatformError("Refusing to set up the real system root");
    fs::create_directories(root);
    makeDirectory(root, 0755);
    for (const auto& dir : kDirectories) makeDirectory(root / dir.path, dir.mode);

    for (const auto& standIn : platform::standIns()) {
        auto source = call.programDir / standIn.program;
        if (!fs::exists(source)) continue;
        auto target = root / fs::path(standIn.macPath).relative_path();
        auto dir = root;
        for (const auto& part : fs::path(standIn.macPath).parent_path().relative_path()) {
            dir /= part;
            if (!fs::exists(dir)) makeDirectory(dir, 0755);
        }
        installProgram(source, target);
        call.out << "installed " << standIn.macPath << "\n";
    }
    writeServicesJob(root);
    writeVPNConfiguration(root);
    call.out << "platform root ready: " << root.string() << "\n";
    return 0;
}

const VerbRegistration initVerb{"init", "init ROOT", runInit};

} // namespace

} // namespace tarnvik::platformctl
