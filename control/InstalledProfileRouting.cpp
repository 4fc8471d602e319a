#include "control/InstalledProfileRouting.h"

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"
#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvik {

namespace {

constexpr const char* unreadable = "The installed VPN profile could not be read.";
constexpr const char* mismatch = "The installed VPN does not match the new profile.";

// The elements of an array whose every element is a dictionary; nullopt for any other value.
std::optional<std::vector<const PlistDict*>> dictionaries(const PlistValue* value) {
    const PlistArray* array = value ? value->asArray() : nullptr;
    if (!array) return std::nullopt;
    std::vector<const PlistDict*> out;
    for (const auto& element : *array) {
        const PlistDict* dict = element.asDictionary();
        if (!dict) return std::nullopt;
        out.push_back(dict);
    }
    return out;
}

const std::string* stringAt(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

std::string stringOrEmpty(const PlistDict& dict, const std::string& key) {
    const std::string* s = stringAt(dict, key);
    return s ? *s : std::string();
}

bool equalsIgnoringASCIICase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

PlistDict compactProfile(const PlistDict& profile) {
    PlistArray items;
    if (auto payloads = dictionaries(profile.count("ProfileItems") ? &profile.at("ProfileItems") : nullptr)) {
        for (const PlistDict* payload : *payloads) {
            PlistDict content;
            auto found = payload->find("PayloadContent");
            const PlistDict* original = found == payload->end() ? nullptr : found->second.asDictionary();
            content["VPNType"] = original ? stringOrEmpty(*original, "VPNType") : std::string();
            PlistDict item;
            item["PayloadUUID"] = stringOrEmpty(*payload, "PayloadUUID");
            item["PayloadType"] = stringOrEmpty(*payload, "PayloadType");
            item["PayloadContent"] = std::move(content);
            items.emplace_back(std::move(item));
        }
    }
    PlistDict compact;
    compact["ProfileIdentifier"] = stringOrEmpty(profile, "ProfileIdentifier");
    compact["ProfileUUID"] = stringOrEmpty(profile, "ProfileUUID");
    compact["ProfileItems"] = std::move(items);
    return compact;
}

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s > 0 ? std::min(s, 1e9) : 0.0));
}

// The exit status (or signal number) once the child has ended; nullopt while it runs.
std::optional<int> endedStatus(pid_t pid) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
    // A caller that ignores SIGCHLD has the kernel reap the child: it has ended, its status is lost.
    if (r < 0 && errno == ECHILD) return -1;
    if (r != pid) return std::nullopt;
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? WTERMSIG(st) : st;
}

} // namespace

std::string InstalledProfileRouting::binding() const { return "profile:" + profileIdentifier + ":" + upperCased(payloadUUID); }

void InstalledProfileRouting::validate() const {
    if (profileIdentifier.empty() || profileIdentifier.size() > 1024 || containsControlCharacter(profileIdentifier) ||
        !isUUIDText(payloadUUID) || !isUUIDText(revision)) {
        throw HelperError("Invalid profile binding or protected subnet list");
    }
    if (!setting) return;
    setting->configuration.validate();
    if (setting->configuration.serviceIdentifier || setting->configuration.binding() != binding()) {
        throw HelperError("Invalid configuration request");
    }
}

