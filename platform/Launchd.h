#pragma once
// The simulated launchd of the system domain: jobs loaded from job files, enabled/disabled marks,
// and the process each running job has. `launchctl` is answered from here, by the stand-in
// program (state on disk under the platform root) and by the in-memory double of unit tests.

#include "platform/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::platform {

struct LaunchctlOutcome {
    int status = 0;
    std::string output;
    std::string error;
};

struct LaunchdJob {
    std::string label;
    std::string path; // the job file, as given to bootstrap
    std::vector<std::string> programArguments;
    std::vector<std::string> machServices;
    bool runAtLoad = false;
    std::int64_t throttleInterval = 10; // seconds that must pass between two starts of the job
    std::optional<std::int64_t> pid;
    std::string processToken; // tells the started process apart from a later one with the same ID
    std::optional<std::int64_t> lastExitStatus;
    std::optional<std::int64_t> lastStart; // LaunchdProcesses::now() of the last start
};

struct LaunchdState {
    std::map<std::string, LaunchdJob> jobs;
    std::map<std::string, bool> disabled; // label -> disabled mark; absent: enabled

    PlistValue toPlist() const;
    static LaunchdState fromPlist(const PlistValue& value);
};

// How the processes of jobs are started, observed and stopped.
class LaunchdProcesses {
public:
    virtual ~LaunchdProcesses() = default;
    // Starts the job's program; returns the process ID and its token, or nothing on failure.
    virtual std::optional<std::pair<std::int64_t, std::string>> start(const LaunchdJob& job) = 0;
    virtual bool running(std::int64_t pid, const std::string& token) = 0;
    virtual void terminate(std::int64_t pid, const std::string& token) = 0;
    // Milliseconds on a clock that never goes back within one boot and is the same in every process.
    virtual std::int64_t now() = 0;
};

// Real processes: the program and absolute arguments resolved under the platform root, started in
// a new session with output appended to <root>/var/run/platform/launchd/<label>.log.
class SystemLaunchdProcesses final : public LaunchdProcesses {
public:
    std::optional<std::pair<std::int64_t, std::string>> start(const LaunchdJob& job) override;
    bool running(std::int64_t pid, const std::string& token) override;
    void terminate(std::int64_t pid, const std::string& token) override;
    std::int64_t now() override;
};

// Answers one launchctl command line (without the program name) against a state. A caller that is
// not privileged (not root) may print the system domain but not change it.
LaunchctlOutcome launchctl(LaunchdState& state, LaunchdProcesses& processes, const std::vector<std::string>& arguments,
                           bool privileged = true);

// What a client's connect to a Mach service did to the loaded job that declares it.
enum class OnDemandStart {
    Running,   // it runs already
    Started,   // it was started now
    Throttled, // it was started less than its throttle interval ago; it starts once that has passed
    Down,      // no loaded job declares the service, or the job is disabled
    Failed,    // its program could not be started
};

// Starts the job of the Mach service when it is loaded, enabled and not running, at most once per
// throttle interval, so a job that ends at once is not started in a loop.
OnDemandStart startOnDemand(LaunchdState& state, LaunchdProcesses& processes, const std::string& machService);

// The same against the stand-in's state on disk, under its lock; only root may start a job, and only
// from a state file that root alone can have written. The started process is the caller's child.
struct OnDemandOutcome {
    OnDemandStart result = OnDemandStart::Down;
    std::string label;
    std::optional<std::int64_t> pid; // of the process started now
};
OnDemandOutcome startOnDemandOnDisk(const std::string& machService);

// The directory of the stand-in's state: <root>/var/run/platform/launchd.
std::filesystem::path launchdDirectory();

// The stand-in program's view. A change by root locks the state on disk, loads it, answers and
// replaces the file atomically (mode 0644); queries, and changes asked by any other user, only read
// the file as last replaced and take no lock.
LaunchctlOutcome launchctlOnDisk(const std::vector<std::string>& arguments);

// `ps -p PID -o comm=`: the full path of the process's executable, status 1 when there is none.
LaunchctlOutcome ps(const std::vector<std::string>& arguments);

// In-memory launchd and process table for unit tests. Programs named in job files are resolved
// below `root`, as the stand-in resolves them below the platform root.
class MemoryLaunchd {
public:
    struct Process {
        std::string program;
        bool alive = true;
        bool ignoresTerminate = false;
        int lingerPolls = 0;                  // ps still finds it this many times after SIGTERM
        std::optional<std::string> reusedBy; // after it has gone, its ID shows this program
    };

    explicit MemoryLaunchd(std::filesystem::path root = "/");
    MemoryLaunchd(const MemoryLaunchd&) = delete;
    MemoryLaunchd& operator=(const MemoryLaunchd&) = delete;

    // Runs a launchctl or ps command line (program path first). Other programs: nullopt.
    std::optional<LaunchctlOutcome> command(const std::vector<std::string>& arguments);

    LaunchdState state;
    std::map<std::int64_t, Process> processes;
    bool failStarts = false;       // programs cannot be started
    bool terminateIgnored = false; // started processes ignore SIGTERM
    int lingerPolls = 0;           // started processes stay this many ps polls after SIGTERM
    std::int64_t clock = 0;        // what now() answers, in milliseconds
    std::vector<std::vector<std::string>> calls; // every command line answered, in order

    bool running(const std::string& label) const;
    // A client connecting to the Mach service.
    OnDemandStart connect(const std::string& machService);

private:
    class Table;
    std::filesystem::path root_;
    std::shared_ptr<Table> table_;
    std::int64_t nextPID_ = 4000;
};

} // namespace tarnvik::platform
