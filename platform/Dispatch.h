#pragma once
// Serial dispatch queues, delayed cancellable work, the daemon's main loop and signal sources.
//
// Two queue kinds share one interface: SerialQueue runs work on its own thread (the daemon, the
// application, end-to-end tests); ManualQueue runs work only when a test asks and keeps a virtual
// clock, so debounce and rate-limit logic can be tested without sleeping.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvik::platform {

// A piece of delayed work. Cancelling it before it starts means it never runs.
class WorkItem {
public:
    WorkItem() = default;
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    void cancel();
    bool isCancelled() const;

    // Runs the work unless cancelled; at most once. Used by the queues.
    void perform();

private:
    friend class DispatchQueue;
    friend class SerialQueue;
    friend class ManualQueue;
    explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}

    mutable std::mutex mutex_;
    std::function<void()> work_;
    std::function<void()> release_; // lets go of the queue's timer at cancel
    bool cancelled_ = false;
    bool started_ = false;
};

using WorkItemHandle = std::shared_ptr<WorkItem>;

// Seconds on the queue's monotonic clock (virtual for a ManualQueue).
using QueueTime = double;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }

    // Runs `work` later, after all work submitted before it.
    virtual void async(std::function<void()> work) = 0;

    // Runs `work` on the queue and waits for it. Throws PlatformError when the caller already runs on
    // this queue (directly or through a chain of sync calls), which would otherwise deadlock.
    virtual void sync(std::function<void()> work) = 0;

    // Runs `work` on the queue `seconds` from now (0 or less: as soon as possible, after the work
    // already queued). The handle cancels it.
    virtual WorkItemHandle asyncAfter(double seconds, std::function<void()> work) = 0;

    // The queue's monotonic clock, in seconds.
    virtual QueueTime now() const = 0;

    // Whether the calling code runs on this queue, directly or inside a sync call made from it.
    bool isCurrent() const;

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

    // Runs `work` with this queue marked current on the calling thread, on top of `held` (the queues
    // the submitting code was running on, for sync chains).
    void runAsCurrent(const std::function<void()>& work, const std::vector<const DispatchQueue*>& held) const;
    // The queues the calling thread currently runs on, innermost last.
    static std::vector<const DispatchQueue*> heldQueues();
    void refuseReentrantSync() const;
    // A work item for asyncAfter of a queue kind defined elsewhere.
    static WorkItemHandle makeWorkItem(std::function<void()> work);

private:
    std::string label_;
};

// A serial queue with its own worker thread (built on an Asio io_context).
// Destroying it runs the work already submitted (unless its own work destroys it) and drops delayed
// work that is not yet due.
class SerialQueue final : public DispatchQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    ~SerialQueue() override;

    void async(std::function<void()> work) override;
    void sync(std::function<void()> work) override;
    WorkItemHandle asyncAfter(double seconds, std::function<void()> work) override;
    QueueTime now() const override;

    struct Impl;

private:
    explicit SerialQueue(std::string label);
    std::shared_ptr<Impl> impl_;
};

// A queue driven by the test: nothing runs until runPending()/advance() is called.
// `sync` runs the work at once on the calling thread.
class ManualQueue final : public DispatchQueue {
public:
    static std::shared_ptr<ManualQueue> create(std::string label = "manual", QueueTime start = 1000.0);

    void async(std::function<void()> work) override;
    void sync(std::function<void()> work) override;
    WorkItemHandle asyncAfter(double seconds, std::function<void()> work) override;
    QueueTime now() const override;

    // Runs queued and due work (including work it queues meanwhile) until none is left; returns the
    // number of items run. Delayed work that is not yet due stays.
    std::size_t runPending();
    // Moves the virtual clock forward by `seconds`, running every item as its time comes, in time order.
    std::size_t advance(double seconds);
    // Number of items queued or delayed and not cancelled.
    std::size_t pendingCount() const;
    // Time at which the next delayed item is due, if any.
    bool nextDue(QueueTime& when) const;

private:
    explicit ManualQueue(std::string label, QueueTime start);
    struct Entry {
        QueueTime due;
        std::uint64_t seq;
        WorkItemHandle item;
    };
    bool popRunnable(WorkItemHandle& out);

    mutable std::mutex mutex_;
    QueueTime now_;
    std::uint64_t seq_ = 0;
    std::vector<Entry> entries_;
};

// Starts a thread that never takes asynchronous signals (those belong to signal sources); faults
// stay deliverable. Every thread of the platform is started this way.
std::thread startBackgroundThread(std::function<void()> body);

// A process-wide serial queue for work of no particular owner (the delayed exit of the daemon).
std::shared_ptr<DispatchQueue> globalQueue();

// The daemon's main loop: parks the calling (main) thread until exitMainLoop is called, then
// returns the status given there.
int dispatchMain();
void exitMainLoop(int status);

// Blocks these signals in the calling thread, so that threads created afterwards inherit the mask.
// Call it first in main, before any thread starts; a signal source reads blocked signals, and a
// signal left unblocked in some thread could be delivered there instead.
void blockSignalsProcessWide(std::initializer_list<int> blocked);

// Delivers a signal as a handler call on a queue. The signal is blocked and read through signalfd;
// a delivery that reaches a thread where it is not blocked is forwarded too, so it never takes its
// default action once a source exists. Deliveries that arrive while the handler is pending coalesce.
// Cancelling (or destroying) the source stops deliveries; a handler never starts after cancel()
// returned. The signal stays blocked afterwards.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> create(int signal, std::shared_ptr<DispatchQueue> queue,
                                                std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    int signal() const { return signal_; }
    void cancel();

    struct State;

private:
    SignalSource(int signal, std::shared_ptr<State> state) : signal_(signal), state_(std::move(state)) {}
    int signal_;
    std::shared_ptr<State> state_;
};

} // namespace tarnvik::platform
