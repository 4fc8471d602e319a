/*
 * Drives a VPNConnectionController against a scripted connection layer, a hand-run executor and a
 * movable uptime clock, so that a request can be stopped and checked between its steps. A test
 * lists some phases, asks for a connection, lets settle() run the queued work, then reports phase
 * changes, which go through the layer's stored callback back into the controller. The fixture logs
 * the published stages and, separately, the starts and stops with the stage they arrived in.
 * Controller work is queued, so expectations follow a settle() unless a test checks an immediate
 * effect. The last test swaps in an executor that lets overlapping refreshes finish in either
 * order.
 */
#include "app/model/VPNConnectionController.h"

#include "platform/AppBundle.h"
#include "support/FakeUptime.h"
#include "routing/HelperError.h"

#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {
namespace {

// The first two characters differ, so the logs can shorten an ID to 1A, 2B or 3C. As strings A < B
// < C, which the stop-order and sorted-list checks rely on.
const std::string A = "1A000000-0000-4000-8000-000000000001";
const std::string B = "2B000000-0000-4000-8000-000000000002";
const std::string C = "3C000000-0000-4000-8000-000000000003";

// Compared word for word with what the controller reports, so a change in the staged bundle's
// English table needs the same change here.
const std::string kNoLongerAvailable = "This VPN is no longer available.";
const std::string kUnavailable = "This VPN is unavailable in macOS.";
const std::string kPreviousNotDisconnected = "Could not confirm that the previous VPN disconnected.";
const std::string kNotEstablished = "The VPN connection could not be established.";
const std::string kDeadline = "The VPN did not complete the request. Check its status in System Settings.";

using P = VPNPhase;

// The connection layer as a script: the system's phase of every service, the requests it got, and
// a way to report a change as the sessions' event queues would.
class ScriptedConnections final : public VPNConnectionManaging {
public:
    // A service missing from `phases` reads as unavailable, and no connect time is ever given. The
    // read is counted, so a test can tell whether a change caused a re-read at all.
    VPNConnectionState state(const std::string& serviceID) override {
        ++reads;
        auto it = phases.find(serviceID);
        return {it == phases.end() ? P::unavailable : it->second, std::nullopt};
    }
    // The request is logged before a refusal is thrown, so `requests` also holds refused ones.
    // `onRequest` is not reached then, and the phase stays as it was.
    void setConnected(bool connected, const std::string& serviceID) override {
        requests.push_back((connected ? "start " : "stop ") + serviceID.substr(0, 2));
        if (refuse) throw HelperError(kUnavailable);
        if (onRequest) onRequest(connected, serviceID);
    }
    // Keeps the callback of the latest call alone; an earlier watch is replaced, not added to.
    std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>& serviceIDs,
                                                      VPNConnectionObservation::Changed callback) override {
        observed.push_back(serviceIDs);
        changed = std::move(callback);
        // No session objects here: changes come through `report`.
        return nullptr;
    }

    // The system moves a service to a phase and tells the observer.
    void report(const std::string& serviceID, P phase) {
        // The phase is stored before the callback runs, because the controller answers a change by
        // reading the layer again and would otherwise find the old phase.
        phases[serviceID] = phase;
        if (changed) changed(serviceID);
    }

    std::map<std::string, P> phases;
    std::vector<std::string> requests;
    std::function<void(bool, const std::string&)> onRequest;
    bool refuse = false;
    int reads = 0;
    std::vector<std::vector<std::string>> observed;
    VPNConnectionObservation::Changed changed;
};

// The uptime clock, moved by the test (a jump plays a sleep of the machine).
using testing::FakeUptime;

// The staged application bundle made the main one, so messages come through its English table as
// the user reads them.
struct StagedBundle {
    StagedBundle() { platform::AppBundle::setMainForTesting(std::string(TARNVIK_BIN_DIR) + "/Tarnvik.app"); }
    // Clears the override again so that it does not leak into tests that run later in the same
    // process.
    ~StagedBundle() { platform::AppBundle::setMainForTesting(std::nullopt); }
};

std::string stageName(std::optional<VPNRequestStage> stage) {
    if (!stage) return "none";
    switch (*stage) {
    case VPNRequestStage::preparing: return "preparing";
    case VPNRequestStage::disconnectingOthers: return "disconnectingOthers";
    case VPNRequestStage::connecting: return "connecting";
    case VPNRequestStage::disconnecting: return "disconnecting";
    }
    // Reached just for a value outside the enumerators; with no default label, the compiler can
    // warn about a stage added later.
    return "?";
}

