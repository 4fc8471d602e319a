/*
 * Runs a cancellable wait in rounds: each one sleeps, looks at the phase, asks for a refresh and
 * plans the next sleep when that refresh is done, so the rounds of one run do not overlap.
 * restart() begins a run with a fresh deadline, and stop() ends it by raising run_, which pending
 * callbacks compare with the number they were given.
 */
#include "app/editor/InstallationProgress.h"

namespace tarnvik {

namespace {

class UptimeSleeper final : public InstallationSleeper {
public:
    explicit UptimeSleeper(UptimeClock clock) : clock_(std::move(clock)) {}
    void sleep(double seconds, std::function<void()> woke) override { timer_.start(seconds, std::move(woke), clock_); }
    void cancel() override { timer_.stop(); }

private:
    UptimeClock clock_;
    DeadlineTimer timer_;
};

} // namespace

std::unique_ptr<InstallationSleeper> uptimeSleeper(UptimeClock clock) {
    return std::make_unique<UptimeSleeper>(std::move(clock));
}

InstallationWait::InstallationWait(Actions actions, std::unique_ptr<InstallationSleeper> sleeper, UptimeClock clock)
    : actions_(std::move(actions)), sleeper_(std::move(sleeper)), clock_(std::move(clock)) {}

// A refresh callback can outlive this object. It holds a weak pointer to alive_, which expires
// with the member, so it returns without touching `this`.
InstallationWait::~InstallationWait() {
    *alive_ = false;
    sleeper_->cancel();
}

void InstallationWait::restart(VPNCreationPhase phase) {
    stop();
    if (phase != VPNCreationPhase::waitingForMacOS) return;
    deadline_ = clock_() + limit;
    check(run_);
}

void InstallationWait::stop() {
    ++run_; // a refresh still under way finds its run gone
    sleeper_->cancel();
}

void InstallationWait::check(unsigned run) {
    // The deadline is tested between rounds, so a slow refresh can carry a run past it. A run
    // begun at clock 1000 ends at the first check at 1300 or later.
    if (clock_() >= deadline_) {
        actions_.expired();
        return;
    }
    sleeper_->sleep(interval, [this, run, alive = std::weak_ptr<bool>(alive_)] {
        // alive comes first, because reading run_ already needs the object.
        if (alive.expired() || run != run_) return;
        // A phase that has moved on ends the run quietly, without expired().
        if (actions_.phase() != VPNCreationPhase::waitingForMacOS) return;
        actions_.refresh([this, run, alive] {
            if (!alive.expired() && run == run_) check(run);
        });
    });
}

bool activatesApplication(VPNCreationPhase phase) {
    return phase == VPNCreationPhase::complete || phase == VPNCreationPhase::needsRouting;
}

namespace InstallationText {

std::string instruction(bool updateExisting) {
    return updateExisting ? "Approve the updated profile in System Settings → General → Device Management. Tarnvik "
                            "waits until the new settings are installed."
                          : "In System Settings → General → Device Management, select the downloaded VPN profile and "
                            "install it. Tarnvik confirms creation only after the VPN appears in macOS.";
}

std::string registering(bool updateExisting) {
    return updateExisting ? "VPN updated. Saving split-routing defaults…" : "VPN created. Saving split-routing defaults…";
}

std::string result(bool updateExisting) {
    return updateExisting ? "VPN updated in macOS" : "VPN created in macOS";
}

} // namespace InstallationText

} // namespace tarnvik
