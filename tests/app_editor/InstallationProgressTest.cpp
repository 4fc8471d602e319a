// The editor's timed wait for macOS over a fake clock, and the phase rules of the page.

#include "app/editor/InstallationProgress.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarnvik;

namespace {

using Phase = VPNCreationPhase;

// A sleeper that wakes when the test moves the clock past its end.
class FakeSleeper final : public InstallationSleeper {
public:
    explicit FakeSleeper(double& now) : now_(now) {}
    void sleep(double seconds, std::function<void()> woke) override {
        end_ = now_ + seconds;
        woke_ = std::move(woke);
    }
    void cancel() override { woke_ = nullptr; }
    // Moves the clock to the end of the pending sleep and wakes it; false when none is pending.
    bool wake() {
        if (!woke_) return false;
        now_ = std::max(now_, end_);
        auto woke = std::move(woke_);
        woke_ = nullptr;
        woke();
        return true;
    }

private:
    double& now_;
    double end_ = 0;
    std::function<void()> woke_;
};

struct Page {
    double now = 1000;
    Phase phase = Phase::waitingForMacOS;
    std::vector<double> refreshes; // the clock at each refresh
    int expired = 0;
    FakeSleeper* sleeper = nullptr;
    std::unique_ptr<InstallationWait> wait;

    Page() {
        auto fake = std::make_unique<FakeSleeper>(now);
        sleeper = fake.get();
        wait = std::make_unique<InstallationWait>(
            InstallationWait::Actions{[this] { return phase; },
                                      [this](std::function<void()> done) {
                                          refreshes.push_back(now);
                                          done();
                                      },
                                      [this] { ++expired; }},
            std::move(fake), [this] { return now; });
    }
};

TEST(InstallationWait, FirstRefreshTwoSecondsAfterTheWaitBegins) {
    Page page;
    page.wait->restart(Phase::waitingForMacOS);
    EXPECT_TRUE(page.refreshes.empty()) << "not at once";
    ASSERT_TRUE(page.sleeper->wake());
    ASSERT_TRUE(page.sleeper->wake());
    EXPECT_EQ(page.refreshes, (std::vector<double>{1002, 1004}));
}

TEST(InstallationWait, APhaseChangeDuringTheSleepRefreshesNothing) {
    Page page;
    page.wait->restart(Phase::waitingForMacOS);
    page.phase = Phase::registering;
    // The sleep ends before the page has restarted the wait for the new phase.
    ASSERT_TRUE(page.sleeper->wake());
    page.wait->restart(page.phase);
    EXPECT_FALSE(page.sleeper->wake());
    EXPECT_TRUE(page.refreshes.empty());
    EXPECT_EQ(page.expired, 0);
}

TEST(InstallationWait, ExpiresOnceAfterThreeHundredSecondsThenStopsPolling) {
    Page page;
    page.wait->restart(Phase::waitingForMacOS);
    while (page.sleeper->wake()) {}
    EXPECT_EQ(page.expired, 1);
    EXPECT_EQ(page.refreshes.size(), 150u);
    EXPECT_EQ(page.refreshes.back(), 1300);
    EXPECT_FALSE(page.sleeper->wake());

    // A page shown anew starts a fresh run with a new deadline.
    page.wait->restart(Phase::waitingForMacOS);
    ASSERT_TRUE(page.sleeper->wake());
    EXPECT_EQ(page.refreshes.back(), 1302);
}

TEST(InstallationWait, TheTimeAsleepCountsAndOtherPhasesDoNotWait) {
    Page page;
    page.wait->restart(Phase::waitingForMacOS);
    page.now += 400; // the machine slept through the deadline
    ASSERT_TRUE(page.sleeper->wake());
    EXPECT_EQ(page.refreshes.size(), 1u);
    EXPECT_EQ(page.expired, 1) << "time asleep counts";
    EXPECT_FALSE(page.sleeper->wake());
    for (Phase phase : {Phase::editing, Phase::registering, Phase::needsRouting, Phase::complete}) {
        page.wait->restart(phase);
        EXPECT_FALSE(page.sleeper->wake());
    }
}

TEST(InstallationProgress, ActivatesOnlyWhenDoneAndNamesNewAndUpdatedVPNs) {
    const std::vector<std::pair<Phase, bool>> activation{{Phase::editing, false},
                                                         {Phase::waitingForMacOS, false},
                                                         {Phase::registering, false},
                                                         {Phase::needsRouting, true},
                                                         {Phase::complete, true}};
    for (const auto& [phase, activates] : activation) EXPECT_EQ(activatesApplication(phase), activates);

    EXPECT_EQ(InstallationText::result(true), "VPN updated in macOS");
    EXPECT_EQ(InstallationText::result(false), "VPN created in macOS");
    EXPECT_EQ(InstallationText::registering(true), "VPN updated. Saving split-routing defaults…");
    EXPECT_EQ(InstallationText::registering(false), "VPN created. Saving split-routing defaults…");
    EXPECT_NE(InstallationText::instruction(true).find("Approve the updated profile"), std::string::npos);
    EXPECT_NE(InstallationText::instruction(false).find("select the downloaded VPN profile"), std::string::npos);
}

} // namespace
