/*
 * Simulates launchctl, on-demand starts through Mach services and one form of ps, over a table of
 * loaded jobs. The rules sit in launchctl and startOnDemand, which work on a LaunchdState and
 * reach processes only through LaunchdProcesses. The same rules therefore serve a state file with
 * real processes (launchctlOnDisk, startOnDemandOnDisk) and a table in memory (MemoryLaunchd). On
 * disk a change runs in changeState, which locks, reads, changes and replaces the file, while
 * queries read without the lock. A running job is known by its pid and a token, and both rule
 * functions first drop the pids of processes that have ended.
 */
#include "platform/Launchd.h"
#include "platform/FileContents.h"

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace tarnvik::platform {

namespace fs = std::filesystem;

namespace {

LaunchctlOutcome failure(int status, std::string error) { return {status, "", std::move(error)}; }

LaunchctlOutcome usage(const std::string& verb) {
    return failure(64, "Usage: launchctl " + verb + " <service-target>\n");
}

std::optional<std::string> serviceLabel(const std::string& target) {
    static const std::string prefix = "system/";
    // rfind from position 0 tests only the start of the text: "system/a.b" gives "a.b", while
    // "system/" alone or a target in another domain gives nullopt, which launchctl answers with
    // the usage text.
    if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return std::nullopt;
    return target.substr(prefix.size());
}

LaunchctlOutcome notFound(const std::string& label) {
    return failure(113, "Could not find service \"" + label + "\" in domain for system\n");
}

bool isRunning(LaunchdJob& job) { return job.pid.has_value(); }

// Records the outcome in the job either way and returns nothing, so callers look at pid
// afterwards. The time is noted for a failed start too, so startOnDemand throttles the next
// attempt just as after a successful one.
void startJob(LaunchdJob& job, LaunchdProcesses& processes) {
    if (auto started = processes.start(job)) {
        job.pid = started->first;
        job.processToken = started->second;
        job.lastExitStatus.reset();
        job.lastStart = processes.now();
    } else {
        job.pid.reset();
        job.lastExitStatus = 78; // launchd's "spawn failed"
        job.lastStart = processes.now();
    }
}

// The loaded job that declares the Mach service.
LaunchdJob* jobOffering(LaunchdState& state, const std::string& machService) {
    for (auto& [label, job] : state.jobs) {
        if (std::find(job.machServices.begin(), job.machServices.end(), machService) != job.machServices.end()) return &job;
    }
    return nullptr;
}

// A job whose process has ended on its own stays loaded, not running.
void forgetEnded(LaunchdState& state, LaunchdProcesses& processes) {
    for (auto& [label, job] : state.jobs) {
        // The token is compared as well, so another process that has been given the same pid does
        // not count. After this pass a set pid may be taken as running, which is all that
        // isRunning looks at.
        if (job.pid && !processes.running(*job.pid, job.processToken)) job.pid.reset();
    }
}

// A job file launchd accepts: a root-owned regular file, not writable by group or others, holding a
// dictionary with a label and the program's arguments.
std::optional<LaunchdJob> readJobFile(const std::string& path, int& status, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        status = 2;
        error = "Bootstrap failed: 2: No such file or directory\n";
        return std::nullopt;
    }
    status = 5;
    error = "Bootstrap failed: 5: Input/output error\n";
    // lstat does not follow a link, so a symbolic link fails the regular-file test. Mode 0644 &
    // 022 is 0 and passes; 0664 & 022 is 020, writable by the group, and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return std::nullopt;
    PlistValue value;
    try {
        value = plist::parse(readFile(path));
    } catch (const PlatformError&) {
        return std::nullopt;
    }
    const PlistDict* dict = value.asDictionary();
    if (!dict) return std::nullopt;
    LaunchdJob job;
    job.path = path;
    const auto label = dict->find("Label");
    if (label == dict->end() || !label->second.asString() || label->second.asString()->empty()) return std::nullopt;
    job.label = *label->second.asString();
    if (auto args = dict->find("ProgramArguments"); args != dict->end()) {
        if (!args->second.asArray()) return std::nullopt;
        for (const auto& a : *args->second.asArray()) {
            if (!a.asString()) return std::nullopt;
            job.programArguments.push_back(*a.asString());
        }
    }
    if (auto program = dict->find("Program"); program != dict->end()) {
        if (!program->second.asString()) return std::nullopt;
        // The first argument is what gets run, so Program takes its place: Program /bin/a with
        // arguments [b, -x] gives [/bin/a, -x].
        if (job.programArguments.empty()) job.programArguments.push_back(*program->second.asString());
        else job.programArguments[0] = *program->second.asString();
    }
    if (job.programArguments.empty()) return std::nullopt;
    if (auto mach = dict->find("MachServices"); mach != dict->end()) {
        if (!mach->second.asDictionary()) return std::nullopt;
        for (const auto& [name, enabled] : *mach->second.asDictionary()) {
            (void)enabled;
            job.machServices.push_back(name);
        }
    }
    if (auto run = dict->find("RunAtLoad"); run != dict->end() && run->second.asBoolean()) {
        job.runAtLoad = *run->second.asBoolean();
    }
    if (auto throttle = dict->find("ThrottleInterval"); throttle != dict->end()) {
        // A wrong type or a negative number refuses the job file, while a RunAtLoad that is not a
        // boolean is just passed over. An interval of 0 is accepted and turns throttling off.
        if (!throttle->second.asInteger() || *throttle->second.asInteger() < 0) return std::nullopt;
        job.throttleInterval = *throttle->second.asInteger();
    }
    return job;
}

std::string describe(const LaunchdJob& job) {
    std::ostringstream out;
    const bool running = job.pid.has_value();
    out << "system/" << job.label << " = {\n";
    out << "\tactive count = " << (running ? 1 : 0) << "\n";
    out << "\tpath = " << job.path << "\n";
    out << "\ttype = LaunchDaemon\n";
    out << "\tstate = " << (running ? "running" : "not running") << "\n\n";
    out << "\tprogram = " << job.programArguments.front() << "\n";
    out << "\targuments = {\n";
    for (const auto& a : job.programArguments) out << "\t\t" << a << "\n";
    out << "\t}\n\n";
    if (running) out << "\tpid = " << *job.pid << "\n";
    if (job.lastExitStatus) out << "\tlast exit code = " << *job.lastExitStatus << "\n";
    if (!job.machServices.empty()) {
        out << "\tendpoints = {\n";
        for (const auto& name : job.machServices) {
            out << "\t\t\"" << name << "\" = {\n\t\t\tactive = " << (running ? 1 : 0) << "\n\t\t\tmanaged = 1\n\t\t}\n";
        }
        out << "\t}\n";
    }
    out << "}\n";
    return out.str();
}

std::string readText(const fs::path& path) {
    try {
        return readFile(path);
    } catch (const PlatformError&) {
        return {};
    }
}

// Field 22 of /proc/<pid>/stat (start time) and field 3 (state), read past the command name.
bool processStat(std::int64_t pid, char& state, std::string& startTime) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // last ')' ends it. In "7 (a) b) S 1 ..." the rest begins with S, which is field 3, and
    // counting starts there. A process that is gone reads as empty text and gives false.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 3) state = field.empty() ? '?' : field[0];
        if (index == 22) {
            startTime = field;
            return true;
        }
    }
    return false;
}

