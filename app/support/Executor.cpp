#include "app/support/Executor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <set>

namespace tarnvik {

namespace {

// The pools of the executors that exist; executors are made and destroyed on the main thread.
std::set<QThreadPool*>& livePools() {
    static std::set<QThreadPool*> pools;
    return pools;
}

} // namespace

QtExecutor::QtExecutor(int maxThreads) : relay_(std::make_unique<QObject>()), pool_(std::make_unique<QThreadPool>()) {
    // Queued calls to the relay run on the thread it belongs to: the main thread.
    if (QCoreApplication* app = QCoreApplication::instance()) relay_->moveToThread(app->thread());
    pool_->setMaxThreadCount(maxThreads);
    // Threads of calls that block long are cheap to keep; dropping them quickly saves nothing.
    pool_->setExpiryTimeout(60'000);
    livePools().insert(pool_.get());
}

QtExecutor::~QtExecutor() {
    livePools().erase(pool_.get());
    pool_->waitForDone();
    // Steps queued for the relay are dropped with it.
    relay_.reset();
}

void QtExecutor::toMain(std::function<void()> step) {
    QMetaObject::invokeMethod(relay_.get(), std::move(step), Qt::QueuedConnection);
}

void QtExecutor::detach(std::function<void()> work) { pool_->start(std::move(work)); }

void QtExecutor::waitForDetached() { pool_->waitForDone(); }

bool QtExecutor::waitForAllDetached(int milliseconds) {
    const QDeadlineTimer deadline(milliseconds);
    for (QThreadPool* pool : livePools())
        if (!pool->waitForDone(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) return false;
    return true;
}

void ManualExecutor::toMain(std::function<void()> step) { main_.push_back(std::move(step)); }

void ManualExecutor::detach(std::function<void()> work) { detached_.push_back(std::move(work)); }

std::size_t ManualExecutor::runMain() {
    std::size_t ran = 0;
    while (!main_.empty()) {
        std::function<void()> step = std::move(main_.front());
        main_.pop_front();
        step();
        ++ran;
    }
    return ran;
}

bool ManualExecutor::runNextDetached() {
    if (detached_.empty()) return false;
    std::function<void()> work = std::move(detached_.front());
    detached_.pop_front();
    work();
    return true;
}

std::size_t ManualExecutor::runAll() {
    std::size_t ran = runMain();
    while (runNextDetached()) ran += 1 + runMain();
    return ran;
}

} // namespace tarnvik
