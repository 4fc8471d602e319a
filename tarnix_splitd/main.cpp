// tarnix_splitd: the helper's installer, its authorization-right tool, a small routing tool over
// the settings file and the routing journals, and the daemon itself ("run").

#include "control/ControlAuthorization.h"
#include "control/InstallationFiles.h"
#include "control/NativeInstallation.h"
#include "platform/Descriptor.h"
#include "platform/Dispatch.h"
#include "platform/PlatformError.h"
#include "platform/UnifiedLog.h"
#include "routing/HelperError.h"
#include "routing/JournalFileSystem.h"
#include "routing/MultiEngine.h"
#include "routing/Preferences.h"
#include "routing/SessionOverrideStore.h"
#include "tarnix_splitd/ControlService.h"
#include "tarnix_splitd/DaemonRuntime.h"
#include "tarnix_splitd/RoutingMonitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tarnvik;
namespace fs = std::filesystem;

namespace {

const char* const kUsage = "Usage: tarnix_splitd check|run|restore --config FILE --journal FILE [--seconds N]";
const std::vector<std::string> kInstallerModes{"install", "uninstall"};
const std::vector<std::string> kRightModes{"install-right", "remove-right"};
const std::vector<std::string> kRoutingModes{"check", "run", "restore", "watchdog"};
constexpr int kWatchdogSeconds = 45;

std::unique_ptr<platform::UnifiedLog> logger;
std::vector<std::string> arguments;

// The message sink of the daemon and its engines: the log, and one time-stamped line on stdout.
void report(const std::string& message) {
    logger->log(message);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(stamp) + " " + message + "\n";
    // One write, so lines from several queues never interleave; a failure is ignored.
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The element after the first one equal to `name`, scanning from element 0.
std::optional<std::string> option(const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
    return *(it + 1);
}

void requireRoot() {
    if (::geteuid() != 0) throw HelperError("This action requires administrator rights");
}

fs::path executablePath() { return fs::absolute(arguments.at(0)).lexically_normal(); }

// The watchdog child of a timed run.
struct Watchdog {
    pid_t pid = 0;

    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    void terminate() const {
        if (running()) ::kill(pid, SIGTERM);
    }
};
std::optional<Watchdog> watchdog;

// Starts the program with default signals, an empty mask and the null device as stdio.
pid_t spawnDetached(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    platform::closeNonStandardDescriptors(&actions);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw PlatformError("Cannot start the watchdog: " + std::string(std::strerror(rc)));
    return pid;
}

int installerMode(const std::string& mode) {
    try {
        requireRoot();
        NativeInstallation installation;
        if (mode == "install") {
            if (arguments.size() != 3) throw HelperError("Invalid installation request");
            const PlistDict request = installfs::readRequest(arguments[2]);
            installation.apply(PlistValue(request), executablePath().parent_path());
        } else {
            if (arguments.size() != 2) throw HelperError("Unknown operation");
            installation.uninstall();
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        endProcess(1);
    }
    std::cout << "Operation completed.\n";
    endProcess(0);
}

int rightMode(const std::string& mode) {
    try {
        requireRoot();
        if (mode == "install-right") {
            ControlAuthorization::installRight();
        } else {
            ControlAuthorization::removeRight();
        }
    } catch (const std::exception& e) {
        report(std::string("Error: ") + e.what());
        // The installer runs these modes and takes standard error as the failure's text: the bare
        // sentence, which the application can localise, not the time-stamped report line.
        const std::string line = std::string(e.what()) + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
        endProcess(1);
    }
    return 0;
}

int parseSeconds(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 3 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int value = digits ? std::stoi(text) : 0;
    if (value < 5 || value > 30) throw HelperError("Test duration must be 5–30 seconds");
    return value;
}

// What a crash of one of our writers can leave behind: its temporary files, known by name. Each
// entry is removed itself (a link is not followed, a directory never touched), and only in a
// directory that passes the ownership check of privileged state.
void removeStaleTemporaries(const fs::path& directory, const std::function<bool(const std::string&)>& ours) {
    try {
        requireRootOwned(directory.string());
    } catch (const std::exception&) {
        return; // the start reports what is wrong with it
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (ours(entry->d_name)) names.push_back(entry->d_name);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(fd, name.c_str(), 0);
    }
    ::closedir(listing);
}

[[noreturn]] void run(const std::string& configPath, const std::string& journalPath,
                      const fs::path& journalDirectory) {
    std::optional<int> seconds;
    if (auto text = option("--seconds")) seconds = parseSeconds(*text);
    if (seconds) {
        watchdog = Watchdog{spawnDetached(
            {executablePath().string(), "watchdog", "--config", configPath, "--journal", journalPath})};
    }
    // A stray file beside the settings would also keep a later reinstallation from adopting them.
    auto storage = std::make_shared<RootPreferenceStorage>(configPath);
    removeStaleTemporaries(fs::path(configPath).parent_path(),
                           [&](const std::string& name) { return storage->isTemporaryName(name); });
    removeStaleTemporaries(journalDirectory, [](const std::string& name) {
        return JournalFileSystem::isTemporaryName(name) || SessionOverrideStore::isTemporaryName(name);
    });
    auto store = std::make_shared<SessionOverrideStore>(journalDirectory, true);
    auto makeMonitor = [journalPath, store](const Preferences& preferences) -> std::shared_ptr<DaemonRouting> {
        return std::make_shared<RoutingMonitor>(MultiEngine::create(preferences, journalPath, *store, report));
    };
    auto runtime = DaemonRuntime::create(storage, store, makeMonitor);
    runtime->start();

    auto finishShutdown = [] {
        if (watchdog) watchdog->terminate();
        platform::globalQueue()->asyncAfter(0.3, [] { endProcess(0); });
    };
    std::unique_ptr<ControlServer> server;
    try {
        server = std::make_unique<ControlServer>(runtime, finishShutdown);
    } catch (...) {
        auto error = std::current_exception();
        try {
            runtime->stop();
        } catch (...) {
            error = std::current_exception();
        }
        std::rethrow_exception(error);
    }

    // SIGTERM and SIGINT stay blocked (an ignored signal never reaches a reader on Linux): the
    // sources below read them.
    auto signals = platform::SerialQueue::create("net.morvell.util.tarnvik.splitd.signals");
    auto stopHandler = [runtime] {
        try {
            runtime->stop();
        } catch (const std::exception& e) {
            report(std::string("Stop failed; rollback journal retained: ") + e.what());
            endProcess(1);
        }
        if (watchdog) watchdog->terminate();
        endProcess(0);
    };
    auto term = platform::SignalSource::create(SIGTERM, signals, stopHandler);
    auto interrupt = platform::SignalSource::create(SIGINT, signals, stopHandler);
    std::weak_ptr<DaemonRuntime> weak = runtime;
    auto usr1 = MultiEngine::makeRoutingSignal(signals, [weak] {
        if (auto r = weak.lock()) r->refresh();
    });
    if (seconds) signals->asyncAfter(*seconds, stopHandler);
    platform::dispatchMain();
    endProcess(0);
}

int routingMode(const std::string& mode) {
    const auto configPath = option("--config");
    const auto journalPath = option("--journal");
    if (!configPath || !journalPath) throw HelperError(kUsage);

    if (mode == "check") {
        const Preferences preferences = Preferences::load(*configPath, false);
        MultiEngine::create(preferences, *journalPath, std::nullopt, report)->inspect();
        return 0;
    }
    requireRoot();
    const Preferences preferences = Preferences::load(*configPath, true);
    fs::path journalDirectory = fs::path(*journalPath).parent_path();
    if (journalDirectory.empty()) journalDirectory = ".";
    struct stat st {};
    if (::lstat(journalDirectory.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(journalDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
            throw PlatformError("Cannot create " + journalDirectory.string() + ": " + std::strerror(errno));
        }
    }
    requireRootOwned(journalDirectory.string());

    std::optional<SessionOverrideStore> store;
    if (mode == "run") store.emplace(journalDirectory, true);
    auto engine = MultiEngine::create(preferences, *journalPath, store, report);

    if (mode == "restore") {
        engine->restoreAll();
        report("Routing journal restored or session already ended.");
        return 0;
    }
    if (mode == "watchdog") {
        ::setsid();
        std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
        engine->restoreAll();
        return 0;
    }
    // The engines built above only proved that every configured VPN can have one.
    engine.reset();
    run(*configPath, *journalPath, journalDirectory);
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else, and so before any thread starts: a stop signal that comes while the
    // daemon is still starting waits for its source, which restores and exits, instead of ending the
    // process with the split in place.
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) platform::blockSignalsProcessWide({SIGTERM, SIGINT, SIGUSR1});
    ::signal(SIGPIPE, SIG_IGN);
    logger = std::make_unique<platform::UnifiedLog>("net.morvell.util.tarnvik.splitd", "routing");
    arguments.assign(argv, argv + argc);

    if (arguments.size() >= 2 && contains(kInstallerModes, arguments[1])) return installerMode(arguments[1]);
    try {
        if (arguments.size() >= 2 && contains(kRightModes, arguments[1])) endProcess(rightMode(arguments[1]));
        if (arguments.size() < 2 || !contains(kRoutingModes, arguments[1])) throw HelperError(kUsage);
        endProcess(routingMode(arguments[1]));
    } catch (const std::exception& e) {
        report(std::string("Error: ") + e.what());
        endProcess(1);
    }
}