// The one form of ps the installer uses: -p PID -o comm=
bool psArguments(const std::vector<std::string>& a) {
    // Fewer than ten digits keeps the pid at 999999999 at most, so stoll cannot overflow in the
    // memory table, and digits alone keep the /proc path in ps to a process directory.
    return a.size() == 4 && a[0] == "-p" && !a[1].empty() && a[1].size() < 10 &&
           a[1].find_first_not_of("0123456789") == std::string::npos && a[2] == "-o" && a[3] == "comm=";
}

} // namespace

PlistValue LaunchdState::toPlist() const {
    PlistDict jobsDict;
    for (const auto& [label, job] : jobs) {
        PlistDict d;
        d["Label"] = job.label;
        d["Path"] = job.path;
        PlistArray args(job.programArguments.begin(), job.programArguments.end());
        d["ProgramArguments"] = args;
        d["MachServices"] = PlistArray(job.machServices.begin(), job.machServices.end());
        d["RunAtLoad"] = job.runAtLoad;
        d["ThrottleInterval"] = job.throttleInterval;
        if (job.lastStart) d["LastStart"] = *job.lastStart;
        if (job.pid) d["PID"] = *job.pid;
        d["ProcessToken"] = job.processToken;
        if (job.lastExitStatus) d["LastExitStatus"] = *job.lastExitStatus;
        jobsDict[label] = d;
    }
    PlistDict marks;
    for (const auto& [label, off] : disabled) marks[label] = off;
    return PlistDict{{"Jobs", jobsDict}, {"Disabled", marks}};
}

