#pragma once
// Counts the calls of a location manager's delegate, which arrive on the manager's own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarnvik::testing {

struct CountingDelegate {
    std::atomic<int> calls{0};

    std::function<void()> delegate() {
        return [this] { ++calls; };
    }
    // The count once it reaches n, or after five seconds.
    int waitFor(int n) {
        for (int i = 0; i < 500 && calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return calls.load();
    }
};

} // namespace tarnvik::testing