Preferences InstalledProfileRouting::applying(const Preferences& preferences, const PlistDict& installedProfiles) const {
    validate();
    const std::string wantedRevision = upperCased(revision);
    std::vector<const PlistDict*> candidates;
    for (const auto& [owner, value] : installedProfiles) {
        auto profiles = dictionaries(&value);
        if (!profiles) continue;
        for (const PlistDict* profile : *profiles) {
            const std::string* identifier = stringAt(*profile, "ProfileIdentifier");
            const std::string* uuid = stringAt(*profile, "ProfileUUID");
            if (identifier && *identifier == profileIdentifier && uuid && upperCased(*uuid) == wantedRevision) {
                candidates.push_back(profile);
            }
        }
    }
    if (candidates.size() != 1) throw HelperError(mismatch);
    auto items = dictionaries(candidates[0]->count("ProfileItems") ? &candidates[0]->at("ProfileItems") : nullptr);
    if (!items || items->size() != 1) throw HelperError(mismatch);
    const PlistDict& payload = *items->front();
    const std::string* type = stringAt(payload, "PayloadType");
    const std::string* uuid = stringAt(payload, "PayloadUUID");
    auto content = payload.find("PayloadContent");
    const PlistDict* contentDict = content == payload.end() ? nullptr : content->second.asDictionary();
    const std::string* vpnType = contentDict ? stringAt(*contentDict, "VPNType") : nullptr;
    if (!type || *type != "com.apple.vpn.managed" || !uuid || upperCased(*uuid) != upperCased(payloadUUID) ||
        !vpnType || *vpnType != "IPSec") {
        throw HelperError(mismatch);
    }

    Preferences result = preferences;
    const std::string key = binding();
    auto found = std::find_if(result.connections.begin(), result.connections.end(),
                              [&](const VPNSetting& s) { return s.configuration.binding() == key; });
    if (found != result.connections.end()) {
        if (setting) {
            *found = *setting;
        } else {
            result.connections.erase(found);
        }
    } else if (setting) {
        result.connections.push_back(*setting);
    }
    result.validate();
    return result;
}

