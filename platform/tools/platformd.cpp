// platformd: the system services of one platform root. What an ordinary user's request changes in
// root-owned places (a VPN session starting or stopping) is done here, as the system's own daemons
// do it on macOS. Callers are known only by the kernel's credentials.

#include "platform/Dispatch.h"
#include "platform/Launchd.h"
#include "platform/Location.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/ProfileInstallation.h"
#include "platform/VPNSimulation.h"
#include "platform/WLAN.h"
#include "platform/Xpc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnvik::platformd {

namespace {

namespace xpc = platform::xpc;
namespace sim = platform::VPNSimulation;
namespace profiles = platform::ProfileInstallation;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
// Requests of one user waiting for a worker; more are refused at once.
constexpr std::size_t kQueuedPerUser = 64;
constexpr int kTransitionsPerWindow = 10;
constexpr auto kTransitionWindow = std::chrono::seconds(10);
// Lines of root's logs one user's requests may add per window (workspace records, refused requests).
constexpr int kLogLinesPerWindow = 20;

void log(const std::string& line) { std::cerr << "platformd: " << line << std::endl; }

// Requests run on a few worker threads, taken from the users in turn, so that one user's burst
// waits behind itself and not in front of everybody else.
class WorkerPool {
public:
    using Task = std::function<void()>;

    WorkerPool() {
        for (int i = 0; i < kWorkers; ++i) threads_.push_back(platform::startBackgroundThread([this] { work(); }));
    }
    ~WorkerPool() { stop(); }

    // Refuses new requests, drops the waiting ones unanswered and returns once none runs.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the user already has kQueuedPerUser requests waiting, or the pool stopped.
    bool submit(uid_t user, Task task) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            auto& queue = queues_[user];
            if (queue.size() >= kQueuedPerUser) return false;
            if (queue.empty()) turns_.push_back(user);
            queue.push_back(std::move(task));
        }
        ready_.notify_one();
        return true;
    }

private:
    void work() {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !turns_.empty(); });
                if (stopping_) return;
                const uid_t user = turns_.front();
                turns_.pop_front();
                auto& queue = queues_[user];
                task = std::move(queue.front());
                queue.pop_front();
                if (queue.empty()) queues_.erase(user);
                else turns_.push_back(user);
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<uid_t, std::deque<Task>> queues_;
    std::deque<uid_t> turns_; // users with waiting requests, in the order they get a worker
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// At most `limit` places per user in any kTransitionWindow. A transition takes a place before it
// looks at the state and gives it back when it changed nothing, so workers running one user's
// requests side by side cannot overshoot.
class TransitionLimit {
public:
    explicit TransitionLimit(std::size_t limit) : limit_(limit) {}
    std::optional<Clock::time_point> take(uid_t user) {
        std::lock_guard lock(mutex_);
        auto& times = prune(user);
        if (times.size() >= limit_) return std::nullopt;
        times.push_back(Clock::now());
        return times.back();
    }
    void giveBack(uid_t user, Clock::time_point taken) {
        std::lock_guard lock(mutex_);
        auto& times = prune(user);
        if (auto it = std::find(times.begin(), times.end(), taken); it != times.end()) times.erase(it);
    }

private:
    std::deque<Clock::time_point>& prune(uid_t user) {
        auto& times = times_[user];
        while (!times.empty() && Clock::now() - times.front() >= kTransitionWindow) times.pop_front();
        return times;
    }
    std::size_t limit_;
    std::mutex mutex_;
    std::map<uid_t, std::deque<Clock::time_point>> times_;
};

[[noreturn]] void failed(const char* what, const std::filesystem::path& file) {
    const int error = errno; // before anything allocates
    throw PlatformError(std::string(what) + " " + file.string() + ": " + std::strerror(error));
}

class Services : public std::enable_shared_from_this<Services> {
public:
    using Operation = bool (Services::*)(uid_t caller, const PlistDict& request);
    // An op that answers with values: the reply's members besides "ok", nullopt for {"ok": false}.
    using Question = std::optional<PlistDict> (Services::*)(uid_t caller, const PlistDict& request);