LaunchdState LaunchdState::fromPlist(const PlistValue& value) {
    LaunchdState state;
    const PlistDict* top = value.asDictionary();
    // Only a top level of the wrong type is an error; mistyped entries inside it are skipped or
    // leave the field at its default.
    if (!top) throw PlatformError("The launchd state is damaged.");
    const auto strings = [](const PlistDict& d, const char* key) {
        std::vector<std::string> list;
        if (auto it = d.find(key); it != d.end() && it->second.asArray()) {
            for (const auto& v : *it->second.asArray()) {
                if (v.asString()) list.push_back(*v.asString());
            }
        }
        return list;
    };
    if (auto jobs = top->find("Jobs"); jobs != top->end() && jobs->second.asDictionary()) {
        for (const auto& [label, v] : *jobs->second.asDictionary()) {
            const PlistDict* d = v.asDictionary();
            if (!d) continue;
            LaunchdJob job;
            job.label = label;
            if (auto it = d->find("Path"); it != d->end() && it->second.asString()) job.path = *it->second.asString();
            job.programArguments = strings(*d, "ProgramArguments");
            job.machServices = strings(*d, "MachServices");
            // A job without arguments is left out, since describe and start take the first one
            // without a test.
            if (job.programArguments.empty()) continue;
            if (auto it = d->find("RunAtLoad"); it != d->end() && it->second.asBoolean()) {
                job.runAtLoad = *it->second.asBoolean();
            }
            if (auto it = d->find("ThrottleInterval"); it != d->end() && it->second.asInteger()) {
                job.throttleInterval = *it->second.asInteger();
            }
            if (auto it = d->find("LastStart"); it != d->end() && it->second.asInteger()) {
                job.lastStart = *it->second.asInteger();
            }
            if (auto it = d->find("PID"); it != d->end() && it->second.asInteger()) job.pid = *it->second.asInteger();
            if (auto it = d->find("ProcessToken"); it != d->end() && it->second.asString()) {
                job.processToken = *it->second.asString();
            }
            if (auto it = d->find("LastExitStatus"); it != d->end() && it->second.asInteger()) {
                job.lastExitStatus = *it->second.asInteger();
            }
            state.jobs[label] = job;
        }
    }
    if (auto marks = top->find("Disabled"); marks != top->end() && marks->second.asDictionary()) {
        for (const auto& [label, v] : *marks->second.asDictionary()) {
            if (v.asBoolean()) state.disabled[label] = *v.asBoolean();
        }
    }
    return state;
}

