/*
 * Checks how changes in the dynamic store become calls of an observer's callback, and how facts
 * about the connection and the helper are reduced to one split-routing state. The observer tests
 * write keys through a second session on the same store and count the calls. With a ManualQueue,
 * queued notifications wait for runPending, so a test can put a release between the write and the
 * delivery; one test uses the Qt main queue and its event loop instead. The state tests are tables
 * of inputs and expected results.
 */
#include "app/model/Models.h"

#include "platform/DynamicStoreFaults.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

#include <memory>
#include <string>
#include <vector>

namespace tarnvik {
namespace {

using platform::DynamicStore;
using platform::DynamicStoreSession;
using platform::ManualQueue;

constexpr const char* kService = "2B9F1A40-7C3E-4D5A-9E61-0F1C2D3E4A5B";

// The entry brings its own slash: "State" and "/DNS" give "State:/Network/Service/", the service
// id, then "/DNS".
std::string serviceKey(const std::string& prefix, const std::string& entry) {
    return prefix + ":/Network/Service/" + kService + entry;
}

// The memory store, remembering the name and callback of every session it opens, so a test can
// hand a session a notification of several keys at once.
class RecordingStore final : public DynamicStore {
public:
    std::shared_ptr<DynamicStoreSession> open(const std::string& name, DynamicStoreSession::Callback callback) override {
        names.push_back(name);
        // Stores a copy before the original is moved into the inner store; after the move there
        // would be nothing dependable left to record.
        callbacks.push_back(callback);
        return inner->open(name, std::move(callback));
    }
    std::string lastErrorDescription() const override { return inner->lastErrorDescription(); }

    std::shared_ptr<DynamicStore> inner = platform::makeMemoryDynamicStore();
    std::vector<std::string> names;
    std::vector<DynamicStoreSession::Callback> callbacks;
};

struct ObserverFixture : ::testing::Test {
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<ManualQueue> main = ManualQueue::create("main");
    // Opened on the inner store, so the writer does not show up in names or callbacks, and entry 0
    // there belongs to the observer.
    std::shared_ptr<DynamicStoreSession> writer = store->inner->open("writer");
    int calls = 0;