    Services() : timers_(platform::SerialQueue::create("platformd.timers")) {
        operations_ = {{"vpn.start", &Services::startVPN},
                       {"vpn.stop", &Services::stopVPN},
                       {"location.request", &Services::requestLocation},
                       {"profile.install", &Services::installProfile},
                       {"workspace.record", &Services::recordWorkspace},
                       {"launchd.start", &Services::startOnDemand}};
        questions_ = {{"wlan.interfaces", &Services::savedNetworks}};
    }

    // On the XPC thread: hands the request to a worker and returns.
    void receive(uid_t caller, PlistDict request, std::function<void(PlistDict)> reply) {
        auto self = shared_from_this();
        const bool queued = pool_.submit(caller, [self, caller, request = std::move(request), reply] {
            reply(self->perform(caller, request));
        });
        if (!queued) reply(answer(false));
    }

    // At the end: requests still coming over open connections are refused from here on.
    void stop() { pool_.stop(); }

private:
    static PlistDict answer(bool ok, PlistDict values = {}) {
        values["ok"] = PlistValue(ok);
        return values;
    }

    PlistDict perform(uid_t caller, const PlistDict& request) {
        auto op = request.find("op");
        if (op == request.end() || !op->second.asString()) return answer(false);
        const std::string& name = *op->second.asString();
        auto operation = operations_.find(name);
        auto question = questions_.find(name);
        try {
            if (operation != operations_.end()) return answer((this->*(operation->second))(caller, request));
            if (question == questions_.end()) return answer(false);
            auto values = (this->*(question->second))(caller, request);
            return values ? answer(true, std::move(*values)) : answer(false);
        } catch (const std::exception& e) {
            if (logLines_.take(caller)) log(name + " failed: " + e.what());
            return answer(false);
        }
    }

    static std::optional<std::string> service(const PlistDict& request) {
        auto it = request.find("service");
        if (it == request.end() || !it->second.asString()) return std::nullopt;
        return sim::canonicalService(*it->second.asString());
    }

    // Runs one transition under the simulation's lock, counted against the caller's limit when it
    // changed something. False for an unknown service or a caller over its limit.
    bool transition(uid_t caller, const std::string& what, const std::function<sim::Outcome()>& change) {
        const auto place = limit_.take(caller);
        if (!place) return false;
        sim::Outcome outcome = sim::Outcome::Unknown;
        try {
            sim::Lock lock;
            outcome = change();
        } catch (...) {
            limit_.giveBack(caller, *place);
            throw;
        }
        if (outcome != sim::Outcome::Changed) limit_.giveBack(caller, *place);
        // One line per change, so a state found later can be traced to who moved it; requests that
        // changed nothing are logged within the user's budget of lines.
        if (outcome == sim::Outcome::Changed || logLines_.take(caller))
            log(what + " by uid " + std::to_string(caller) +
                (outcome == sim::Outcome::Changed ? ": changed" : outcome == sim::Outcome::Ignored ? ": ignored" : ": unknown"));
        return outcome != sim::Outcome::Unknown;
    }

    bool startVPN(uid_t caller, const PlistDict& request) {
        auto id = service(request);
        if (!id) return false;
        sim::PendingStart pending;
        bool started = false;
        const bool ok = transition(caller, "vpn.start " + *id, [&] {
            const auto outcome = sim::beginStart(*id, pending);
            started = outcome == sim::Outcome::Changed;
            return outcome;
        });
        if (!started) return ok;
        if (pending.failure != platform::VPNFailure::Hang) {
            timers_->asyncAfter(pending.delay, [pending] {
                try {
                    sim::Lock lock;
                    sim::completeStart(pending);
                } catch (const std::exception& e) {
                    log("connecting " + pending.service + " failed: " + e.what());
                }
            });
        }
        return true;
    }

