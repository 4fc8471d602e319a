/*
 * Tests the serial and manual queues, the main loop and the signal sources by what their work
 * leaves behind. Work records what it saw in captured locals, and the test then waits for it
 * before reading them: with a sync, which returns once the work queued ahead has run, or with a
 * Latch that gives up after a time limit. The manual queue needs no such wait, since its work runs
 * inside the test's own calls of runPending, advance and sync.
 */
#include "platform/Dispatch.h"
#include "platform/PlatformError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

// Waits (bounded, to fail instead of hanging) until a condition set from another thread holds.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    // The lock is released before notify_all, so a woken waiter does not run straight into a mutex
    // that is still held.
    void hit() {
        { std::lock_guard l(m); ++count; }
        cv.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock l(m);
        // The condition is checked before the first wait too, so a hit that came before this call
        // is not missed.
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

TEST(SerialQueue, RunsAsyncWorkInSubmissionOrderOnItsOwnThread) {
    auto q = SerialQueue::create("test.order");
    std::vector<int> seen;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) q->async([&, i] {
        seen.push_back(i);
        worker = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
    });
    // An empty sync queues behind the 100 items, so after it seen and worker can be read here
    // without a lock.
    q->sync([] {});
    // Stops the test when items are missing, because the loop after it indexes seen up to 99.
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, SyncOntoTheCurrentQueueIsRefusedNotADeadlock) {
    auto a = SerialQueue::create("test.a");
    auto b = SerialQueue::create("test.b");
    bool direct = false, chained = false, innerRan = false;
    a->sync([&] {
        try { a->sync([&] { innerRan = true; }); } catch (const PlatformError&) { direct = true; }
        // a -> b -> a would block a's thread forever.
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            // This runs on b's thread while a's thread waits in its sync. The queue a has to count
            // as current along the whole chain of waits, or the sync back onto it could not be
            // recognised and refused.
            EXPECT_TRUE(a->isCurrent());
            try { a->sync([&] { innerRan = true; }); } catch (const PlatformError&) { chained = true; }
        });
    });
    EXPECT_TRUE(direct);
    EXPECT_TRUE(chained);
    EXPECT_FALSE(innerRan);

    // The same refusal for work that was started by async, where no caller is waiting in an outer
    // sync.
    Latch done;
    bool fromAsync = false;
    a->async([&] {
        try { a->sync([] {}); } catch (const PlatformError&) { fromAsync = true; }
        done.hit();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(fromAsync);
}

TEST(SerialQueue, SyncPassesTheWorksExceptionToTheCaller) {
    auto q = SerialQueue::create("test.throw");
    EXPECT_THROW(q->sync([] { throw PlatformError("boom"); }), PlatformError);
    int after = 0;
    // A throw must not end the queue's thread or leave the queue stuck, so later work still has to
    // run.
    q->sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(SerialQueue, CancelledAsyncAfterNeverRunsAndOthersRunInTimeOrder) {
    auto q = SerialQueue::create("test.after");
    std::vector<int> seen;
    Latch done;
    // Due at 20 ms, between the other two at 10 and 60 ms. If it ran after all, seen would be 1,
    // 99, 2.
    auto cancelled = q->asyncAfter(0.02, [&] { seen.push_back(99); });
    q->asyncAfter(0.06, [&] { seen.push_back(2); done.hit(); });
    q->asyncAfter(0.01, [&] { seen.push_back(1); });
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
    ASSERT_TRUE(done.waitFor(1));
    // The last item may still be inside done.hit() when the wait returns. This lets it finish
    // before done is destroyed, which happens before q is.
    q->sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// A debounce cancels and re-arms at every notification: the cancelled timers must not live on
// until they would have been due.
TEST(SerialQueue, ACancelledItemLetsGoOfItsTimerAtOnce) {
    auto q = SerialQueue::create("test.release");
    auto token = std::make_shared<int>(0);
    // The lambda holds a copy of token, so token's use count tells whether the work still exists.
    // With a delay of an hour the timer cannot simply have come due during the test.
    auto item = q->asyncAfter(3600, [token] {});
    EXPECT_EQ(item.use_count(), 2) << "the timer holds the item";
    item->cancel();
    EXPECT_EQ(token.use_count(), 1) << "the work is dropped at once";
    // The timer is let go of on the queue's thread, then its cancelled wait completes (queued behind
    // whatever was submitted meanwhile).
    q->sync([] {});
    q->sync([] {});
    EXPECT_EQ(item.use_count(), 1);

    // The same again with the cancel made on the queue's own thread, from inside its work.
    WorkItemHandle fromQueue;
    q->sync([&] {
        fromQueue = q->asyncAfter(3600, [] {});
        fromQueue->cancel();
    });
    q->sync([] {});
    q->sync([] {});
    EXPECT_EQ(fromQueue.use_count(), 1);
}

TEST(SerialQueue, CancelFromTheQueueItselfStopsADueItem) {
    // The item is due, but work ahead of it on the queue cancels it first.
    auto q = SerialQueue::create("test.cancel-due");
    bool ran = false;
    WorkItemHandle item;
    q->sync([&] {
        item = q->asyncAfter(0, [&] { ran = true; });
        item->cancel();
    });
    Latch done;
    // Due 30 ms after the cancelled item would have been, so once this has run, ran has its final
    // value.
    q->asyncAfter(0.03, [&] { done.hit(); });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, DestroyingTheQueueRunsQueuedWorkAndDropsTimers) {
    std::atomic<int> ran{0};
    std::atomic<bool> timerRan{false};
    {
        auto q = SerialQueue::create("test.destroy");
        for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
        q->asyncAfter(30, [&] { timerRan = true; });
    }
    // The count is read right after the scope ends, so releasing the queue has to wait for the ten
    // items but not for the 30 second timer.
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(timerRan.load());
}

TEST(SerialQueue, AQueueReleasedByItsOwnWorkShutsDownCleanly) {
    auto q = SerialQueue::create("test.self-release");
    Latch done;
    // After q.reset() the pointer inside holder is the last reference the test has to the queue.
    // The work resets it, so the queue is released on its own thread, which cannot wait for itself
    // to end.
    auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(q);
    q.reset();
    (*holder)->async([holder, &done]() mutable {
        holder->reset();
        done.hit();
    });
    // Gives up the test's share only: the lambda's copy keeps the holder alive until the work has
    // run.
    holder.reset();
    ASSERT_TRUE(done.waitFor(1));
}

TEST(ManualQueue, NothingRunsUntilAskedThenInOrder) {
    auto q = ManualQueue::create();
    std::vector<int> seen;
    // The item added during the run goes behind the one already waiting, and the same runPending
    // still runs it, hence 3 items in the order 1, 2, 3.
    q->async([&] { seen.push_back(1); q->async([&] { seen.push_back(3); }); });
    q->async([&] { seen.push_back(2); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(q->pendingCount(), 2u);
    EXPECT_EQ(q->runPending(), 3u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(ManualQueue, TimersFireByVirtualTimeInDueOrder) {
    auto q = ManualQueue::create("m", 100.0);
    std::vector<std::pair<int, double>> seen;
    // The id is copied into the inner lambda because the parameter is gone once record returns;
    // seen and q outlive the calls.
    auto record = [&](int id) { return [&, id] { seen.emplace_back(id, q->now()); }; };
    q->asyncAfter(0.3, record(3));
    q->asyncAfter(0.1, record(1));
    auto cancelled = q->asyncAfter(0.2, record(2));
    // Runs at 100.15, cancels the item due at 100.2 and adds one due at 100.25. That one must
    // still run in the same advance, ahead of the one due at 100.3.
    q->asyncAfter(0.15, [&] { cancelled->cancel(); q->asyncAfter(0.1, record(4)); });

    EXPECT_EQ(q->runPending(), 0u);
    EXPECT_EQ(q->advance(0.09), 0u);
    q->advance(0.21);
    EXPECT_DOUBLE_EQ(q->now(), 100.3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_DOUBLE_EQ(seen[0].second, 100.1);
    EXPECT_EQ(seen[1].first, 4);
    EXPECT_DOUBLE_EQ(seen[1].second, 100.25);
    EXPECT_EQ(seen[2].first, 3);
    EXPECT_EQ(q->pendingCount(), 0u);
}

TEST(ManualQueue, DebounceByCancelAndRescheduleRunsOnce) {
    auto q = ManualQueue::create();
    int runs = 0;
    WorkItemHandle pending;
    // The last pass arms the item at 0.10 for 0.25, counted from the start. Advancing by 0.149
    // stops 1 ms short of it.
    for (int i = 0; i < 10; ++i) {
        q->advance(0.01);
        if (pending) pending->cancel();
        pending = q->asyncAfter(0.15, [&] { ++runs; });
    }
    q->advance(0.149);
    EXPECT_EQ(runs, 0);
    q->advance(0.001);
    EXPECT_EQ(runs, 1);
}

TEST(ManualQueue, SyncRunsInlineButNotReentrantly) {
    auto q = ManualQueue::create();
    bool inner = false, refused = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        try { q->sync([&] { inner = true; }); } catch (const PlatformError&) { refused = true; }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(inner);
    EXPECT_FALSE(q->isCurrent());
}

TEST(MainLoop, ParksUntilToldToExit) {
    auto q = SerialQueue::create("test.main");
    q->asyncAfter(0.01, [] { exitMainLoop(7); });
    EXPECT_EQ(dispatchMain(), 7);
}

// Each case sends the signal its own way: to the process (the blocked, signalfd path) or to a
// thread that left it unblocked (the forwarding path). Neither may take the default action.
struct SignalCase {
    const char* name;
    int signal;
    bool blockFirst;
};

class SignalDelivery : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDelivery, ReachesItsSourceOnTheQueueAndDoesNotKill) {
    const auto& c = GetParam();
    // Done before the queue is created, because a new thread inherits its creator's signal mask.
    if (c.blockFirst) blockSignalsProcessWide({c.signal});
    auto q = SerialQueue::create("test.signals");
    Latch hits;
    std::atomic<bool> onQueue{false};
    auto source = SignalSource::create(c.signal, q, [&] {
        onQueue = q->isCurrent();
        hits.hit();
    });
    if (!c.blockFirst) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, c.signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ASSERT_EQ(pthread_kill(pthread_self(), c.signal), 0);
    } else {
        ASSERT_EQ(::kill(::getpid(), c.signal), 0);
    }
    ASSERT_TRUE(hits.waitFor(1));
    EXPECT_TRUE(onQueue.load());

    // A second delivery after the first has been handled reaches it again.
    q->sync([] {});
    // Sent only after the first was handled, since a standard signal that is already pending is
    // not queued a second time.
    ASSERT_EQ(::kill(::getpid(), c.signal), 0);
    ASSERT_TRUE(hits.waitFor(2));

    // After cancel the handler never starts again, and the signal still does not kill.
    source->cancel();
    ASSERT_EQ(::kill(::getpid(), c.signal), 0);
    Latch flushed;
    // An absent call cannot be waited for, so a wrong one gets 50 ms to show up on the queue.
    q->asyncAfter(0.05, [&] { flushed.hit(); });
    ASSERT_TRUE(flushed.waitFor(1));
    EXPECT_EQ(hits.count, 2);
}

// Each case has a signal of its own: SIGUSR2 stays unblocked in this thread after its case, and
// that must not decide another case's path.
INSTANTIATE_TEST_SUITE_P(Paths, SignalDelivery,
                         ::testing::Values(SignalCase{"BlockedProcessWide", SIGUSR1, true},
                                           SignalCase{"UnblockedThread", SIGUSR2, false},
                                           SignalCase{"Terminate", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
