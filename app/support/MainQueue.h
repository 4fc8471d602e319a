#pragma once
// The platform's main dispatch queue in the application: its work runs from the Qt event loop on the
// main thread, so dynamic-store sessions and other platform sources scheduled on it deliver where the
// models live.

#include "platform/Dispatch.h"

#include <memory>
#include <string>

class QObject;

namespace tarnvik {

class QtMainQueue final : public platform::DispatchQueue, public std::enable_shared_from_this<QtMainQueue> {
public:
    // Create on the main thread, after the QCoreApplication. Work still queued when the queue is
    // destroyed is dropped.
    static std::shared_ptr<QtMainQueue> create(std::string label = "main");
    ~QtMainQueue() override;

    void async(std::function<void()> work) override;
    // From another thread: runs work on the main thread and waits for it. On the main thread it
    // throws PlatformError, since the main thread would wait for itself.
    void sync(std::function<void()> work) override;
    platform::WorkItemHandle asyncAfter(double seconds, std::function<void()> work) override;
    platform::QueueTime now() const override;

private:
    explicit QtMainQueue(std::string label);
    bool onMainThread() const;
    // Runs work as this queue's, keeping an exception out of the event loop.
    void perform(const std::function<void()>& work, const std::vector<const DispatchQueue*>& held) const;

    QObject* relay_;
};

} // namespace tarnvik