// Works on the state it is given and leaves storing it to the caller. Arguments are checked before
// rights, and rights before the job is looked up, so an unprivileged change is refused in the same
// way whether or not the job exists.
LaunchctlOutcome launchctl(LaunchdState& state, LaunchdProcesses& processes, const std::vector<std::string>& arguments,
                           bool privileged) {
    forgetEnded(state, processes);
    if (arguments.empty()) return failure(64, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
    const std::string& verb = arguments[0];

    if (verb == "print-disabled") {
        if (arguments.size() != 2 || arguments[1] != "system") return failure(64, "Usage: launchctl print-disabled <domain-target>\n");
        std::string out = "disabled services = {\n";
        for (const auto& [label, off] : state.disabled) {
            out += "\t\"" + label + "\" => " + (off ? "disabled" : "enabled") + "\n";
        }
        out += "}\n\nlogin item associations = {\n}\n";
        return {0, out, ""};
    }
    if (verb == "bootstrap") {
        if (arguments.size() != 3 || arguments[1] != "system") {
            return failure(64, "Usage: launchctl bootstrap <domain-target> [service-path service-path2 ...]\n");
        }
        if (!privileged) return failure(1, "Bootstrap failed: 1: Operation not permitted\n");
        int status = 0;
        std::string error;
        auto job = readJobFile(arguments[2], status, error);
        if (!job) return failure(status, error);
        if (state.jobs.count(job->label)) return failure(5, "Bootstrap failed: 5: Input/output error\n");
        if (auto mark = state.disabled.find(job->label); mark != state.disabled.end() && mark->second) {
            return failure(119, "Bootstrap failed: 119: Service is disabled\n");
        }
        // A job that offers a Mach service is started at once too: the installer waits for it to run.
        if (job->runAtLoad || !job->machServices.empty()) startJob(*job, processes);
        // The job is loaded even if its start failed: it stays in the table with exit status 78
        // and no pid, and the command is not reported as failed.
        state.jobs[job->label] = *job;
        return {};
    }
    if (verb != "print" && verb != "enable" && verb != "disable" && verb != "bootout" && verb != "kickstart") {
        return failure(64, "Unrecognized subcommand: " + verb + "\nUsage: launchctl <subcommand> ... | help [subcommand]\n");
    }
    if (arguments.size() != 2) return usage(verb);
    const auto label = serviceLabel(arguments[1]);
    if (!label) return usage(verb);

    if (!privileged && verb != "print") {
        if (verb == "bootout") return failure(1, "Boot-out failed: 1: Operation not permitted\n");
        if (verb == "kickstart") return failure(1, "Could not kickstart service \"" + *label + "\": 1: Operation not permitted\n");
        return failure(1, "Could not " + verb + " service: 1: Operation not permitted\n");
    }
    if (verb == "enable" || verb == "disable") {
        // The mark is kept by label, whether or not such a job is loaded, and a running job goes
        // on; the next bootstrap or on-demand start heeds it. Enabling stores false instead of
        // erasing, so print-disabled then lists the label as enabled.
        state.disabled[*label] = verb == "disable";
        return {};
    }
    auto it = state.jobs.find(*label);
    if (verb == "print") {
        if (it == state.jobs.end()) return failure(113, "Bad request.\n" + notFound(*label).error);
        return {0, describe(it->second), ""};
    }
    if (verb == "bootout") {
        if (it == state.jobs.end()) return failure(3, "Boot-out failed: 3: No such process\n");
        // Termination is only requested and the job is erased at once, so the process may outlive
        // its entry for a while. A caller that must know when it has gone has to poll the pid, for
        // instance with ps.
        if (it->second.pid) processes.terminate(*it->second.pid, it->second.processToken);
        state.jobs.erase(it);
        return {};
    }
    // kickstart
    if (it == state.jobs.end()) return notFound(*label);
    // A running job is left alone. Unlike startOnDemand, this applies no throttle and does not
    // look at the disabled mark.
    if (!isRunning(it->second)) startJob(it->second, processes);
    return {};
}

OnDemandStart startOnDemand(LaunchdState& state, LaunchdProcesses& processes, const std::string& machService) {
    forgetEnded(state, processes);
    LaunchdJob* offering = jobOffering(state, machService);
    if (!offering) return OnDemandStart::Down;
    LaunchdJob& job = *offering;
    // The mark is tested before the pid, so a disabled job reports Down even while its process
    // runs.
    if (auto mark = state.disabled.find(job.label); mark != state.disabled.end() && mark->second) {
        return OnDemandStart::Down;
    }
    if (isRunning(job)) return OnDemandStart::Running;
    const std::int64_t now = processes.now();
    // A start recorded later than now is of an earlier boot.
    if (job.lastStart && *job.lastStart <= now && now - *job.lastStart < job.throttleInterval * 1000) {
        return OnDemandStart::Throttled;
    }
    startJob(job, processes);
    return isRunning(job) ? OnDemandStart::Started : OnDemandStart::Failed;
}

fs::path launchdDirectory() { return platform::path("/var/run/platform/launchd"); }

namespace {

// Whether the command line asks for a change; everything else only reads the state.
bool launchctlChanges(const std::vector<std::string>& arguments) {
    // Must name each verb by which launchctl changes the state: one left out would run on a copy
    // that launchctlOnDisk then drops.
    static const std::set<std::string> verbs{"bootstrap", "bootout", "enable", "disable", "kickstart"};
    return !arguments.empty() && verbs.count(arguments[0]) != 0;
}

// The state as root last replaced it; a missing file (or directory) is an empty launchd.
LaunchdState readState(const fs::path& file) {
    // No lock is needed for a query, because the file is replaced by rename and an open descriptor
    // keeps showing the one it was opened on. A symbolic link in its place makes open fail.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw PlatformError("Could not read " + file.string() + ": " + std::strerror(errno));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw PlatformError("Could not read " + file.string() + ": " + std::strerror(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return LaunchdState::fromPlist(plist::parse(bytes));
}

// Written beside the state and renamed over it, so a reader without the lock sees the old file or
// the new one, never a part; readable by every user, whatever the umask.
void replaceState(const fs::path& dir, const fs::path& file, const LaunchdState& state) {
    // A fixed name is enough, since changeState holds the lock while this runs; O_TRUNC clears
    // what an interrupted write left behind.
    const fs::path temporary = dir / ".state.plist.new";
    const std::string bytes = plist::toBinary(state.toPlist());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw PlatformError("Could not write " + temporary.string() + ": " + std::strerror(errno));
    int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as an error, or the loop could repeat without end.
        if (n <= 0) error = n < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so that after a power failure the final name
    // does not lead to a file with lost contents.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw PlatformError("Could not write " + temporary.string() + ": " + std::strerror(error));
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        throw PlatformError("Could not replace " + file.string() + ": " + std::strerror(errno));
    }
}

// The missing directories down to the state's, each searchable by every user whatever the umask.
void makeDirectories(const fs::path& dir) {
    std::vector<fs::path> missing;
    // Collects from the deepest directory up and creates in reverse: with /a present and /a/b/c
    // wanted, the list is [/a/b/c, /a/b] and /a/b is made first. The root is its own parent, so
    // the inner test ends the walk there.
    for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) == 0) ::chmod(it->c_str(), 0755);
        else if (errno != EEXIST) throw PlatformError("Could not create " + it->string() + ": " + std::strerror(errno));
    }
}

