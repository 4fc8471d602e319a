/*
 * Runs work on queues and turns Unix signals into queue work. A SerialQueue has its own thread
 * running an asio loop; a ManualQueue has no thread and runs due items when its owner calls
 * runPending() or advance(), on a clock that advance() moves. Both run work through
 * runAsCurrent(), which records the queues a thread is working for so that sync() can refuse a
 * call that would deadlock. Signals reach a single reader thread, which queues a source's handler
 * on that source's queue. dispatchMain() parks its caller until exitMainLoop() supplies a status.
 */
#include "platform/Dispatch.h"

#include "platform/PlatformError.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

// Queues whose work this thread is inside, outermost first. A worker serving sync() also carries
// the queues of the blocked caller.
thread_local std::vector<const DispatchQueue*> tHeld;

// Must be called from a catch block: the bare throw rethrows the exception being handled to learn
// its type, and without one it would end the process.
void reportEscaped(const std::string& label) {
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "work on queue %s failed: %s\n", label.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "work on queue %s failed\n", label.c_str());
    }
}

} // namespace

std::thread startBackgroundThread(std::function<void()> body) {
    sigset_t all, old;
    // A new thread inherits its creator's mask, so the signals are blocked here just for the
    // moment of creation and the old mask is put back. Fault signals are left as they were, since
    // a fault whose signal is blocked ends the process without running its handler.
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread t(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

// ---- WorkItem

void WorkItem::cancel() {
    std::function<void()> drop, release;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Once started, perform() has already taken the work, so cancelling does not interrupt it.
        if (!started_) drop = std::move(work_);
        work_ = nullptr;
        release = std::move(release_);
        release_ = nullptr;
    }
    // Outside the lock: `drop` releases what the work captured, `release` the timer.
    if (release) release();
}

bool WorkItem::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void WorkItem::perform() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || started_) return;
        // Set under the lock, so the work runs at most once. The call itself comes after the lock
        // is released, which lets the work cancel its own item.
        started_ = true;
        work = std::move(work_);
        work_ = nullptr;
    }
    if (work) work();
}

// ---- DispatchQueue

bool DispatchQueue::isCurrent() const {
    return std::find(tHeld.begin(), tHeld.end(), this) != tHeld.end();
}

std::vector<const DispatchQueue*> DispatchQueue::heldQueues() { return tHeld; }

void DispatchQueue::refuseReentrantSync() const {
    if (isCurrent()) throw PlatformError("Synchronous dispatch onto the current queue \"" + label() + "\" refused");
}

WorkItemHandle DispatchQueue::makeWorkItem(std::function<void()> work) {
    return WorkItemHandle(new WorkItem(std::move(work)));
}

// Example: work on A calls sync() on B, so B's thread runs it with A and B in tHeld. A sync() back
// onto A from there is refused; it would otherwise wait for A, which is itself waiting for B.
// `held` must not refer to tHeld, which is emptied before the copy. Restore puts the old list back
// even when the work throws.
void DispatchQueue::runAsCurrent(const std::function<void()>& work,
                                 const std::vector<const DispatchQueue*>& held) const {
    struct Restore {
        std::vector<const DispatchQueue*> saved;
        ~Restore() { tHeld = std::move(saved); }
    } restore{std::move(tHeld)};
    tHeld = held;
    tHeld.push_back(this);
    work();
}

// ---- SerialQueue

struct SerialQueue::Impl {
    // The thread holds its own reference to this Impl, so io survives when the queue is destroyed
    // from its own work.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::thread::id threadId;
    std::mutex mutex;
    // Guarded by mutex. async() and sync() post under the same lock, so work they accept is queued
    // ahead of the stop that the destructor posts.
    bool closed = false;
};

