/*
 * Keeps a deadline by repeated short waits. start() records it, schedule() waits one slice, and
 * each timeout enters arm(), which runs the callback or schedules again. The presence of deadline_
 * is what counts as active, so stopping and firing both clear it.
 */
#include "app/support/Uptime.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tarnvik {

double systemUptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Deadline::Deadline(double seconds, UptimeClock clock) : clock_(std::move(clock)) { end_ = clock_() + seconds; }

double Deadline::remaining() const { return std::max(0.0, end_ - clock_()); }

DeadlineTimer::DeadlineTimer() : timer_(std::make_unique<QTimer>()) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { arm(); });
}

DeadlineTimer::~DeadlineTimer() = default;

void DeadlineTimer::start(double seconds, std::function<void()> fired, UptimeClock clock, double slice) {
    deadline_ = std::make_unique<Deadline>(seconds, std::move(clock));
    fired_ = std::move(fired);
    slice_ = slice > 0 ? slice : defaultSlice;
    // Never fires inside start(), even when already due.
    schedule();
}

void DeadlineTimer::stop() {
    timer_->stop();
    deadline_.reset();
    fired_ = nullptr;
}

bool DeadlineTimer::isActive() const { return deadline_ != nullptr; }

void DeadlineTimer::arm() {
    if (!deadline_) return;
    if (deadline_->expired()) {
        // Moved to a local and cleared beforehand, so a start() inside the callback is not undone
        // and isActive() is already false there.
        std::function<void()> fired = std::move(fired_);
        deadline_.reset();
        fired_ = nullptr;
        // Last: the callback may restart or destroy this timer.
        if (fired) fired();
        return;
    }
    schedule();
}

void DeadlineTimer::schedule() {
    double next = std::min(deadline_->remaining(), slice_);
    // Rounded up so the last wait does not stop short of the deadline: 0.2504 s becomes 251 ms.
    timer_->start(static_cast<int>(std::ceil(next * 1000)));
}

} // namespace tarnvik
