/*
 * Checks the mapping from system status numbers to phases, the elapsed-time text, and the layer
 * that reads and controls services through native sessions. The first two are plain functions run
 * over tables. The layer runs against a fake session library whose script sets the status answer,
 * holds answers back or refuses creation, and whose call log shows when sessions are made, reused
 * and released. Answers and events arrive on dispatch queues, so tests wait for them and lock what
 * the callbacks touch.
 */
#include "app/model/VPNConnection.h"

#include "FakeSession.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

namespace tarnvik {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(VPNConnectionStateTest, StatusNumbersMapToPhasesAndOnlyCountingConnectTimes) {
    // A time is kept just for status 3, and then only if it is finite and above zero: 50 is
    // dropped with status 4, -4 with status 3. Status 4 maps to connecting like 2, and the numbers
    // outside 1 to 5 tried here map to unavailable.
    struct Case {
        std::int64_t status;
        std::optional<double> time;
        VPNPhase phase;
        std::optional<double> kept;
    };
    const Case cases[] = {
        {1, 50, VPNPhase::disconnected, std::nullopt},   {2, 50, VPNPhase::connecting, std::nullopt},
        {3, 250.5, VPNPhase::connected, 250.5},          {3, std::nullopt, VPNPhase::connected, std::nullopt},
        {3, 0, VPNPhase::connected, std::nullopt},       {3, -4, VPNPhase::connected, std::nullopt},
        {3, inf, VPNPhase::connected, std::nullopt},     {3, nan, VPNPhase::connected, std::nullopt},
        {4, 50, VPNPhase::connecting, std::nullopt},     {5, 50, VPNPhase::disconnecting, std::nullopt},
        {0, 50, VPNPhase::unavailable, std::nullopt},    {-1, std::nullopt, VPNPhase::unavailable, std::nullopt},
        {7, 50, VPNPhase::unavailable, std::nullopt},
    };
    for (const Case& c : cases) {
        VPNConnectionState state = VPNConnectionState::native(c.status, c.time);
        // Comparing whole states works even for the NaN row, since its time has been dropped; a
        // NaN that was kept would not equal itself. The -99 merely stands for a missing time in
        // the failure text.
        EXPECT_EQ(state, (VPNConnectionState{c.phase, c.kept})) << "status " << c.status << " time " << c.time.value_or(-99);
    }
}

TEST(VPNConnectionStateTest, OnAndChangingPhases) {
    // Connecting belongs to both sets, so being on and being in change do not exclude each other.
    const std::set<VPNPhase> on = {VPNPhase::connecting, VPNPhase::connected};
    const std::set<VPNPhase> changing = {VPNPhase::connecting, VPNPhase::disconnecting};
    for (VPNPhase phase : {VPNPhase::unavailable, VPNPhase::disconnected, VPNPhase::connecting, VPNPhase::connected,
                           VPNPhase::disconnecting}) {
        EXPECT_EQ(isOn(phase), on.count(phase) == 1) << static_cast<int>(phase);
        EXPECT_EQ(isChanging(phase), changing.count(phase) == 1) << static_cast<int>(phase);
    }
}

TEST(VPNElapsedTimeTest, Texts) {
    struct Case {
        std::optional<double> since;
        double uptime;
        std::optional<std::string> text;
    };
    // 3825 - 100 = 3725 seconds, which is 1 h, 2 min and 5 s. Fractions are cut off, so 0.99 s
    // gives zero, and hours grow past two digits without wrapping into days. A start that is
    // missing, not finite or not above zero gives no text, nor does an uptime before the start.
    const Case cases[] = {
        {100, 3825, "01:02:05"},
        {100, 100.99, "00:00:00"},
        {100, 100 + 100 * 3600, "100:00:00"},
        {1, 1 + 1234567.0 * 3600 + 59, "1234567:00:59"},
        {std::nullopt, 3825, std::nullopt},
        {0, 3825, std::nullopt},
        {-5, 3825, std::nullopt},
        {nan, 3825, std::nullopt},
        {inf, inf, std::nullopt},
        {100, nan, std::nullopt},
        {100, inf, std::nullopt},
        {100, 99, std::nullopt},
        // 2^63 seconds and more have no 64-bit count.
        {1, 1 + 9223372036854775808.0, std::nullopt},
        {1, 1e300, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VPNElapsedTime::text(c.since, c.uptime), c.text) << c.since.value_or(-99) << " " << c.uptime;
}

// Written in capitals because the fake library logs IDs that way and the log is searched by text.
const std::string serviceA = "0F2B6A4E-7C1D-4E55-9A10-3B8C2D4E5F60";
const std::string serviceB = "1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D";
const std::string serviceC = "2B3C4D5E-6F7A-4B2C-9D3E-4F5A6B7C8D9E";

class SystemVPNConnectionsTest : public ::testing::Test {
protected:
    // The result borrows the fixture's loader and calls back into its members, so it must stay a
    // local of the test body and be gone before the fixture is.
    SystemVPNConnections connections() {
        SystemVPNConnections::Environment environment;
        environment.loader = &loader;
        // Kept short because a test with a held answer has to sit through the whole timeout.
        environment.statusTimeout = 0.05;
        environment.extendedStatus = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            asked.push_back(id);
            return extended;
        };
        return SystemVPNConnections(environment);
    }

    test::FakeSessionLibrary fake;
    NativeSessionLoader loader{FAKE_SESSION_LIBRARY};
    std::mutex mutex;
    std::optional<PlistValue> extended;
    std::vector<std::string> asked;
};

TEST_F(SystemVPNConnectionsTest, ANonUUIDIsUnavailableAndCachesNothing) {
    auto system = connections();
    EXPECT_EQ(system.state("VPN"), (VPNConnectionState{VPNPhase::unavailable, std::nullopt}));
    EXPECT_EQ(test::helperErrorOf([&] { system.setConnected(true, "VPN"); }), "This VPN is unavailable in macOS.");
    EXPECT_EQ(system.observe({"VPN", ""}, [](const std::string&) {}), nullptr);
    EXPECT_TRUE(system.cachedServiceIDs().empty());
    // Invalid IDs are turned away before the native library is even loaded.
    EXPECT_EQ(loader.loads(), 0);
}

TEST_F(SystemVPNConnectionsTest, TheConnectTimeComesFromTheExtendedStatusOfAConnectedService) {
    auto system = connections();
    // Builds the nesting the layer looks into: an IPSec dictionary with ConnectTime inside.
    auto ipsec = [](PlistValue time) { return PlistValue(PlistDict{{"IPSec", PlistValue(PlistDict{{"ConnectTime", time}})}}); };
    struct Case {
        std::optional<PlistValue> extended;
        std::optional<double> time;
    };
    const Case cases[] = {
        {ipsec(PlistValue(250.5)), 250.5},
        {ipsec(PlistValue(std::int64_t{250})), 250},
        {ipsec(PlistValue(0.0)), std::nullopt},
        {ipsec(PlistValue(std::string("250"))), std::nullopt},
        {PlistValue(PlistDict{{"IPSec", PlistValue(std::string("up"))}}), std::nullopt},
        {PlistValue(PlistDict{{"Status", PlistValue(std::int64_t{3})}}), std::nullopt},
        {PlistValue(PlistArray{}), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    fake.script(3);
    // Real and integer times are both accepted, a numeric string is not. A missing or malformed
    // time costs just the time: the phase stays connected in every row.
    for (const Case& c : cases) {
        extended = c.extended;
        EXPECT_EQ(system.state(serviceA), (VPNConnectionState{VPNPhase::connected, c.time}));
    }
    // Only a connected service is asked for its start time.
    asked.clear();
    fake.script(2);
    extended = ipsec(PlistValue(250.5));
    EXPECT_EQ(system.state(serviceA), (VPNConnectionState{VPNPhase::connecting, std::nullopt}));
    EXPECT_TRUE(asked.empty());
    // One system session serves every read.
    EXPECT_EQ(fake.calls("create").size(), 1u);
}

TEST_F(SystemVPNConnectionsTest, AStatusThatNeverArrivesIsUnavailableAndTheNextReadAsksAgain) {
    auto system = connections();
    fake.script(3, true);
    // The fake's reset leaves the count of delivered answers alone, so it can carry over from
    // earlier tests and is compared with a starting value.
    const int before = fake.answered();
    EXPECT_EQ(system.state(serviceA).phase, VPNPhase::unavailable);
    EXPECT_EQ(fake.answerHeld(3), 1);
    // The late answer must have been delivered before the script changes. It reports 3 to a reader
    // that has already given up, and the next read has to show 1, disconnected, and not that stale
    // value.
    ASSERT_TRUE(test::eventually([&] { return fake.answered() == before + 1; }));
    fake.script(1);
    EXPECT_EQ(system.state(serviceA).phase, VPNPhase::disconnected);
}

TEST_F(SystemVPNConnectionsTest, StartAndStopRequestsAndARefusedCreationThatIsTriedAgain) {
    auto system = connections();
    fake.script(1, false, true);
    EXPECT_EQ(test::helperErrorOf([&] { system.setConnected(true, serviceA); }), "This VPN is unavailable in macOS.");
    // A refused creation leaves no cache entry, which is why the next request tries again.
    EXPECT_TRUE(system.cachedServiceIDs().empty());
    fake.script(1);
    system.setConnected(true, serviceA);
    system.setConnected(false, serviceA);
    // One refused and one successful creation; the fake logs the call before it refuses. Start and
    // stop then share the second session.
    EXPECT_EQ(fake.calls("create").size(), 2u);
    EXPECT_EQ(fake.calls("st"), (std::vector<std::string>{"start " + serviceA, "stop " + serviceA}));
    EXPECT_EQ(system.cachedServiceIDs(), std::vector<std::string>{serviceA});
}

// The IDs are kept as the caller spelt them; the old session is gone before any new one is made.
TEST_F(SystemVPNConnectionsTest, ObservePrunesTheCacheToTheListedServicesBeforeItCreatesSessions) {
    auto system = connections();
    const std::string lowerB = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
    system.state(serviceA);
    system.state(lowerB);
    // Declared before the observation, whose callback refers to both, so they outlive it.
    std::mutex changedMutex;
    std::vector<std::string> changed;
    auto observation = system.observe({lowerB, "VPN", serviceC}, [&](const std::string& id) {
        std::lock_guard lock(changedMutex);
        changed.push_back(id);
    });
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(system.cachedServiceIDs(), (std::vector<std::string>{lowerB, serviceC}));
    std::vector<std::string> calls = fake.calls();
    auto released = std::find(calls.begin(), calls.end(), "release " + serviceA);
    auto created = std::find(calls.begin(), calls.end(), "create " + serviceC + " 1");
    // Both entries must exist before their order means anything, as a missing one would compare as
    // the end of the log.
    ASSERT_NE(released, calls.end());
    ASSERT_NE(created, calls.end());
    EXPECT_LT(released, created);
    // The lowercase ID names the same service, and its session from the earlier read is reused for
    // the watch, so there is one creation in all.
    EXPECT_EQ(fake.calls("create " + serviceB).size(), 1u);

    ASSERT_EQ(fake.emit(), 2);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(changedMutex);
        return changed.size() == 2;
    }));
    // The fake walks its sessions in address order, so the two reports may arrive either way
    // round.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{lowerB, serviceC}));