// Root's change of the state: under the lock, from the file as last replaced, replaced again after.
void changeState(const std::function<void(LaunchdState&)>& change) {
    const fs::path dir = launchdDirectory();
    const fs::path file = dir / "state.plist";
    makeDirectories(dir);
    // The lock is on a file of its own because the state file is replaced: a lock on that would
    // stay with the old file, and the next caller could lock the new one at the same time.
    const fs::path lockPath = dir / "launchd.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) throw PlatformError("Could not open " + lockPath.string() + ": " + std::strerror(errno));
    // Closing releases the lock on every way out, exceptions included. Jobs started meanwhile do
    // not inherit the descriptor, so none of them keeps the lock held.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) throw PlatformError("Could not lock " + lockPath.string() + ": " + std::strerror(errno));
    }
    // Read only once the lock is held, or a change made by another process in between would be
    // lost. If change throws, the file stays as it was. change must not call changeState itself:
    // the second flock would wait for the first for ever.
    LaunchdState state = readState(file);
    change(state);
    replaceState(dir, file, state);
}

} // namespace

LaunchctlOutcome launchctlOnDisk(const std::vector<std::string>& arguments) {
    const bool privileged = ::geteuid() == 0;
    SystemLaunchdProcesses processes;
    if (!launchctlChanges(arguments) || !privileged) {
        // Liveness is decided afresh on every call, so a query need not record it.
        LaunchdState state;
        // A change without root gets an empty state: launchctl refuses it before looking up a job,
        // so the file need not be read.
        if (!launchctlChanges(arguments)) state = readState(launchdDirectory() / "state.plist");
        return launchctl(state, processes, arguments, privileged);
    }
    LaunchctlOutcome outcome;
    changeState([&](LaunchdState& state) { outcome = launchctl(state, processes, arguments, true); });
    return outcome;
}