SerialQueue::SerialQueue(std::string label) : DispatchQueue(std::move(label)), impl_(std::make_shared<Impl>()) {}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    std::shared_ptr<SerialQueue> q(new SerialQueue(std::move(label)));
    auto impl = q->impl_;
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    impl->thread = startBackgroundThread([impl, &started] {
        started.set_value(std::this_thread::get_id());
        impl->io.run();
    });
    impl->threadId = id.get();
    return q;
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
    }
    auto impl = impl_;
    impl->guard.reset();
    if (std::this_thread::get_id() == impl->threadId) {
        // Destroyed by its own work: nothing queued behind it may touch this object any more.
        impl->io.stop();
        impl->thread.detach();
    } else {
        // Work already posted runs first; the stop then drops timers that are not yet due.
        asio::post(impl->io, [raw = impl.get()] { raw->io.stop(); });
        impl->thread.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    asio::post(impl_->io, [this, work = std::move(work)] {
        try {
            runAsCurrent(work, {});
        } catch (...) {
            reportEscaped(label());
        }
    });
}

void SerialQueue::sync(std::function<void()> work) {
    refuseReentrantSync();
    auto held = heldQueues();
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) throw PlatformError("Dispatch queue \"" + label() + "\" is shutting down");
        // Capturing by reference works because finished.get() below blocks until this has run; it
        // also rethrows in the caller whatever the work threw.
        asio::post(impl_->io, [this, &work, &held, &done] {
            try {
                runAsCurrent(work, held);
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    finished.get();
}

WorkItemHandle SerialQueue::asyncAfter(double seconds, std::function<void()> work) {
    WorkItemHandle item(new WorkItem(std::move(work)));
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return item;
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    timer->async_wait([this, item, timer](const asio::error_code& ec) {
        if (ec) return;
        try {
            runAsCurrent([&item] { item->perform(); }, {});
        } catch (...) {
            reportEscaped(label());
        }
    });
    // A cancelled item lets go of its timer (and the timer of the item) at once, not when it would
    // have been due: a debounce re-armed at every notification would otherwise pile them up. The
    // timer is touched on the queue's thread only.
    std::weak_ptr<asio::steady_timer> weakTimer = timer;
    // Weak references, because the pending handler inside io owns the item and the timer: strong
    // ones here would form a cycle.
    std::weak_ptr<Impl> weakImpl = impl_;
    std::lock_guard itemLock(item->mutex_);
    item->release_ = [weakTimer, weakImpl] {
        auto impl = weakImpl.lock();
        if (!impl) return;
        auto cancel = [weakTimer] {
            if (auto t = weakTimer.lock()) t->cancel();
        };
        if (std::this_thread::get_id() == impl->threadId) cancel();
        else asio::post(impl->io, cancel);
    };
    return item;
}

QueueTime SerialQueue::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- ManualQueue

ManualQueue::ManualQueue(std::string label, QueueTime start) : DispatchQueue(std::move(label)), now_(start) {}

std::shared_ptr<ManualQueue> ManualQueue::create(std::string label, QueueTime start) {
    return std::shared_ptr<ManualQueue>(new ManualQueue(std::move(label), start));
}

void ManualQueue::async(std::function<void()> work) { asyncAfter(0, std::move(work)); }

void ManualQueue::sync(std::function<void()> work) {
    refuseReentrantSync();
    runAsCurrent(work, heldQueues());
}

WorkItemHandle ManualQueue::asyncAfter(double seconds, std::function<void()> work) {
    WorkItemHandle item(new WorkItem(std::move(work)));
    std::lock_guard lock(mutex_);
    entries_.push_back({now_ + std::max(seconds, 0.0), seq_++, item});
    return item;
}

QueueTime ManualQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Takes the earliest due entry, and of equal ones the first added. With now_ at 5, entries (due 4,
// seq 0), (due 3, seq 2) and (due 3, seq 1) come out as seq 1, 2, 0. The lock is released before
// the item runs, so work may add entries.
bool ManualQueue::popRunnable(WorkItemHandle& out) {
    std::lock_guard lock(mutex_);
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->due > now_) continue;
        if (best == entries_.end() || it->due < best->due || (it->due == best->due && it->seq < best->seq)) best = it;
    }
    if (best == entries_.end()) return false;
    out = best->item;
    entries_.erase(best);
    return true;
}

// Items are popped one at a time, so zero-delay work added by running work is run in this same
// call. Cancelled items are removed but not counted, and an exception from the work passes to the
// caller.
std::size_t ManualQueue::runPending() {
    std::size_t ran = 0;
    WorkItemHandle item;
    while (popRunnable(item)) {
        if (item->isCancelled()) continue;
        runAsCurrent([&item] { item->perform(); }, {});
        ++ran;
    }
    return ran;
}

// Moves the clock in steps, so an item that falls due on the way sees its own due time in now().
// From 0, with an item due at 1 that re-arms itself for one second, advance(2.5) runs it at 1 and
// 2, leaves the one due at 3, ends at 2.5 and returns 2.
std::size_t ManualQueue::advance(double seconds) {
    QueueTime target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(seconds, 0.0);
    }
    std::size_t ran = runPending();
    for (;;) {
        QueueTime due;
        if (!nextDue(due) || due > target) break;
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, due);
        }
        ran += runPending();
    }
    {
        std::lock_guard lock(mutex_);
        now_ = target;
    }
    return ran + runPending();
}