    // Removing a handler in the fake waits for its queued and running calls, so no callback can
    // reach the locals afterwards.
    observation.reset();
    EXPECT_EQ(fake.calls("handler- " + serviceB).size(), 1u);
    EXPECT_EQ(fake.calls("handler- " + serviceC).size(), 1u);
    EXPECT_EQ(fake.emit(), 0);

    // A pruned service gets a fresh session when it is read again.
    system.state(serviceA);
    EXPECT_EQ(fake.calls("create " + serviceA).size(), 2u);
}

TEST_F(SystemVPNConnectionsTest, ObserveWithNothingToWatchGivesNothingAndStoresNothing) {
    auto system = connections();
    system.state(serviceA);
    // Even an empty list prunes the cache: the session made by the read above is dropped.
    EXPECT_EQ(system.observe({}, [](const std::string&) {}), nullptr);
    EXPECT_TRUE(system.cachedServiceIDs().empty());
    fake.script(1, false, true);
    // The ID is valid, but its session is refused, so there is nothing left to watch and the
    // result is the same as for an empty list.
    EXPECT_EQ(system.observe({serviceB}, [](const std::string&) {}), nullptr);
    EXPECT_TRUE(system.cachedServiceIDs().empty());
}

} // namespace
} // namespace tarnvik