OnDemandOutcome startOnDemandOnDisk(const std::string& machService) {
    OnDemandOutcome outcome;
    if (::geteuid() != 0) return outcome;
    // Only jobs root loaded: a state file anyone else could have written starts nothing.
    const fs::path file = launchdDirectory() / "state.plist";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        return outcome;
    }
    SystemLaunchdProcesses processes;
    changeState([&](LaunchdState& state) {
        outcome.result = startOnDemand(state, processes, machService);
        if (outcome.result != OnDemandStart::Started) return;
        const LaunchdJob* job = jobOffering(state, machService);
        outcome.label = job->label;
        outcome.pid = job->pid;
    });
    return outcome;
}

LaunchctlOutcome ps(const std::vector<std::string>& arguments) {
    if (!psArguments(arguments)) return failure(1, "usage: ps -p pid -o comm=\n");
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + arguments[1] + "/exe", ec).string();
    if (ec) return failure(1, "");
    // The path it was started from, even when the file has since been replaced.
    static const std::string deleted = " (deleted)";
    // The kernel adds this mark to the link once the file is unlinked: "/opt/a (deleted)" becomes
    // "/opt/a".
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    return {0, exe + "\n", ""};
}

std::optional<std::pair<std::int64_t, std::string>> SystemLaunchdProcesses::start(const LaunchdJob& job) {
    std::vector<std::string> args;
    // Each absolute argument goes through platform::path, not just the program. The list must stay
    // unchanged once argv is filled, because argv points into its strings.
    for (const auto& a : job.programArguments) args.push_back(!a.empty() && a[0] == '/' ? platform::path(a).string() : a);
    const fs::path log = launchdDirectory() / (job.label + ".log");
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd < 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child carries out the file actions in the order they are added: the log must be on 1 and
    // 2 before the other descriptors, logFd among them, are closed.
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // A job gets nothing of its starter but the three standard descriptors (platformd, which starts
    // jobs on demand, holds its clients' connections).
    closeNonStandardDescriptors(&actions);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Exec keeps the signal mask and ignored signals, so both are reset; otherwise a job could
    // come up with SIGTERM blocked and not heed terminate. SETSID gives it a session of its own,
    // away from the starter's terminal.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(logFd);
    if (rc != 0) return std::nullopt;
    char state = '?';
    std::string token;
    // The start time becomes the token: together with the pid it tells this process from a later
    // one with the same number.
    if (!processStat(pid, state, token)) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(pid), token);
}

std::int64_t SystemLaunchdProcesses::now() {
    // Counts on through a suspend, as launchd's throttle does.
    timespec t {};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    // 12 s and 345678901 ns give 12345 ms. The count begins again at boot, which is why
    // startOnDemand allows for a last start later than now.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool SystemLaunchdProcesses::running(std::int64_t pid, const std::string& token) {
    char state = '?';
    std::string startTime;
    // A zombie ('Z') or dead ('X') process can still have a stat entry but no longer runs.
    return processStat(pid, state, startTime) && state != 'Z' && state != 'X' && startTime == token;
}

void SystemLaunchdProcesses::terminate(std::int64_t pid, const std::string& token) {
    // Pin the process first, then make sure it is still the one we started.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return;
    // If the pid had already passed to another process when it was opened, the start time differs
    // and nothing is sent. If it passes on later, the descriptor still stands for the old process.
    if (running(pid, token)) ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGTERM, nullptr, 0);
    ::close(static_cast<int>(fd));
}