    std::unique_ptr<NetworkObserver> observe() {
        // The callback holds the fixture's address. The tests keep the observer in a local
        // variable, so it is gone before the fixture.
        return std::make_unique<NetworkObserver>([this] { ++calls; }, store, main);
    }
    // Writes a key and runs what the main queue got; returns the calls it caused.
    int callsFor(const std::string& key) {
        // Counts the difference, so earlier calls do not matter: with 3 calls before and 4 after,
        // the result is 1.
        int before = calls;
        writer->setValue(key, PlistValue(PlistDict{}));
        main->runPending();
        return calls - before;
    }
};

TEST_F(ObserverFixture, ServiceStateAndPayloadRootChangesCallOnceEachOthersNever) {
    auto observer = observe();
    ASSERT_TRUE(observer->observing());
    // Comparing the whole list also checks that the observer opened just one session.
    EXPECT_EQ(store->names, std::vector<std::string>{"Tarnvik UI status"});

    struct Case {
        std::string key;
        int calls;
    } cases[] = {
        {serviceKey("State", "/DNS"), 1},
        {serviceKey("State", "/IPv4"), 1},
        {serviceKey("State", "/IPSec"), 1},
        {serviceKey("Setup", "/com.apple.payload/PayloadRoot"), 1},
        {"State:/Network/Global/IPv4", 0},
        {serviceKey("Setup", "/Interface"), 0},
        {serviceKey("State", "/DNS/Extra"), 0},
    };
    // The cases share one observer. "/DNS/Extra" expects 0 although "/DNS" expects 1, so a key
    // that merely begins like a watched one must not count.
    for (const Case& c : cases) EXPECT_EQ(callsFor(c.key), c.calls) << c.key;
}

TEST_F(ObserverFixture, ANotificationOfSeveralKeysCallsOnce) {
    auto observer = observe();
    ASSERT_EQ(store->callbacks.size(), 1u);
    // Calls the session's callback directly with three keys, so nothing has to be run on the queue
    // before the count is checked.
    store->callbacks[0]({serviceKey("State", "/IPv4"), serviceKey("State", "/DNS"), serviceKey("State", "/IPSec")});
    EXPECT_EQ(calls, 1);
}

TEST_F(ObserverFixture, NothingArrivesAfterRelease) {
    auto observer = observe();
    writer->setValue(serviceKey("State", "/DNS"), PlistValue(PlistDict{}));
    // The notification is queued on the main queue when the owner drops the observer.
    observer.reset();
    // Runs what was queued before the release. The callback must stay silent although its
    // notification was already on the way.
    main->runPending();
    EXPECT_EQ(calls, 0);
}

TEST(NetworkObserverTest, OnTheQtMainQueueChangesArriveOnTheMainThread) {
    auto store = platform::makeMemoryDynamicStore();
    std::vector<QThread*> threads;
    // No queue is passed, so the default one is used. The callback records its thread instead of
    // counting, which shows both where and how often it ran.
    NetworkObserver observer([&] { threads.push_back(QThread::currentThread()); }, store);
    std::thread writer([&] { store->open("writer")->setValue(serviceKey("State", "/IPSec"), PlistValue(PlistDict{})); });
    // The write has finished before the wait begins, and threads is not read while the writer
    // still runs.
    writer.join();
    // Processes Qt events while it waits, up to 5000 ms. Without a running event loop, nothing
    // queued for the main thread would be delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !threads.empty(); }, 5000));
    EXPECT_EQ(threads, std::vector<QThread*>{qApp->thread()});
}

TEST(NetworkObserverTest, ARefusedSessionLeavesAnInertObserver) {
    auto faulty = std::make_shared<platform::FaultInjectingDynamicStore>(platform::makeMemoryDynamicStore());
    // Set before the observer is built, because it opens its session during construction.
    faulty->fail(platform::DynamicStoreOp::Open);
    auto main = ManualQueue::create("main");
    int calls = 0;
    auto observer = std::make_unique<NetworkObserver>([&] { ++calls; }, faulty, main);
    EXPECT_FALSE(observer->observing());

    // Lets the writer's open succeed. The write that follows then shows that the observer does not
    // pick up changes later, once the store works again.
    faulty->clear();
    faulty->open("writer")->setValue(serviceKey("State", "/DNS"), PlistValue(PlistDict{}));
    main->runPending();
    EXPECT_EQ(calls, 0);
    // An observer that never got a session must be destructible too.
    observer.reset();
}

TEST(SplitRoutingStateTest, EvaluateTakesTheFirstRuleThatApplies) {
    using S = SplitRoutingState;
    const auto local = SplitNetworkConflict::localNetwork;
    const auto other = SplitNetworkConflict::anotherVPN;
    // The "beats" rows satisfy several rules at once, so their order alone decides. In "conflict
    // beats applied", applied by itself would give active, but the conflict is looked at first and
    // gives paused(local). The order is: not connected, conflict, applied, outdated, unanswered,
    // stopped, requested, and off when nothing else applies.
    struct Row {
        const char* name;
        bool connected, applied, requested;
        std::optional<SplitNetworkConflict> conflict;
        bool needsUpdate, available, running;
        S expected;
    } rows[] = {
        {"not connected beats everything", false, true, true, local, true, false, false, S::off()},
        {"conflict", true, false, true, other, false, true, true, S::paused(other)},
        {"conflict beats applied", true, true, true, local, false, true, true, S::paused(local)},
        {"applied", true, true, true, std::nullopt, false, true, true, S::active()},
        {"applied beats an outdated helper", true, true, false, std::nullopt, true, false, false, S::active()},
        {"outdated beats stopped", true, false, true, std::nullopt, true, true, false, S::updateRequired()},
        {"outdated beats unanswered", true, false, true, std::nullopt, true, false, true, S::updateRequired()},
        {"unanswered beats stopped", true, false, true, std::nullopt, false, false, false, S::unavailable()},
        {"stopped", true, false, true, std::nullopt, false, true, false, S::helperStopped()},
        {"stopped even when not requested", true, false, false, std::nullopt, false, true, false, S::helperStopped()},
        {"requested", true, false, true, std::nullopt, false, true, true, S::pending()},
        {"not requested", true, false, false, std::nullopt, false, true, true, S::off()},
    };
    for (const Row& r : rows) {
        S got = S::evaluate(r.connected, r.applied, r.requested, r.conflict, r.needsUpdate, r.available, r.running);
        EXPECT_EQ(got, r.expected) << r.name << ": got " << got.caption();
    }
}

TEST(SplitRoutingStateTest, CaptionsExplanationsAndEquality) {
    using S = SplitRoutingState;
    const S paused1 = S::paused(SplitNetworkConflict::localNetwork);
    const S paused2 = S::paused(SplitNetworkConflict::anotherVPN);
    // The conflict is part of equality. The captions below are the same for both, so only the
    // explanation tells a reader which conflict it is.
    EXPECT_NE(paused1, paused2);
    EXPECT_EQ(paused1, S::paused(SplitNetworkConflict::localNetwork));
    EXPECT_EQ(paused1.caption(), "Paused (network conflict)");
    EXPECT_EQ(paused2.caption(), "Paused (network conflict)");
    EXPECT_EQ(explanation(SplitNetworkConflict::localNetwork),
              "The local network overlaps the VPN target network. The saved split-tunneling default remains unchanged.");
    EXPECT_EQ(explanation(SplitNetworkConflict::anotherVPN),
              "Another connected VPN overlaps this VPN's target network. The saved split-tunneling default remains "
              "unchanged.");

    struct Row {
        S state;
        const char* caption;
    } rows[] = {
        {S::active(), "Active"},
        {S::off(), "Off"},
        {S::pending(), "Waiting for split tunneling…"},
        {S::unavailable(), "Unavailable"},
        {S::helperStopped(), "Helper is not running"},
        {S::updateRequired(), "Helper update required"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.state.caption(), r.caption);
        // Must be true for the Active row and false for the others, so no waiting or failed state
        // passes as active.
        EXPECT_EQ(r.state.isActive(), r.state == S::active()) << r.caption;
    }
    // Paused needs a conflict and is not in the table, so it is checked here.
    EXPECT_FALSE(paused1.isActive());
}

} // namespace
} // namespace tarnvik
