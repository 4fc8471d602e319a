#pragma once
// The editor page's side of the installation: its timed wait for macOS (a refresh of the model every
// 2 seconds, for at most 300 seconds per phase value, on the uptime clock), when the application is
// brought to the front, and the texts that depend on whether an existing VPN is being replaced.

#include "app/authoring/VPNCreation.h"
#include "app/support/Uptime.h"

#include <functional>
#include <memory>
#include <string>

namespace tarnvik {

// A sleep on the uptime clock; one at a time, a new one or cancel() drops the earlier one.
class InstallationSleeper {
public:
    virtual ~InstallationSleeper() = default;
    virtual void sleep(double seconds, std::function<void()> woke) = 0;
    virtual void cancel() = 0;
};

// The sleeper of the page: a deadline timer on the uptime clock.
std::unique_ptr<InstallationSleeper> uptimeSleeper(UptimeClock clock = systemUptime);

class InstallationWait {
public:
    static constexpr double interval = 2;
    static constexpr double limit = 300;

    struct Actions {
        std::function<VPNCreationPhase()> phase;
        // Refreshes the model and calls done when that has finished.
        std::function<void(std::function<void()> done)> refresh;
        std::function<void()> expired;
    };

    InstallationWait(Actions actions, std::unique_ptr<InstallationSleeper> sleeper, UptimeClock clock = systemUptime);
    ~InstallationWait();
    InstallationWait(const InstallationWait&) = delete;
    InstallationWait& operator=(const InstallationWait&) = delete;

    // The page appeared, or the phase changed: the running wait ends and one for `phase` starts.
    void restart(VPNCreationPhase phase);
    // The page went away: the running wait ends.
    void stop();

private:
    void check(unsigned run);

    Actions actions_;
    std::unique_ptr<InstallationSleeper> sleeper_;
    UptimeClock clock_;
    unsigned run_ = 0;
    double deadline_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether a change of the phase to `phase` brings the application to the front.
bool activatesApplication(VPNCreationPhase phase);

// The texts of the phases, before localisation.
namespace InstallationText {
std::string instruction(bool updateExisting);
std::string registering(bool updateExisting);
std::string result(bool updateExisting);
} // namespace InstallationText

} // namespace tarnvik