// Keeps pretend processes in the owner's table: start adds an entry and terminate marks it ended.
// It holds a plain reference, so the owner must stay at its address and outlive it.
class MemoryLaunchd::Table final : public LaunchdProcesses {
public:
    explicit Table(MemoryLaunchd& owner) : owner_(owner) {}

    std::optional<std::pair<std::int64_t, std::string>> start(const LaunchdJob& job) override {
        if (owner_.failStarts) return std::nullopt;
        const fs::path program(job.programArguments.front());
        Process p;
        // relative_path drops the leading slash, because joining an absolute path would discard
        // the root: /r and /usr/bin/x give /r/usr/bin/x.
        p.program = owner_.root_ == "/" ? program.string() : (owner_.root_ / program.relative_path()).string();
        p.ignoresTerminate = owner_.terminateIgnored;
        p.lingerPolls = owner_.lingerPolls;
        const std::int64_t pid = owner_.nextPID_++;
        owner_.processes[pid] = p;
        // The token is the pid as text; running ignores it, as start counts the pids up.
        return std::make_pair(pid, std::to_string(pid));
    }

    bool running(std::int64_t pid, const std::string&) override {
        auto it = owner_.processes.find(pid);
        // A process told to end counts as not running at once, though ps may still list it.
        return it != owner_.processes.end() && it->second.alive && !terminating_.count(pid);
    }

    void terminate(std::int64_t pid, const std::string&) override {
        auto it = owner_.processes.find(pid);
        if (it == owner_.processes.end() || !it->second.alive || it->second.ignoresTerminate) return;
        if (it->second.lingerPolls > 0) terminating_.insert(pid);
        else it->second.alive = false;
    }

    std::int64_t now() override { return owner_.clock; }

    LaunchctlOutcome ps(const std::vector<std::string>& arguments) {
        if (!psArguments(arguments)) return failure(1, "usage: ps -p pid -o comm=\n");
        const std::int64_t pid = std::stoll(arguments[1]);
        auto it = owner_.processes.find(pid);
        if (it == owner_.processes.end()) return failure(1, "");
        Process& p = it->second;
        // Counts down only while the process is terminating. With lingerPolls 2, two more calls
        // still list it (2 to 1, 1 to 0), and the third finds 0 and ends it.
        if (p.alive && terminating_.count(pid) && p.lingerPolls-- <= 0) {
            p.alive = false;
            terminating_.erase(pid);
        }
        if (p.alive) return {0, p.program + "\n", ""};
        if (p.reusedBy) return {0, *p.reusedBy + "\n", ""};
        return failure(1, "");
    }

private:
    MemoryLaunchd& owner_;
    std::set<std::int64_t> terminating_;
};

MemoryLaunchd::MemoryLaunchd(fs::path root) : root_(std::move(root)), table_(std::make_shared<Table>(*this)) {}

std::optional<LaunchctlOutcome> MemoryLaunchd::command(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    // Only the last part of the path counts, so /bin/launchctl and launchctl are the same.
    // Commands other than launchctl and ps give nullopt and are not recorded in calls.
    const std::string name = fs::path(arguments[0]).filename().string();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (name == "launchctl") {
        calls.push_back(arguments);
        return launchctl(state, *table_, rest);
    }
    if (name == "ps") {
        calls.push_back(arguments);
        return table_->ps(rest);
    }
    return std::nullopt;
}

OnDemandStart MemoryLaunchd::connect(const std::string& machService) {
    return startOnDemand(state, *table_, machService);
}

bool MemoryLaunchd::running(const std::string& label) const {
    auto it = state.jobs.find(label);
    // The recorded pid may be out of date, since it is cleared only by a later launchctl command
    // or connect, so the table is asked as well.
    return it != state.jobs.end() && it->second.pid && table_->running(*it->second.pid, it->second.processToken);
}

} // namespace tarnvik::platform
