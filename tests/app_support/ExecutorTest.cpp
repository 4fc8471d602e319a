/*
 * Tests how work is moved off the main thread and its result brought back to a callback tied to an
 * owner object. The Qt executor is run with real threads, so its tests spin the event loop to let
 * results arrive and use futures to hold work at a chosen point. The manual executor queues both
 * halves and runs them on request, which makes interleavings repeatable without threads or
 * waiting.
 */
#include "app/support/Executor.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace tarnvik {
namespace {

TEST(QtExecutorTest, WorkRunsDetachedAndItsResultOnTheMainThread) {
    QtExecutor executor;
    QObject owner;
    // Atomic because the worker writes it and the main thread reads it. The two variables below
    // can be plain, since the callback that sets them runs on the main thread.
    std::atomic<QThread*> workThread{nullptr};
    QThread* doneThread = nullptr;
    std::optional<int> result;
    executor.run(
        &owner,
        [&] {
            workThread = QThread::currentThread();
            return 42;
        },
        [&](Outcome<int> outcome) {
            doneThread = QThread::currentThread();
            result = outcome.value();
        });
    // The wait must process events: the callback is delivered through the main thread's event
    // loop, so simply blocking here would keep it from running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(*result, 42);
    EXPECT_NE(workThread.load(), qApp->thread());
    EXPECT_EQ(doneThread, qApp->thread());
}

TEST(QtExecutorTest, AnExceptionOfTheWorkArrivesAsItsOutcome) {
    QtExecutor executor;
    QObject owner;
    std::optional<std::string> error;
    executor.run(
        &owner, []() -> void { throw std::runtime_error("read failed"); },
        [&](Outcome<void> outcome) {
            try {
                // value() rethrows what the work threw, with its type kept, or the handler below
                // would not match. If nothing is thrown, the empty string ends the wait at once
                // and the comparison fails, instead of running into the timeout.
                outcome.value();
                error = "";
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return error.has_value(); }, 5000));
    EXPECT_EQ(*error, "read failed");
}

TEST(QtExecutorTest, AnOwnerDestroyedBeforeTheResultArrivesReceivesNothing) {
    QtExecutor executor;
    auto owner = std::make_unique<QObject>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    bool delivered = false;
    executor.run(
        owner.get(),
        [released, &finished] {
            released.wait();
            finished = true;
            return 1;
        },
        [&](Outcome<int>) { delivered = true; });
    // The work is still blocked on the future here, so the owner is certain to be gone before
    // there is a result. The work itself is not cancelled and must still finish.
    owner.reset();
    release.set_value();
    executor.waitForDetached();
    ASSERT_TRUE(finished);
    // Gives a wrongly queued callback the chance to run. Without this, the flag would be false
    // whether or not the result had been dropped.
    QCoreApplication::processEvents();
    QTest::qWait(20);
    EXPECT_FALSE(delivered);

    bool posted = false;
    auto other = std::make_unique<QObject>();
    // A plain post follows the same rule: the owner dies before control returns to the event loop,
    // so the call is discarded.
    executor.post(other.get(), [&] { posted = true; });
    other.reset();
    QTest::qWait(20);
    EXPECT_FALSE(posted);
}

// Detached calls block for minutes (XPC, status reads, programs): a pool sized by the processor
// count would queue the rest behind them.
TEST(QtExecutorTest, ManyBlockingCallsRunAtOnce) {
    QtExecutor executor;
    constexpr int calls = 24;
    std::atomic<int> running{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < calls; ++i) {
        // Each call counts itself and then blocks, so the counter reaches 24 only if all of them
        // hold a thread at the same time.
        executor.detach([&running, released] {
            ++running;
            released.wait();
        });
    }
    // Stored rather than asserted here, so that the calls are released and waited for even on
    // failure. They use the local counter by reference.
    bool allStarted = QTest::qWaitFor([&] { return running.load() == calls; }, 5000);
    release.set_value();
    executor.waitForDetached();
    EXPECT_TRUE(allStarted) << running.load() << " of " << calls << " ran at once";
}

TEST(ManualExecutorTest, StepsRunOnlyWhenAskedAndOnlyForLiveOwners) {
    ManualExecutor executor;
    QObject kept;
    auto dropped = std::make_unique<QObject>();
    std::vector<std::string> seen;
    executor.run(&kept, [&] { seen.push_back("work kept"); return 1; },
                 [&](Outcome<int> o) { seen.push_back("done kept " + std::to_string(o.value())); });
    executor.run(dropped.get(), [&] { seen.push_back("work dropped"); return 2; },
                 [&](Outcome<int>) { seen.push_back("done dropped"); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(executor.pendingDetached(), 2u);

    // Runs the first queued work only. Its result now waits in the main queue, while the second
    // work is still pending when its owner is destroyed.
    ASSERT_TRUE(executor.runNextDetached());
    EXPECT_EQ(executor.pendingMain(), 1u);
    dropped.reset();
    executor.runAll();
    // Losing the owner suppresses only the callback: "work dropped" still appears, "done dropped"
    // does not.
    EXPECT_EQ(seen, (std::vector<std::string>{"work kept", "done kept 1", "work dropped"}));
    EXPECT_EQ(executor.pendingMain(), 0u);
    EXPECT_EQ(executor.pendingDetached(), 0u);
}

// A refresh that was outrun by a later one must not overwrite the newer result.
TEST(ManualExecutorTest, AnOutrunResultIsDroppedByItsGeneration) {
    ManualExecutor executor;
    QObject owner;
    Generation generation;
    std::string shown;
    auto refresh = [&](std::string value) {
        Generation::Token token = generation.renew();
        // Renewing makes earlier tokens stale. The token is captured by value because the callback
        // runs after this lambda has returned.
        executor.run(&owner, [value] { return value; }, [&, token](Outcome<std::string> o) {
            if (generation.isCurrent(token)) shown = o.value();
        });
    };
    refresh("old");
    ASSERT_TRUE(executor.runNextDetached());
    // A newer refresh starts while the old result waits for the main thread.
    refresh("new");
    // Delivers only the old result, whose token is no longer current, so nothing is shown. The new
    // work has not run yet, and runAll takes it through both queues.
    executor.runMain();
    EXPECT_EQ(shown, "");
    executor.runAll();
    EXPECT_EQ(shown, "new");
}

} // namespace
} // namespace tarnvik