    bool stopVPN(uid_t caller, const PlistDict& request) {
        auto id = service(request);
        return id && transition(caller, "vpn.stop " + *id, [&] { return sim::stop(*id); });
    }

    // The caller's own location status leaves "not determined" for its answer; ok when it moved.
    bool requestLocation(uid_t caller, const PlistDict&) { return platform::location::answerRequest(caller); }

    // The saved networks as the caller may see them: their names only while the caller's location
    // status is authorized. The file is root's, so this is the only way a user learns them.
    std::optional<PlistDict> savedNetworks(uid_t caller, const PlistDict&) {
        auto list = platform::wlan::savedFor(caller);
        if (!list) return std::nullopt;
        return *platform::wlan::encode(*list).asDictionary();
    }

    // Accepted for approval: the user's agent is asked on a thread of its own, since the user may take
    // long to answer. One pending profile per user; a newer one replaces it.
    bool installProfile(uid_t caller, const PlistDict& request) {
        auto it = request.find("profile");
        const PlistData* data = it == request.end() ? nullptr : it->second.asData();
        if (!data) return false;
        auto profile = profiles::acceptable(std::string(data->begin(), data->end()));
        if (!profile) return false;
        {
            std::lock_guard lock(profilesMutex_);
            pendingProfiles_[caller] = std::move(*profile);
            if (!askingUsers_.insert(caller).second) return true;
        }
        auto self = shared_from_this();
        platform::startBackgroundThread([self, caller] { self->askAgent(caller); }).detach();
        return true;
    }

    void askAgent(uid_t caller) {
        for (;;) {
            PlistDict profile;
            {
                std::lock_guard lock(profilesMutex_);
                auto it = pendingProfiles_.find(caller);
                if (it == pendingProfiles_.end()) {
                    askingUsers_.erase(caller);
                    return;
                }
                profile = std::move(it->second);
                pendingProfiles_.erase(it);
            }
            const auto answer = profiles::ask(caller, profile);
            {
                // An answer about a profile that a newer one replaced meanwhile is dropped.
                std::lock_guard lock(profilesMutex_);
                if (pendingProfiles_.count(caller)) continue;
            }
            if (answer != profiles::Answer::Approve) continue;
            try {
                sim::Lock lock;
                profiles::install(caller, profile);
            } catch (const std::exception& e) {
                log("installing a profile for " + std::to_string(caller) + " failed: " + e.what());
            }
        }
    }

    // Only the System Settings panes the application opens; the log tells who asked for which.
    bool recordWorkspace(uid_t caller, const PlistDict& request) {
        static const std::set<std::string> accepted{"x-apple.systempreferences:com.apple.Profiles-Settings.extension",
                                                    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"};
        auto it = request.find("url");
        if (it == request.end() || !it->second.asString() || !accepted.count(*it->second.asString())) return false;
        if (!logLines_.take(caller)) return false;
        const std::filesystem::path file = platform::path("/var/log/platform/workspace.log");
        for (const auto& dir : {file.parent_path().parent_path(), file.parent_path()})
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) failed("Cannot create", dir);
        const std::string line = std::to_string(caller) + " " + *it->second.asString() + "\n";
        std::lock_guard lock(workspaceMutex_);
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) failed("Cannot open", file);
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return written;
    }

    // A client found no listener on a Mach service: launchd starts the loaded, enabled job that
    // declares it, whoever the client is. Ok while the job runs, or will once its throttle allows.
    bool startOnDemand(uid_t caller, const PlistDict& request) {
        auto it = request.find("service");
        const std::string* name = it == request.end() ? nullptr : it->second.asString();
        if (!name || name->empty()) return false;
        const auto outcome = platform::startOnDemandOnDisk(*name);
        if (outcome.pid) {
            log("started " + outcome.label + " on demand for uid " + std::to_string(caller));
            const auto pid = static_cast<pid_t>(*outcome.pid);
            // Our child now: reaped when it ends, so no zombie stays behind.
            platform::startBackgroundThread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            }).detach();
        }
        using platform::OnDemandStart;
        return outcome.result == OnDemandStart::Running || outcome.result == OnDemandStart::Started ||
               outcome.result == OnDemandStart::Throttled;
    }

    std::map<std::string, Operation> operations_;
    std::map<std::string, Question> questions_;
    std::mutex profilesMutex_;
    std::map<uid_t, PlistDict> pendingProfiles_;
    std::set<uid_t> askingUsers_; // users whose agent thread runs
    std::mutex workspaceMutex_;
    TransitionLimit limit_{kTransitionsPerWindow};
    TransitionLimit logLines_{kLogLinesPerWindow};
    std::shared_ptr<platform::SerialQueue> timers_;
    WorkerPool pool_;
};