ProfileListingSource InstalledProfileRouting::systemListingSource() {
    ProfileListingSource source;
    source.userName = [](std::uint32_t uid) -> std::optional<std::string> {
        std::vector<char> buffer(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        return std::string(pw.pw_name);
    };
    source.runningAsRoot = [] { return ::geteuid() == 0; };
    source.listProfiles = [](const std::optional<std::string>& name) { return listProfiles(name); };
    return source;
}

PlistDict InstalledProfileRouting::installedProfiles(std::uint32_t userID, const ProfileListingSource& source) {
    const auto name = source.userName(userID);
    if (!name) throw HelperError(unreadable);
    std::vector<PlistDict> listings{source.listProfiles(*name)};
    if (source.runningAsRoot()) {
        try {
            listings.push_back(source.listProfiles(std::nullopt));
        } catch (...) {
            // The computer's profiles are optional: the user's listing alone still decides.
        }
    }
    PlistDict result;
    for (const auto& listing : listings) {
        for (const auto& [key, value] : listing) {
            if (key != *name && !equalsIgnoringASCIICase(key, "_computerlevel")) continue;
            auto profiles = dictionaries(&value);
            if (!profiles) continue;
            for (const PlistDict* profile : *profiles) {
                PlistDict compact = compactProfile(*profile);
                auto& slot = result[key];
                if (!slot.asArray()) slot = PlistArray{};
                PlistArray& entries = *slot.asArray();
                const bool known = std::any_of(entries.begin(), entries.end(), [&](const PlistValue& entry) {
                    return equal(entry.find("ProfileIdentifier"), &compact.at("ProfileIdentifier")) &&
                           equal(entry.find("ProfileUUID"), &compact.at("ProfileUUID"));
                });
                if (!known) {
                    entries.emplace_back(); // an empty dictionary, filled in place
                    *entries.back().asDictionary() = std::move(compact);
                }
            }
        }
    }
    return result;
}

ProfileListingRun InstalledProfileRouting::runListing(const std::vector<std::string>& arguments,
                                                                        const ProfileListingOptions& options) {
    if (arguments.empty()) throw HelperError("Unknown operation");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError(std::string("Could not create a pipe: ") + std::strerror(errno));
    int readEnd = fds[0];

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    platform::closeNonStandardDescriptors(&actions);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(readEnd);
        throw PlatformError("Could not launch " + arguments[0] + ": " + std::strerror(rc));
    }
    // The listing runs in a process group of its own, so that the time-out also ends whatever it
    // started that still holds the pipe. Nothing leaves this function unreaped.
    std::optional<int> ended;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    struct Cleanup {
        pid_t pid;
        long pidfd;
        int& readEnd;
        std::optional<int>& ended;
        ~Cleanup() {
            if (!ended) {
                ::kill(-pid, SIGKILL);
                int st = 0;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            }
            if (pidfd >= 0) ::close(static_cast<int>(pidfd));
            if (readEnd >= 0) ::close(readEnd);
        }
    } cleanup{pid, pidfd, readEnd, ended};

    const auto terminateAt = Clock::now() + seconds(options.timeout);
    const auto killAt = terminateAt + seconds(options.killAfter);
    // Past the SIGKILL, a pipe that is still open is held by something outside the group.
    const auto giveUpAt = killAt + seconds(0.5);
    bool terminated = false, killed = false;
    ProfileListingRun run;
    std::vector<char> chunk(64 * 1024);

    for (;;) {
        if (!ended) ended = endedStatus(pid);
        if (ended && readEnd < 0) break;
        const auto now = Clock::now();
        if (!terminated && now >= terminateAt) {
            ::kill(-pid, SIGTERM);
            terminated = true;
        }
        if (!killed && now >= killAt) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (killed && now >= giveUpAt) break;
        const auto next = !terminated ? terminateAt : !killed ? killAt : giveUpAt;
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        pollfd watched[2];
        nfds_t count = 0;
        if (readEnd >= 0) watched[count++] = {readEnd, POLLIN, 0};
        if (!ended && pidfd >= 0) {
            watched[count++] = {static_cast<int>(pidfd), POLLIN, 0};
        } else if (!ended) {
            waitMs = std::min<long long>(waitMs, 10); // no pidfd: notice the exit by polling
        }
        if (::poll(watched, count, static_cast<int>(std::min<long long>(waitMs, 60'000))) < 0 && errno != EINTR) {
            throw PlatformError(std::string("Could not wait for a program: ") + std::strerror(errno));
        }
        if (readEnd >= 0 && watched[0].revents) {
            const ssize_t got = ::read(readEnd, chunk.data(), chunk.size());
            if (got > 0) {
                const auto n = static_cast<std::size_t>(got);
                run.outputBytes += n;
                if (run.output.size() < options.limit) {
                    run.output.append(chunk.data(), std::min(n, options.limit - run.output.size()));
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(readEnd);
                readEnd = -1;
            }
        }
    }
    run.status = terminated || !ended ? -1 : *ended;
    return run;
}

PlistDict InstalledProfileRouting::listProfiles(const std::optional<std::string>& userName,
                                                const ProfileListingOptions& options) {
    std::vector<std::string> arguments{options.program.empty() ? platform::path("/usr/bin/profiles").string()
                                                               : options.program,
                                       "list", "-type", "configuration"};
    if (userName) {
        arguments.push_back("-user");
        arguments.push_back(*userName);
    }
    arguments.push_back("-output");
    arguments.push_back("stdout-xml");
    const ProfileListingRun run = runListing(arguments, options);
    if (run.status != 0 || run.outputBytes > options.limit) throw HelperError(unreadable);
    // The listing is the program's output; the sentence names the program.
    const PlistValue value = plist::parse(run.output, arguments.front());
    if (!value.asDictionary()) throw HelperError(unreadable);
    return *value.asDictionary();
}

PlistValue InstalledProfileRouting::toPlist() const {
    PlistDict dict{{"profileIdentifier", profileIdentifier}, {"payloadUUID", payloadUUID}, {"revision", revision}};
    if (setting) dict.emplace("setting", setting->toPlist());
    return dict;
}

InstalledProfileRouting InstalledProfileRouting::fromPlist(const PlistValue& value) {
    PlistDecoder decoder(value, "InstalledProfileRouting");
    InstalledProfileRouting routing;
    routing.profileIdentifier = decoder.string("profileIdentifier");
    routing.payloadUUID = decoder.string("payloadUUID");
    routing.revision = decoder.string("revision");
    if (const PlistValue* setting = decoder.optionalValue("setting")) routing.setting = VPNSetting::fromPlist(*setting);
    return routing;
}

} // namespace tarnvik
