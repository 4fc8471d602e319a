/*
 * Runs a dispatch queue's work on the main thread by posting it to a relay object that lives
 * there, so nothing runs until that thread's event loop turns. Asynchronous and delayed work holds
 * the queue weakly and is skipped once the queue is gone; its exceptions end on stderr, as no
 * caller is waiting. Synchronous work blocks its caller and passes the exception back.
 */
#include "app/support/MainQueue.h"

#include "platform/PlatformError.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>

namespace tarnvik {

QtMainQueue::QtMainQueue(std::string label) : DispatchQueue(std::move(label)), relay_(new QObject) {
    if (QCoreApplication* app = QCoreApplication::instance()) relay_->moveToThread(app->thread());
}

// Shared ownership is required: without it weak_from_this() is empty and posted work would
// silently never run.
std::shared_ptr<QtMainQueue> QtMainQueue::create(std::string label) {
    return std::shared_ptr<QtMainQueue>(new QtMainQueue(std::move(label)));
}

QtMainQueue::~QtMainQueue() {
    // Deleting the relay on the main thread drops what is queued for it; elsewhere the main thread
    // deletes it, and the weak references of queued work find the queue gone.
    if (onMainThread())
        delete relay_;
    else
        relay_->deleteLater();
}

bool QtMainQueue::onMainThread() const { return QThread::currentThread() == relay_->thread(); }

void QtMainQueue::perform(const std::function<void()>& work, const std::vector<const DispatchQueue*>& held) const {
    try {
        runAsCurrent(work, held);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "work on queue %s failed: %s\n", label().c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "work on queue %s failed\n", label().c_str());
    }
}

void QtMainQueue::async(std::function<void()> work) {
    QMetaObject::invokeMethod(
        relay_,
        [weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) self->perform(work, {});
        },
        Qt::QueuedConnection);
}

void QtMainQueue::sync(std::function<void()> work) {
    refuseReentrantSync();
    // A blocking call to the thread it comes from would wait for itself for ever.
    if (onMainThread())
        throw PlatformError("Synchronous dispatch onto the main queue from the main thread refused");
    // Read on the calling thread, before the work moves to the main one. The references captured
    // below stay valid because the caller is blocked until the work ends.
    auto held = heldQueues();
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        relay_,
        [this, &work, &held, &failure] {
            try {
                runAsCurrent(work, held);
            } catch (...) {
                // Carried over by hand, since an exception must not pass through Qt's event loop.
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) std::rethrow_exception(failure);
}

platform::WorkItemHandle QtMainQueue::asyncAfter(double seconds, std::function<void()> work) {
    platform::WorkItemHandle item = makeWorkItem(std::move(work));
    // Rounded up so the timer is not set short: 0.0025 s becomes 3 ms. A negative delay becomes 0.
    int ms = static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000));
    // The timer is started on the main thread, so the delay counts from when that thread takes up
    // the request.
    QMetaObject::invokeMethod(
        relay_,
        [weak = weak_from_this(), item, ms, relay = relay_] {
            QTimer::singleShot(ms, Qt::PreciseTimer, relay, [weak, item] {
                if (auto self = weak.lock()) self->perform([&item] { item->perform(); }, {});
            });
        },
        Qt::QueuedConnection);
    return item;
}

platform::QueueTime QtMainQueue::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace tarnvik