class Exported final : public xpc::ExportedObject {
public:
    Exported(std::shared_ptr<Services> services, uid_t caller) : services_(std::move(services)), caller_(caller) {}

    void invoke(const std::string&, xpc::Values arguments, xpc::ReplyBlock reply) override {
        services_->receive(caller_, *arguments[0]->asDictionary(),
                           [reply](PlistDict answer) { reply({xpc::Value(PlistValue(std::move(answer)))}); });
    }

private:
    std::shared_ptr<Services> services_;
    uid_t caller_;
};

class Delegate final : public xpc::ListenerDelegate {
public:
    explicit Delegate(std::shared_ptr<Services> services) : services_(std::move(services)) {}

    // Any user may ask: the kernel's uid of the peer is all platformd knows of it.
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(platform::services::interface());
        connection->setExportedObject(std::make_shared<Exported>(services_, connection->effectiveUserIdentifier()));
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<Services> services_;
};

// Held for the life of the process: one platformd per platform root.
int claimPidFile() {
    const auto file = platform::services::pidFile();
    // Root's alone: a lock others can open is a lock anyone can hold.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0)
        failed("Cannot open", file);
    // platformctl looks at the lock for a moment to learn whether platformd runs.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= deadline) throw PlatformError("platformd already runs for this platform root");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        failed("Cannot write", file);
    return fd;
}

int run() {
    platform::blockSignalsProcessWide({SIGTERM, SIGINT});
    if (::geteuid() != 0) throw PlatformError("platformd runs as root");
    platform::root();
    const int pidFd = claimPidFile();
    // What a killed platformd left unfinished; what cannot be finished now stays for the next start.
    for (const auto& [what, recover] : {std::pair{"stopping interrupted VPN transitions", &sim::recoverInterrupted},
                                        std::pair{"undoing unfinished profile installs", &profiles::recoverUnfinished}}) {
        try {
            sim::Lock lock;
            recover();
        } catch (const std::exception& e) {
            log(std::string(what) + " failed: " + e.what());
        }
    }
    auto services = std::make_shared<Services>();
    auto delegate = std::make_shared<Delegate>(services);
    xpc::Listener listener(platform::services::kServiceName);
    listener.setDelegate(delegate);
    listener.resume();

    auto signals = platform::SerialQueue::create("platformd.signals");
    auto end = [] { platform::exitMainLoop(0); };
    auto term = platform::SignalSource::create(SIGTERM, signals, end);
    auto interrupt = platform::SignalSource::create(SIGINT, signals, end);
    const int status = platform::dispatchMain();
    listener.invalidate();
    // Connections made before still send calls: no request may change a state once the pid file
    // says platformd is gone (a start taken then would stay at "connecting").
    services->stop();
    ::unlink(platform::services::pidFile().c_str());
    ::close(pidFd);
    // Connected VPNs stay as they are; a start still connecting is put back by the next start.
    std::cout.flush();
    ::_exit(status);
}

} // namespace

} // namespace tarnvik::platformd

int main() {
    try {
        return tarnvik::platformd::run();
    } catch (const std::exception& e) {
        std::cerr << "platformd: " << e.what() << std::endl;
        return 1;
    }
}