std::size_t ManualQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.item->isCancelled(); }));
}

bool ManualQueue::nextDue(QueueTime& when) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& e : entries_) {
        if (e.item->isCancelled()) continue;
        if (!found || e.due < when) when = e.due;
        found = true;
    }
    return found;
}

// ---- global queue and main loop

std::shared_ptr<DispatchQueue> globalQueue() {
    // Never destroyed: work on it may end the process with exit().
    static auto* queue = new std::shared_ptr<DispatchQueue>(SerialQueue::create("net.morvell.util.tarnvik.global"));
    return *queue;
}

namespace {
std::mutex mainMutex;
std::condition_variable mainWake;
std::optional<int> mainStatus;
} // namespace

// A status set before the call is not lost, as the predicate is checked before waiting. The status
// is consumed, so another call waits for a new one; if two are set before either is read, the
// later wins.
int dispatchMain() {
    std::unique_lock lock(mainMutex);
    mainWake.wait(lock, [] { return mainStatus.has_value(); });
    int status = *mainStatus;
    mainStatus.reset();
    return status;
}

void exitMainLoop(int status) {
    {
        std::lock_guard lock(mainMutex);
        mainStatus = status;
    }
    mainWake.notify_all();
}

// ---- signals

void blockSignalsProcessWide(std::initializer_list<int> signals) {
    // The mask changes for the calling thread only, and threads it creates afterwards inherit it.
    // To cover the process this has to run before other threads exist.
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct SignalSource::State {
    int signal = 0;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> handler;
    std::mutex mutex;
    bool cancelled = false;
    std::atomic<bool> queued{false};

    void fire(const std::shared_ptr<State>& self) {
        // Deliveries that arrive before the queued block starts collapse into one handler call.
        // The block clears the flag before running the handler, so a signal arriving during the
        // handler queues another call.
        if (queued.exchange(true)) return;
        queue->async([self] {
            self->queued = false;
            {
                // Cancelling stops a block already queued, but not a handler already running. The
                // lock is not held during the handler, so it may cancel its own source.
                std::lock_guard lock(self->mutex);
                if (self->cancelled) return;
            }
            self->handler();
        });
    }
};

namespace {

// Set by the forwarding handler for deliveries that reached a thread where the signal was not blocked.
std::atomic<std::uint64_t> forwardedSignals{0};
int wakeFd = -1;

// Runs in signal context, so it is limited to an atomic operation and write(). The bit is set
// before the wake-up so that the reader finds it: SIGTERM, 15, sets bit 15. errno is restored
// because the interrupted code may be about to read it.
void forwardSignal(int signal) {
    int saved = errno;
    forwardedSignals.fetch_or(std::uint64_t{1} << signal);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    errno = saved;
}

class SignalHub {
public:
    static SignalHub& instance() {
        // Never destroyed: the reader thread runs for the life of the process.
        static auto* hub = new SignalHub();
        return *hub;
    }

    void add(const std::shared_ptr<SignalSource::State>& state) {
        std::lock_guard lock(mutex_);
        if (state->signal <= 0 || state->signal >= 64) throw PlatformError("Invalid signal number");
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, state->signal);
        // Done on every call, because this thread may not be the one that first added the signal.
        // A delivery to a thread that has it unblocked goes through forwardSignal instead of the
        // signalfd.
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        if (!sigismember(&mask_, state->signal)) {
            struct sigaction action {};
            action.sa_handler = forwardSignal;
            sigfillset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (sigaction(state->signal, &action, nullptr) != 0) throw PlatformError("Cannot install signal handler");
            sigaddset(&mask_, state->signal);
            // Passing the existing descriptor changes its mask in place, so the one readLoop()
            // polls stays valid.
            if (::signalfd(signalFd_, &mask_, SFD_NONBLOCK | SFD_CLOEXEC) < 0)
                throw PlatformError(std::string("Cannot watch signals: ") + std::strerror(errno));
        }
        sources_[state->signal].push_back(state);
    }

    void remove(const SignalSource::State* state) {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(state->signal);
        if (it == sources_.end()) return;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [state](const auto& w) {
                                      auto s = w.lock();
                                      return !s || s.get() == state;
                                  }),
                   list.end());
    }

