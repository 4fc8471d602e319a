#pragma once
// An uptime clock that moves only when the test moves it; a jump plays a sleep of the machine.

#include "app/support/Uptime.h"

#include <memory>

namespace tarnvik::testing {

struct FakeUptime {
    std::shared_ptr<double> now;
    explicit FakeUptime(double start = 1000.0) : now(std::make_shared<double>(start)) {}
    UptimeClock clock() const {
        return [now = now] { return *now; };
    }
};

} // namespace tarnvik::testing
