#include "app/support/Uptime.h"
#include "support/FakeUptime.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace tarnvik {
namespace {

// The uptime clock keeps counting while the machine sleeps; the monotonic clock behind a QTimer
// does not. A fake uptime clock that jumps plays the sleep.
using testing::FakeUptime;

TEST(DeadlineTimerTest, FiresSoonAfterASleepThatPassedTheDeadline) {
    FakeUptime uptime;
    DeadlineTimer timer;
    int fired = 0;
    timer.start(600, [&] { ++fired; }, uptime.clock(), 0.02);
    QTest::qWait(100);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.isActive());

    *uptime.now += 600;
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, 2000));
    EXPECT_FALSE(timer.isActive());
    QTest::qWait(60);
    EXPECT_EQ(fired, 1);
}

TEST(DeadlineTimerTest, StoppedOrDestroyedTimersDoNotFire) {
    FakeUptime uptime;
    int fired = 0;
    DeadlineTimer stopped;
    stopped.start(1, [&] { ++fired; }, uptime.clock(), 0.01);
    auto destroyed = std::make_unique<DeadlineTimer>();
    destroyed->start(1, [&] { ++fired; }, uptime.clock(), 0.01);
    stopped.stop();
    destroyed.reset();
    *uptime.now += 5;
    QTest::qWait(80);
    EXPECT_EQ(fired, 0);
}

} // namespace
} // namespace tarnvik