private:
    SignalHub() {
        sigemptyset(&mask_);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        signalFd_ = ::signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (wakeFd < 0 || signalFd_ < 0) throw PlatformError(std::string("Cannot watch signals: ") + std::strerror(errno));
        startBackgroundThread([this] { readLoop(); }).detach();
    }

    void deliver(int signal) {
        // Strong references are collected under the lock and fired after it, so a source may be
        // released meanwhile and no queue is called with mutex_ held.
        std::vector<std::shared_ptr<SignalSource::State>> targets;
        {
            std::lock_guard lock(mutex_);
            auto it = sources_.find(signal);
            if (it == sources_.end()) return;
            for (const auto& w : it->second)
                if (auto s = w.lock()) targets.push_back(s);
        }
        for (const auto& s : targets) s->fire(s);
    }

    void readLoop() {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            signalfd_siginfo info;
            while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                deliver(static_cast<int>(info.ssi_signo));
            std::uint64_t count;
            // The counter is emptied before the bits are taken. In the reverse order a signal
            // landing between the two would set its bit but have its wake-up swallowed, and would
            // sit there until some later wake-up.
            while (::read(wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            }
            auto bits = forwardedSignals.exchange(0);
            for (int s = 1; s < 64; ++s)
                if (bits & (std::uint64_t{1} << s)) deliver(s);
        }
    }

    std::mutex mutex_;
    sigset_t mask_;
    int signalFd_ = -1;
    std::map<int, std::vector<std::weak_ptr<SignalSource::State>>> sources_;
};

} // namespace

std::shared_ptr<SignalSource> SignalSource::create(int signal, std::shared_ptr<DispatchQueue> queue,
                                                   std::function<void()> handler) {
    if (!queue || !handler) throw PlatformError("A signal source needs a queue and a handler");
    auto state = std::make_shared<State>();
    state->signal = signal;
    state->queue = std::move(queue);
    state->handler = std::move(handler);
    SignalHub::instance().add(state);
    return std::shared_ptr<SignalSource>(new SignalSource(signal, std::move(state)));
}

SignalSource::~SignalSource() { cancel(); }

// The flag is set before the hub drops the source, so blocks already queued see it. A second call,
// such as the destructor's after an explicit cancel, returns early.
void SignalSource::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
    }
    SignalHub::instance().remove(state_.get());
}

} // namespace tarnvik::platform
