#pragma once
// The model's backend as a script: what the inventory and the status answer (values or errors),
// what the helper was sent, and latches that hold a call on its thread until the test opens them.

#include "app/model/ModelBackend.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik::test {

class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class ScriptedBackend final : public ModelBackend {
public:
    // One answer of a call: a value, or the error it throws.
    template <class T>
    struct Answer {
        std::optional<T> value;
        std::exception_ptr error;
    };
    template <class E>
    static std::exception_ptr failure(E error) {
        return std::make_exception_ptr(std::move(error));
    }

    Inventory inventory() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inventoryReads;
        if (nextInventories.empty()) return current;
        Answer<Inventory> answer = std::move(nextInventories.front());
        nextInventories.pop_front();
        if (answer.error) std::rethrow_exception(answer.error);
        return *answer.value;
    }
    std::map<std::string, bool> temporaryStatus() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++statusCalls;
        if (statusFailure) std::rethrow_exception(statusFailure);
        return overrides;
    }
    void operate(const std::string& operation, const std::optional<Preferences>& settings) override {
        hold(operateEntered, operateRelease);
        std::lock_guard<std::mutex> lock(mutex_);
        operations.emplace_back(operation, settings);
        if (operateFailure) std::rethrow_exception(operateFailure);
    }
    void execute(const ControlRequest& request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests.push_back(request);
        if (executeFailure) std::rethrow_exception(executeFailure);
    }

    // Answered by reads once nextInventories is used up.
    Inventory current;
    std::deque<Answer<Inventory>> nextInventories;
    std::map<std::string, bool> overrides;
    std::exception_ptr statusFailure;
    std::exception_ptr operateFailure;
    std::exception_ptr executeFailure;
    // operate opens operateEntered, then waits for operateRelease (when set).
    std::shared_ptr<Latch> operateEntered;
    std::shared_ptr<Latch> operateRelease;

    int inventoryReads = 0;
    int statusCalls = 0;
    std::vector<std::pair<std::string, std::optional<Preferences>>> operations;
    std::vector<ControlRequest> requests;

private:
    static void hold(const std::shared_ptr<Latch>& entered, const std::shared_ptr<Latch>& release) {
        if (entered) entered->open();
        if (release) release->wait();
    }
    std::mutex mutex_;
};

} // namespace tarnvik::test
