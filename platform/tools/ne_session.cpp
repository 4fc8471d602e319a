// The session library: the seven per-service VPN session functions of platform/NESession.h, built as
// a shared library that `platformctl init` installs under the platform root. Nothing else is
// exported (see ne_session.map).
//
// Statuses are read from the simulated VPN's state files; starting and stopping asks the system
// services. One watcher per process sees the state files change and fans the events out to the
// sessions' handlers.

#include "platform/NESession.h"

#include "platform/Dispatch.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/VPNSimulation.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace sim = tarnvik::platform::VPNSimulation;
using tarnvik::platform::DispatchQueue;

constexpr std::int32_t kStatusChanged = 1;

// One installed event handler. A call checks `removed` before it runs the callback, so once
// removal has waited out a running call, no call of it is left, queued or not.
struct Handler : std::enable_shared_from_this<Handler> {
    DispatchQueue* queue = nullptr;
    ne_session_event_callback callback = nullptr;
    void* context = nullptr;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    int running = 0;
    std::thread::id runner;

    void deliver(std::int32_t event) {
        auto* q = queue;
        q->async([self = shared_from_this(), event] { self->run(event); });
    }

    void run(std::int32_t event) {
        {
            std::lock_guard lock(mutex);
            if (removed) return;
            ++running;
            runner = std::this_thread::get_id();
        }
        callback(context, event, nullptr);
        {
            std::lock_guard lock(mutex);
            --running;
        }
        idle.notify_all();
    }

    // Returns when no call runs any more (but the caller's own, when it removes from inside one).
    void remove() {
        std::unique_lock lock(mutex);
        removed = true;
        idle.wait(lock, [&] { return running == 0 || (running == 1 && runner == std::this_thread::get_id()); });
    }
};

struct Session {
    std::string service;
    std::mutex mutex;
    std::shared_ptr<Handler> handler;
    bool cancelled = false;
};

// The handle the caller holds; release frees it while queued work keeps the session.
struct Handle {
    std::shared_ptr<Session> session;
};

// The process's one watcher of the state directory.
class Watcher {
public:
    static Watcher& instance() {
        static Watcher* watcher = new Watcher; // lives as long as the process
        return *watcher;
    }

    void add(const std::shared_ptr<Session>& session) {
        std::lock_guard lock(mutex_);
        const bool known = std::any_of(sessions_.begin(), sessions_.end(),
                                       [&](const std::weak_ptr<Session>& s) { return s.lock() == session; });
        if (!known) sessions_.push_back(session);
        started();
    }

    void remove(const Session* session) {
        std::lock_guard lock(mutex_);
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [&](const std::weak_ptr<Session>& s) {
                                           auto locked = s.lock();
                                           return !locked || locked.get() == session;
                                       }),
                        sessions_.end());
    }

private:
    // Caller holds mutex_.
    void started() {
        if (thread_.joinable()) return;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        // The parent too, for a state directory that appears later.
        parentWatch_ = ::inotify_add_watch(fd_, sim::stateDirectory().parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        watchDirectory();
        thread_ = tarnvik::platform::startBackgroundThread([this] { watch(); });
    }

    void watchDirectory() {
        if (directoryWatch_ < 0)
            directoryWatch_ = ::inotify_add_watch(fd_, sim::stateDirectory().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    }

    void watch() {
        alignas(inotify_event) char buffer[16384];
        const std::string directoryName = sim::stateDirectory().filename().string();
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) <= 0) continue;
            std::set<std::string> changed;
            for (;;) {
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) break;
                for (char* at = buffer; at < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(at);
                    at += sizeof(inotify_event) + event->len;
                    if (!event->len) continue;
                    const std::string name = event->name;
                    if (event->wd == parentWatch_) {
                        if (name == directoryName) {
                            std::lock_guard lock(mutex_);
                            watchDirectory();
                        }
                    } else if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && name[0] != '.') {
                        changed.insert(name.substr(0, name.size() - 6));
                    }
                }
            }
            if (!changed.empty()) fanOut(changed);
        }
    }

    void fanOut(const std::set<std::string>& services) {
        std::vector<std::shared_ptr<Handler>> handlers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& weak : sessions_) {
                auto session = weak.lock();
                if (!session || !services.count(session->service)) continue;
                std::lock_guard sessionLock(session->mutex);
                if (session->handler && !session->cancelled) handlers.push_back(session->handler);
            }
        }
        for (const auto& handler : handlers) {
            std::lock_guard lock(handler->mutex);
            if (!handler->removed) handler->deliver(kStatusChanged);
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    int fd_ = -1;
    int parentWatch_ = -1;
    int directoryWatch_ = -1;
    std::thread thread_;
};

// Takes the session's handler away and waits until none of its calls is left.
void dropHandler(Session& session) {
    std::shared_ptr<Handler> old;
    {
        std::lock_guard lock(session.mutex);
        old = std::move(session.handler);
    }
    if (old) old->remove();
}

void request(Session& session, const char* op) {
    {
        std::lock_guard lock(session.mutex);
        if (session.cancelled) return;
    }
    tarnvik::platform::services::send(tarnvik::PlistDict{{"op", tarnvik::PlistValue(op)},
                                                         {"service", tarnvik::PlistValue(session.service)}});
}

Session* sessionOf(void* handle) { return handle ? static_cast<Handle*>(handle)->session.get() : nullptr; }

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* ne_session_create(const uint8_t uuid[16], int) {
    if (!uuid) return nullptr;
    auto session = std::make_shared<Session>();
    session->service = sim::serviceText(uuid);
    return new Handle{std::move(session)};
}

__attribute__((visibility("default"))) void ne_session_start(void* handle) {
    if (auto* session = sessionOf(handle)) request(*session, "vpn.start");
}

__attribute__((visibility("default"))) void ne_session_stop(void* handle) {
    if (auto* session = sessionOf(handle)) request(*session, "vpn.stop");
}

__attribute__((visibility("default"))) void ne_session_cancel(void* handle) {
    auto* session = sessionOf(handle);
    if (!session) return;
    {
        std::lock_guard lock(session->mutex);
        session->cancelled = true;
    }
    dropHandler(*session);
    Watcher::instance().remove(session);
}

__attribute__((visibility("default"))) void ne_session_release(void* handle) {
    if (!handle) return;
    ne_session_cancel(handle);
    delete static_cast<Handle*>(handle);
}

__attribute__((visibility("default"))) void ne_session_get_status(void* handle, void* queue,
                                                                  ne_session_status_callback callback, void* context) {
    auto* session = sessionOf(handle);
    if (!callback) return;
    auto* q = static_cast<DispatchQueue*>(queue);
    // The answer is read on the queue, so the callback runs exactly once there even when the
    // session is cancelled or released meanwhile.
    const std::string service = session ? session->service : std::string();
    auto answer = [service, callback, context] { callback(context, service.empty() ? 0 : sim::status(service)); };
    if (q) q->async(answer);
    else tarnvik::platform::globalQueue()->async(answer);
}

__attribute__((visibility("default"))) void ne_session_set_event_handler(void* handle, void* queue,
                                                                         ne_session_event_callback callback,
                                                                         void* context) {
    auto* session = sessionOf(handle);
    if (!session) return;
    dropHandler(*session);
    if (!queue || !callback) return;
    auto handler = std::make_shared<Handler>();
    handler->queue = static_cast<DispatchQueue*>(queue);
    handler->callback = callback;
    handler->context = context;
    {
        std::lock_guard lock(session->mutex);
        if (session->cancelled) return;
        session->handler = handler;
    }
    Watcher::instance().add(static_cast<Handle*>(handle)->session);
}

} // extern "C"
