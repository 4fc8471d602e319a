/*
 * Checks where and when work handed to QtMainQueue runs: deliveries from a store session, blocking
 * sync calls, and delayed, cancelled, throwing or dropped work. The test bodies occupy the main
 * thread themselves, so queued work gets its turn when they spin Qt's event loop with qWaitFor or
 * qWait.
 */
#include "app/support/MainQueue.h"

#include "platform/DynamicStore.h"
#include "platform/PlatformError.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnvik {
namespace {

TEST(MainQueueTest, AStoreSessionOnItDeliversOnTheMainThread) {
    auto queue = QtMainQueue::create();
    auto store = platform::makeMemoryDynamicStore();
    QThread* deliveredOn = nullptr;
    bool current = false;
    std::vector<std::string> keys;
    auto watcher = store->open("watcher", [&](const std::vector<std::string>& changed) {
        deliveredOn = QThread::currentThread();
        current = queue->isCurrent();
        keys = changed;
    });
    ASSERT_TRUE(watcher->setNotificationKeys({"State:/Network/Global/IPv4"}, {}));
    ASSERT_TRUE(watcher->setDispatchQueue(queue));

    // Writing from a second thread tells a delivery through the queue apart from one made directly
    // on the writer's thread. The join blocks the main thread, so the callback has to wait for
    // qWaitFor below; it then runs on the thread that reads these plain variables.
    std::thread writer([&] {
        auto session = store->open("writer");
        session->setValue("State:/Network/Global/IPv4", PlistValue(PlistDict{}));
    });
    writer.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deliveredOn != nullptr; }, 5000));
    EXPECT_EQ(deliveredOn, qApp->thread());
    EXPECT_TRUE(current);
    EXPECT_EQ(keys, std::vector<std::string>{"State:/Network/Global/IPv4"});
    watcher->setDispatchQueue(nullptr);
}

TEST(MainQueueTest, SyncRunsOnTheMainThreadAndIsRefusedThere) {
    auto queue = QtMainQueue::create();
    std::atomic<QThread*> ranOn{nullptr};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        queue->sync([&] { ranOn = QThread::currentThread(); });
        returned = true;
    });
    // The loop must spin before the join: sync holds the caller until the main thread has run its
    // work, so joining first would leave both threads waiting for each other.
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
    caller.join();
    EXPECT_EQ(ranOn.load(), qApp->thread());
    EXPECT_THROW(queue->sync([] {}), PlatformError);
}

TEST(MainQueueTest, WorkRunsInOrderCancelledWorkNeverAndAFailureStaysInside) {
    auto queue = QtMainQueue::create();
    std::vector<std::string> ran;
    auto late = queue->asyncAfter(0.05, [&] { ran.push_back("late"); });
    auto cancelled = queue->asyncAfter(0.01, [&] { ran.push_back("cancelled"); });
    queue->async([&] { ran.push_back("first"); });
    queue->async([] { throw std::runtime_error("escaped"); });
    queue->async([&] { ran.push_back("second"); });
    cancelled->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, 5000));
    // "late" is due at 50 ms and "cancelled" at 10 ms, so a cancelled item that still ran would
    // normally have shown up by now; the extra 30 ms also catches a straggler.
    QTest::qWait(30);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
}

TEST(MainQueueTest, WorkQueuedWhenTheQueueIsDestroyedIsDropped) {
    auto queue = QtMainQueue::create();
    bool ran = false;
    queue->async([&] { ran = true; });
    queue->asyncAfter(0, [&] { ran = true; });
    // No event loop has run since the two calls above, so both items are still pending when the
    // queue goes, even the one with a delay of 0.
    queue.reset();
    QTest::qWait(30);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tarnvik
