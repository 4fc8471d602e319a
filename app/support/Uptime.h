#pragma once
// The system uptime (seconds since boot, time asleep included: CLOCK_BOOTTIME) and deadlines on it.
// A QTimer runs on the monotonic clock, which stops while the machine sleeps, so a deadline is
// checked on the uptime clock and its timer re-armed in short slices instead of trusted once.

#include <functional>
#include <memory>

class QTimer;

namespace tarnvik {

// Seconds since boot, including time suspended.
double systemUptime();

// A clock in seconds; systemUptime unless a test gives its own.
using UptimeClock = std::function<double()>;

// A moment `seconds` from now on the uptime clock.
class Deadline {
public:
    explicit Deadline(double seconds, UptimeClock clock = systemUptime);

    bool expired() const { return remaining() <= 0; }
    // Seconds left, never negative.
    double remaining() const;

private:
    UptimeClock clock_;
    double end_;
};

// Calls `fired` once on the owning (main) thread when a deadline has passed. Destroying or stopping
// it means `fired` is not called.
class DeadlineTimer {
public:
    // The longest a timer slice runs before the uptime clock is read again.
    static constexpr double defaultSlice = 1.0;

    DeadlineTimer();
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Starts (or restarts) for `seconds` from now; `fired` runs once at the earliest check after it.
    void start(double seconds, std::function<void()> fired, UptimeClock clock = systemUptime,
               double slice = defaultSlice);
    void stop();
    bool isActive() const;

private:
    void arm();
    void schedule();

    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<Deadline> deadline_;
    std::function<void()> fired_;
    double slice_ = defaultSlice;
};

} // namespace tarnvik