struct ControllerFixture : ::testing::Test {
    // Declared first, so the bundle is in place before the controller is built and is taken away
    // after the controller is destroyed.
    StagedBundle bundle;
    std::shared_ptr<ScriptedConnections> layer = std::make_shared<ScriptedConnections>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    FakeUptime uptime;
    // Has to come after the layer, executor and clock that its initializer uses. The fixture keeps
    // its own shared pointers to script and inspect them while the controller runs.
    VPNConnectionController controller{layer, VPNConnectionController::defaultTimeout, executor,
                                       RequestClock{uptime.clock(), 0.005}};
    // Every stage the controller published, and the layer's requests with the stage they came in.
    std::vector<std::string> stages;
    std::vector<std::string> timeline;
    std::optional<VPNRequestStage> lastStage;

    void SetUp() override {
        QObject::connect(&controller, &VPNConnectionController::changed, [this] {
            // The signal can fire with the stage unchanged, and such calls are skipped, so
            // `stages` holds transitions. `lastStage` starts empty, so the refresh in list() adds
            // no leading "none".
            if (controller.stage() == lastStage) return;
            lastStage = controller.stage();
            stages.push_back(stageName(lastStage));
        });
        layer->onRequest = [this](bool connected, const std::string& id) {
            // The stage is read while the request is being made, which proves that the controller
            // published it before asking the layer. The phase is then changed without a report, so
            // the controller learns of it at its next read.
            timeline.push_back((connected ? "start " : "stop ") + id.substr(0, 2) + " in " + stageName(controller.stage()));
            // The system acknowledges at once by moving the service.
            layer->phases[id] = connected ? P::connecting : P::disconnecting;
        };
    }

    // Runs what is queued. An operation that waits for a phase change is parked, not queued, so
    // this returns with the request still pending.
    void settle() { executor->runAll(); }
    // Replaces all phases, so services from an earlier call are gone. The map hands out its keys
    // in ascending order however the initializer is written; unsorted input has its own test.
    void list(const std::map<std::string, P>& phases) {
        layer->phases = phases;
        std::vector<std::string> ids;
        for (const auto& [id, phase] : phases) ids.push_back(id);
        controller.refresh(ids);
        settle();
    }
    void report(const std::string& id, P phase) {
        layer->report(id, phase);
        settle();
    }
    // Both must be clear: a request without a stage, or a stage left behind by a finished request,
    // would not count as idle.
    bool idle() const { return !controller.request() && !controller.stage(); }
    std::string message() const { return controller.error().value_or("none"); }
};

TEST_F(ControllerFixture, ConnectingBWhileAIsUpStopsAFirstThenStartsB) {
    list({{A, P::connected}, {B, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    // A now reads as disconnecting, which is not yet down, so B's start must not have gone out.
    EXPECT_EQ(timeline, std::vector<std::string>{"stop 1A in disconnectingOthers"});
    EXPECT_EQ(controller.stage(), VPNRequestStage::disconnectingOthers);

    report(A, P::disconnected);
    EXPECT_EQ(timeline, (std::vector<std::string>{"stop 1A in disconnectingOthers", "start 2B in connecting"}));
    EXPECT_EQ(controller.stage(), VPNRequestStage::connecting);

    report(B, P::connected);
    EXPECT_TRUE(idle());
    EXPECT_EQ(message(), "none");
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "disconnectingOthers", "connecting", "none"}));
}

