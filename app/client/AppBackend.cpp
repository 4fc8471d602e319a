/*
 * Gives the application its access to the helper and carries out the three operations on it.
 * operate reads the inventory first; "configure" then sends one control request, while "apply" and
 * "uninstall" copy the helper and its job file into a staging directory and run that copy with
 * administrator rights through AppleScript. Apart from file work, operate reaches the system
 * through Environment, whose standard version binds the functions defined here. The staging
 * directory lasts until operate returns or throws, so the script call has to finish within it.
 */
#include "app/client/AppBackend.h"

#include "app/client/CodeIdentity.h"
#include "app/client/NativeControl.h"
#include "app/client/NativeInventory.h"
#include "app/client/RandomUUID.h"
#include "control/ControlInstallation.h"
#include "control/RuntimeProcess.h"
#include "platform/AppBundle.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnvik::AppBackend {
namespace {

namespace fs = std::filesystem;

constexpr const char* jobName = "net.morvell.util.tarnvik.splitd.plist";

[[noreturn]] void fileError(const std::string& what, const fs::path& path, int error) {
    throw PlatformError(what + " \"" + path.string() + "\": " + std::strerror(error));
}

// A plain copy that keeps the source's permission bits (the helper stays executable).
void copyFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // With copy_options::none an existing destination is an error and is not overwritten.
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) fileError("Could not copy", from, ec.value());
    fs::permissions(to, fs::status(from).permissions() & fs::perms::mask, ec);
    if (ec) fileError("Could not set the permissions of", to, ec.value());
}

void writeAtomically(const fs::path& file, const std::string& bytes) {
    // Placed in the target's own directory, because a rename cannot cross file systems. Readers of
    // the target see the complete new contents or none of them.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + "-" + randomUUID());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fileError("Could not write", file, errno);
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of zero sets no errno and could repeat forever, so it is reported as EIO.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    // Each step runs only while error is still 0: a partly written file never gets the final name,
    // and the first failure is the one reported.
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        fileError("Could not write", file, error);
    }
}

// Removed on every way out of an operation; a failure to remove is ignored.
struct Staging {
    fs::path path;
    // Uses the error-code overload because an exception leaving a destructor would end the
    // program.
    ~Staging() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

} // namespace

fs::path resources() { return platform::AppBundle::main()->resources(); }

fs::path daemon() {
    return platform::AppBundle::main()->location() / "Contents" / "Library" / "LaunchServices" / "tarnix_splitd";
}

std::vector<std::uint8_t> process(const std::vector<std::string>& arguments, double timeout) {
    return RuntimeProcess::checked(arguments, timeout);
}

Inventory inventory() {
    const std::string requirement = CodeIdentity::currentRequirement();
    Inventory inventory = Inventory::decode(NativeInventory::read(daemon(), requirement));
    // An inventory without a configuration is accepted; only one that is present has to be valid.
    if (inventory.configuration) inventory.configuration->validate();
    return inventory;
}

// Between single quotes the shell takes everything literally except the quote itself, so each
// quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text
// gives '', which is still one word.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

Environment Environment::standard() {
    Environment environment;
    // Qualified because inside this member function the bare names inventory, process and daemon
    // would find the struct's own fields.
    environment.inventory = [] { return AppBackend::inventory(); };
    environment.execute = [](const ControlRequest& request) { NativeControl::execute(request); };
    environment.process = [](const std::vector<std::string>& arguments, double timeout) {
        return AppBackend::process(arguments, timeout);
    };
    environment.requirement = [] { return CodeIdentity::currentRequirement(); };
    environment.daemon = AppBackend::daemon();
    environment.jobFile = resources() / jobName;
    environment.temporaryDirectory = fs::temp_directory_path();
    environment.osascript = platform::path("/usr/bin/osascript");
    environment.user = ::getuid();
    return environment;
}

void operate(const std::string& operation, const std::optional<Preferences>& config, const Environment& environment) {
    if (operation != "apply" && operation != "configure" && operation != "uninstall")
        throw HelperError("Unknown operation");
    const Inventory current = environment.inventory();
    // Returns before any staging, so this branch runs no administrator script.
    if (operation == "configure") {
        if (!current.canConfigure()) throw HelperError("Update the helper before changing its settings");
        if (!config) throw HelperError("Missing VPN settings");
        environment.execute(ControlRequest("configure", *config));
        return;
    }

    const fs::path stagingPath = environment.temporaryDirectory / ("Tarnvik-" + randomUUID());
    if (::mkdir(stagingPath.c_str(), 0700) != 0) fileError("Could not create", stagingPath, errno);
    // Created only after mkdir has succeeded, so the guard never removes a directory that was
    // already there. It also cleans up when a later check throws.
    Staging staging{stagingPath};
    copyFile(environment.jobFile, staging.path / jobName);
    copyFile(environment.daemon, staging.path / "tarnix_splitd");
    // The staged copy is what runs, and "apply" reaches it as "install". Only "install" gets a
    // third argument, the path of the request file.
    std::vector<std::string> arguments{(staging.path / "tarnix_splitd").string(),
                                       operation == "apply" ? "install" : "uninstall"};
    if (operation == "apply") {
        if (!config) throw HelperError("Missing VPN settings");
        config->validate();
        ControlInstallation control{environment.requirement(), static_cast<std::uint32_t>(environment.user)};
        control.validate();
        PlistDict request;
        request.emplace("configuration", config->toPlist());
        request.emplace("control", control.toPlist());
        writeAtomically(staging.path / "request.plist", plist::toXML(PlistValue(std::move(request))));
        arguments.push_back((staging.path / "request.plist").string());
    }
    std::string command;
    for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + shellQuote(argument);
    std::string literal;
    // The second layer of quoting, for the AppleScript string literal. AppleScript undoes it first
    // and hands the shell the command as built above, so it must come after shellQuote: 'it'\''s'
    // turns into 'it'\\''s'.
    for (char c : command) {
        if (c == '\\') literal += "\\\\";
        else if (c == '"') literal += "\\\"";
        else literal += c;
    }
    const std::string script = "do shell script \"" + literal + "\" with administrator privileges";
    // The time limit also covers the user's wait at the password prompt, hence a separate value
    // from the default of process.
    environment.process({environment.osascript.string(), "-e", script}, environment.administratorTimeout);
}

} // namespace tarnvik::AppBackend