TEST_F(ControllerFixture, TwoOtherVPNsUpAreBothStoppedInAscendingOrderBeforeAnyWait) {
    // C is just connecting, yet that counts as up and it has to be stopped like A.
    list({{C, P::connecting}, {A, P::connected}, {B, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    EXPECT_EQ(timeline, (std::vector<std::string>{"stop 1A in disconnectingOthers", "stop 3C in disconnectingOthers"}));

    // Both are waited for; one down is not enough.
    report(C, P::disconnected);
    EXPECT_EQ(timeline.size(), 2u);
    EXPECT_EQ(controller.stage(), VPNRequestStage::disconnectingOthers);
    report(A, P::disconnected);
    EXPECT_EQ(timeline.back(), "start 2B in connecting");
}

TEST_F(ControllerFixture, ATargetStillDisconnectingIsWaitedForThenStarted) {
    list({{A, P::disconnected}, {B, P::disconnecting}});
    controller.setConnected(true, B);
    settle();
    EXPECT_TRUE(layer->requests.empty());
    // The wait has the same stage as a wait for other services, although here the target itself is
    // going down. No stop is sent, since B is already on its way.
    EXPECT_EQ(controller.stage(), VPNRequestStage::disconnectingOthers);

    report(B, P::disconnected);
    EXPECT_EQ(timeline, std::vector<std::string>{"start 2B in connecting"});
    report(B, P::connected);
    EXPECT_TRUE(idle());
    EXPECT_EQ(message(), "none");
}

TEST_F(ControllerFixture, AnotherVPNComingUpWhileWaitingIsStoppedToo) {
    list({{A, P::connected}, {B, P::disconnected}, {C, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    // C comes up before A is down; A going down must not start B while C is up.
    layer->phases[C] = P::connected;
    // C's new phase was set without a report, so the controller can find it only by re-reading the
    // whole list when A's change arrives. Looking at A alone would start B with C still up.
    report(A, P::disconnected);
    EXPECT_EQ(timeline, (std::vector<std::string>{"stop 1A in disconnectingOthers", "stop 3C in disconnectingOthers"}));
    report(C, P::disconnected);
    EXPECT_EQ(timeline.back(), "start 2B in connecting");
}

TEST_F(ControllerFixture, FailuresEndTheRequestWithTheirMessage) {
    // The last case asks for a disconnect: an unavailable target is a failure in that direction
    // too and does not pass for being down already.
    struct Case {
        const char* name;
        std::map<std::string, P> phases;
        bool connect;
        std::string target;
        // What the system does once the request is under way.
        std::vector<std::pair<std::string, P>> events;
        std::string message;
    } cases[] = {
        {"seen connecting, then down", {{A, P::disconnected}, {B, P::disconnected}}, true, B,
         {{B, P::connecting}, {B, P::disconnected}}, kNotEstablished},
        {"a waited-for VPN turns unavailable", {{A, P::connected}, {B, P::disconnected}}, true, B,
         {{A, P::unavailable}}, kPreviousNotDisconnected},
        {"the target turns unavailable", {{B, P::disconnected}}, true, B, {{B, P::unavailable}}, kUnavailable},
        {"the target is unavailable from the start", {{B, P::unavailable}}, false, B, {}, kUnavailable},
    };
    // The cases share one controller, so each also shows that a failed request leaves it ready for
    // the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list(c.phases);
        controller.setConnected(c.connect, c.target);
        settle();
        // Each event settles on its own, so B is read as connecting before it is read as
        // disconnected. That drop gives kNotEstablished; a target that never leaves disconnected
        // would wait for the deadline instead.
        for (const auto& [id, phase] : c.events) report(id, phase);
        EXPECT_TRUE(idle());
        EXPECT_EQ(message(), c.message);
    }
}

TEST_F(ControllerFixture, TheLayersRefusalIsShownAndLeavesOthersAsTheyAre) {
    list({{A, P::connected}, {B, P::disconnected}});
    layer->refuse = true;
    controller.setConnected(true, B);
    settle();
    EXPECT_TRUE(idle());
    // The text of the exception thrown by the layer becomes the message unchanged.
    EXPECT_EQ(message(), kUnavailable);
    // The refused stop ends the request: it is not repeated, and B's start is never tried.
    EXPECT_EQ(layer->requests, std::vector<std::string>{"stop 1A"});
}

TEST_F(ControllerFixture, ATargetThatNeverLeavesDisconnectedEndsAtTheDeadline) {
    list({{B, P::disconnected}});
    layer->onRequest = nullptr; // the start is issued and nothing happens
    controller.setConnected(true, B);
    settle();
    EXPECT_EQ(controller.stage(), VPNRequestStage::connecting);

    *uptime.now += VPNConnectionController::defaultTimeout - 1;
    // Forty real milliseconds of event loop give a deadline that is too early the chance to fire.
    // The fake clock stands one short of the timeout, so the stage has to hold.
    QTest::qWait(40);
    EXPECT_EQ(controller.stage(), VPNRequestStage::connecting);

    // The machine slept past the deadline: the uptime clock counts it.
    *uptime.now += 1;
    // Reaching the timeout exactly is enough: (timeout - 1) + 1. No settle() is called here, so
    // the deadline must end the request without help from the manual executor, while the operation
    // is still parked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 2000));
    EXPECT_EQ(message(), kDeadline);

    // What the parked operation does afterwards is dropped.
    settle();
    EXPECT_EQ(message(), kDeadline);
    report(B, P::connected);
    // A target that comes up late must not revive the request, so the log still holds the single
    // start. The message is left out here because reaching the goal clears a failure.
    EXPECT_EQ(layer->requests, std::vector<std::string>{"start 2B"});
}

TEST_F(ControllerFixture, TheDeadlineAfterAFinishedRequestChangesNothing) {
    list({{B, P::connected}});
    controller.setConnected(true, B);
    settle();
    ASSERT_TRUE(idle());
    *uptime.now += 2 * VPNConnectionController::defaultTimeout;
    // Lets a timer left over from the finished request fire, if there is one; it would show up as
    // the deadline message.
    QTest::qWait(40);
    EXPECT_EQ(message(), "none");
}

TEST_F(ControllerFixture, RequestsThatAreAlreadyMetEndAtOnceWithoutAMessage) {
    struct Case {
        P phase;
        bool connect;
    } cases[] = {{P::connected, true}, {P::disconnected, false}};
    for (const Case& c : cases) {
        // A is down in both cases, so the connect has no other service to stop and the request log
        // must stay empty.
        list({{A, P::disconnected}, {B, c.phase}});
        controller.setConnected(c.connect, B);
        settle();
        EXPECT_TRUE(idle());
        EXPECT_EQ(message(), "none");
        EXPECT_TRUE(layer->requests.empty());
    }
}

TEST_F(ControllerFixture, DisconnectStopsAndWaitsForDown) {
    list({{A, P::connected}});
    controller.setConnected(false, A);
    settle();
    EXPECT_EQ(timeline, std::vector<std::string>{"stop 1A in disconnecting"});
    report(A, P::disconnected);
    EXPECT_TRUE(idle());
    // A disconnect goes from preparing straight to its own stage and does not touch other
    // services.
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "disconnecting", "none"}));
}

TEST_F(ControllerFixture, ASecondRequestWhilePendingChangesNothing) {
    list({{A, P::connected}, {B, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    auto pending = controller.request();
    ASSERT_TRUE(pending);
    controller.setConnected(false, A);
    // C is not in the list, so an idle controller would answer with kNoLongerAvailable at once.
    // The missing message shows that the pending request is checked first.
    controller.setConnected(true, C);
    settle();
    EXPECT_EQ(controller.request(), pending);
    EXPECT_EQ(message(), "none");
    EXPECT_EQ(layer->requests, std::vector<std::string>{"stop 1A"});
}

TEST_F(ControllerFixture, TheTargetLeavingTheListEndsTheRequest) {
    list({{A, P::disconnected}, {B, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    ASSERT_EQ(controller.stage(), VPNRequestStage::connecting);
    // The refresh that drops B ends the request and leaves the message standing; it takes one more
    // refresh to clear it.
    controller.refresh({A});
    settle();
    EXPECT_TRUE(idle());
    EXPECT_EQ(message(), kNoLongerAvailable);
    // Its service gone from the list, the failure no longer applies.
    controller.refresh({A});
    settle();
    EXPECT_EQ(message(), "none");
}

TEST_F(ControllerFixture, AnUnlistedServiceFailsAtOnceAndAnEmptyListForgetsEverything) {
    list({{A, P::connected}});
    controller.refresh({});
    settle();
    EXPECT_TRUE(controller.states().empty());
    // An empty list is still passed to the layer, so that the watch on A is replaced by a watch on
    // nothing.
    EXPECT_EQ(layer->observed.back(), std::vector<std::string>{});
    // There is no settle() before the checks: the failure must be set inside this call, with no
    // work queued on either side of the executor.
    controller.setConnected(false, A);
    EXPECT_TRUE(idle());
    EXPECT_EQ(message(), kNoLongerAvailable);
    EXPECT_EQ(executor->pendingMain() + executor->pendingDetached(), 0u);
}

TEST_F(ControllerFixture, AFailureMessageStaysUntilARefreshShowsItsGoalReached) {
    list({{B, P::disconnected}});
    controller.setConnected(true, B);
    settle();
    report(B, P::connecting);
    report(B, P::disconnected);
    ASSERT_EQ(message(), kNotEstablished);

    // B still reads as disconnected, so the goal of the failed connect is not met and the message
    // survives.
    controller.refresh({B});
    settle();
    EXPECT_EQ(message(), kNotEstablished);
    // Connected by the user elsewhere.
    report(B, P::connected);
    EXPECT_EQ(message(), "none");
}

TEST_F(ControllerFixture, TheListIsValidUniqueAndSortedAndObservedOncePerChange) {
    layer->phases = {{A, P::connected}, {B, P::disconnected}};
    controller.refresh({B, "not-a-uuid", A, B});
    // Comes before the first refresh has settled. The first list was {B, invalid, A, B} and
    // reduces to {A, B}, so this one counts as unchanged and must not start a second watch.
    controller.refresh({A, B});
    settle();
    EXPECT_EQ(controller.serviceIDs(), (std::vector<std::string>{A, B}));
    EXPECT_EQ(layer->observed, (std::vector<std::vector<std::string>>{{A, B}}));
    EXPECT_EQ(controller.states().size(), 2u);

    // A change of a listed service re-reads all of them; one of another service nothing.
    int before = layer->reads;
    // Calls the stored callback directly, with no phase changed, so the read counter shows the
    // effect of the notification alone. For A it rises by 2, one read each for A and B.
    layer->changed(C);
    settle();
    EXPECT_EQ(layer->reads, before);
    layer->changed(A);
    settle();
    EXPECT_EQ(layer->reads, before + 2);
}

// Runs detached work in the order the test picks, to let a later refresh finish first.
class PickingExecutor final : public Executor {
public:
    void toMain(std::function<void()> step) override { main.push_back(std::move(step)); }
    void detach(std::function<void()> work) override { detached.push_back(std::move(work)); }
    void runDetached(std::size_t index) {
        // The work is moved out but its slot stays, so the other indexes remain valid. Each index
        // may be run once.
        auto work = std::move(detached.at(index));
        work();
        while (!main.empty()) {
            auto step = std::move(main.front());
            // The step is taken out of the vector before it runs, because it may call toMain() and
            // so reallocate the vector under its own feet. The loop also picks up steps added this
            // way.
            main.erase(main.begin());
            step();
        }
    }
    std::vector<std::function<void()>> main;
    std::vector<std::function<void()>> detached;
};

TEST(VPNConnectionControllerTest, OfTwoOverlappingRefreshesOnlyTheOneStartedLastIsApplied) {
    for (bool lastFinishesFirst : {false, true}) {
        SCOPED_TRACE(lastFinishesFirst ? "the later one finishes first" : "the earlier one finishes first");
        auto layer = std::make_shared<ScriptedConnections>();
        auto executor = std::make_shared<PickingExecutor>();
        VPNConnectionController controller(layer, VPNConnectionController::defaultTimeout, executor);
        int done = 0;
        layer->phases = {{A, P::connected}};
        // The completion is counted for both refreshes, whether or not the result is used.
        controller.refresh({A}, [&] { ++done; });
        controller.refresh({A}, [&] { ++done; });
        // The first read sees A connected, the second sees it disconnected.
        if (lastFinishesFirst) {
            layer->phases[A] = P::disconnected;
            // The read happens inside the detached work, so the phase set just before is what this
            // refresh sees. It is applied at once; the older one then reads connected and must not
            // overwrite it.
            executor->runDetached(1);
            EXPECT_EQ(controller.states().at(A).phase, P::disconnected);
            layer->phases[A] = P::connected;
            executor->runDetached(0);
        } else {
            executor->runDetached(0);
            // The older result is dropped although nothing newer has arrived yet: a refresh is
            // outdated from the moment a later one starts, not when that one finishes.
            EXPECT_TRUE(controller.states().empty());
            layer->phases[A] = P::disconnected;
            executor->runDetached(1);
        }
        // A dropped refresh still calls its completion, so a caller waiting for it is not left
        // hanging.
        EXPECT_EQ(done, 2);
        EXPECT_EQ(controller.states().at(A).phase, P::disconnected);
    }
}

} // namespace
} // namespace tarnvik
