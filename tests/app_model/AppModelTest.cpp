/*
 * Drives AppModel through its public calls and checks the state it publishes, with the helper, the
 * system store and time all replaced by doubles. A test describes the helper's answer in the
 * scripted backend, writes VPN state into a memory store, calls the model, then settles the queues
 * and reads the model's getters and the recorded requests. Because work waits in manual queues, a
 * test can look at the model between the call and its completion, which is how busy and refreshing
 * states are checked. The groups cover refreshing, evaluating connections, the derived queries,
 * helper operations, temporary switching, registrations and quitting. The last test repeats the
 * quit wait on real threads and a real event loop.
 */
#include "app/model/AppModel.h"

#include "ScriptedBackend.h"
#include "app/client/L10n.h"
#include "app/model/ModelDoubles.h"
#include "app/support/MainQueue.h"
#include "platform/AppBundle.h"
#include "platform/BootSession.h"
#include "platform/DynamicStoreFaults.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformError.h"
#include "routing/DNSPolicy.h"
#include "routing/HelperError.h"
#include "routing/RoutingPolicy.h"

#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {
namespace {

using platform::ManualQueue;
using test::Latch;
using test::ScriptedBackend;

// The three service identifiers differ in their first two characters, which record() puts into the
// VPN's name: A becomes "VPN 1A", B "VPN 2B", C "VPN 3C".
const std::string A = "1A000000-0000-4000-8000-000000000001";
const std::string B = "2B000000-0000-4000-8000-000000000002";
const std::string C = "3C000000-0000-4000-8000-000000000003";
const std::string kBoot = "0F0E0D0C-0B0A-4909-8807-060504030201";
// Compared with the text of a thrown exception, so it stays the raw English string and does not
// pass through L10n as the model's own error() does.
const std::string kWait = "Wait for the current settings change to finish.";

// Builds the store key of one entity of a service; for A and "IPv4" it is State:/Network/Service/
// followed by A's identifier and /IPv4.
std::string key(const std::string& service, const char* entity) { return "State:/Network/Service/" + service + "/" + entity; }

// A supported VPN that is bound by its service. Its id, "service:" plus the identifier, is also
// the binding that a temporary request for it must carry, so tests use record(A).id for both.
VPNRecord record(const std::string& service) {
    VPNRecord r;
    r.id = "service:" + service;
    r.name = "VPN " + service.substr(0, 2);
    r.serviceID = service;
    r.supported = true;
    r.protocol = "Cisco IPsec";
    r.binding.serviceIdentifier = service;
    return r;
}

// Settings with a single protected subnet. The enabled flag is the saved default that a temporary
// override is compared with; without dns the setting asks for split routing alone.
VPNSetting setting(const std::string& service, const std::string& subnet, const std::string& mask, bool enabled = true,
                   std::optional<SplitDNS> dns = std::nullopt) {
    Configuration c;
    c.serviceIdentifier = service;
    c.protectedSubnets = {{subnet, mask}};
    c.dns = std::move(dns);
    return {c, enabled};
}

// The inventory of a healthy helper: installed, enabled, running and not in need of an update.
// Tests start here and spoil single flags. The configuration is set even for an empty settings
// list, so "no settings" here means empty preferences, not absent ones.
Inventory helper(std::vector<VPNRecord> vpns, std::vector<VPNSetting> settings) {
    Inventory inventory;
    inventory.vpns = std::move(vpns);
    inventory.installed = inventory.enabled = inventory.running = true;
    inventory.configuration = Preferences{std::move(settings)};
    return inventory;
}

// Reduces preferences to their bindings in stored order, so that a test can compare which VPNs
// were sent and in what order. Absent preferences give the same empty list as preferences without
// connections.
std::vector<std::string> bindings(const std::optional<Preferences>& preferences) {
    std::vector<std::string> result;
    if (preferences)
        for (const VPNSetting& s : preferences->connections) result.push_back(s.configuration.binding());
    return result;
}

// The IPv4 state of a connected tunnel before any split routing. The interface name has to be
// utun4, since that is the one name the fixture's interface index knows.
PlistDict tunnelIPv4(const std::string& address) {
    return {{"InterfaceName", "utun4"},
            {"Addresses", PlistArray{address}},
            {"Router", address},
            {"ServerAddress", "203.0.113.7"}};
}

// The outcome of an awaited operation, once it has ended.
struct Awaited {
    // Set after an exception too, so done says that the task ended and error says how. Tests check
    // done first: an empty error means success only once done is true.
    bool done = false;
    std::optional<std::string> error;
};

// Turns the end of a task into plain data a test can poll. The task is taken by value so that it
// lives in this coroutine's frame, and the result is shared so that it outlasts whichever of the
// test and the coroutine ends first.
QCoro::Task<> awaitInto(QCoro::Task<> task, std::shared_ptr<Awaited> into) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        // Keeps the raw what() text, so expected errors of awaited operations are written in
        // English without L10n.
        into->error = e.what();
    }
    into->done = true;
}

// Starts waiting without blocking the test. QCoro tasks run eagerly up to their first suspension,
// so an operation that refuses at once is already done when this returns; several tests rely on
// that and check done without settling.
std::shared_ptr<Awaited> start(QCoro::Task<> task) {
    auto into = std::make_shared<Awaited>();
    awaitInto(std::move(task), into);
    return into;
}

// Points the main application bundle at the built Tarnvik.app for as long as the object lives, and
// takes the override back afterwards so that it does not reach later tests.
struct StagedBundle {
    StagedBundle() { platform::AppBundle::setMainForTesting(std::string(TARNVIK_BIN_DIR) + "/Tarnvik.app"); }
    ~StagedBundle() { platform::AppBundle::setMainForTesting(std::nullopt); }
};

// One model over the scripted backend, a memory store and manual queues: nothing runs until the
// test settles or advances the main queue's virtual clock.
struct World {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    // Serves as both the model's main queue and its clock, so debounce and quit waits depend on
    // advance() and not on real time.
    std::shared_ptr<ManualQueue> queue = ManualQueue::create("main");
    std::shared_ptr<platform::DynamicStore> memory = platform::makeMemoryDynamicStore();
    // The model's store: the memory store, whose sessions can be refused.
    std::shared_ptr<platform::FaultInjectingDynamicStore> store = std::make_shared<platform::FaultInjectingDynamicStore>(memory);
    // Opened on the memory store itself, beneath the fault-injecting wrapper. Test writes
    // therefore keep working while the model's sessions or reads are made to fail.
    std::shared_ptr<platform::DynamicStoreSession> writer = memory->open("test");
    std::unique_ptr<AppModel> model;

    // Takes the default wait from AppModel's own Environment, so a test names a value only when it
    // checks the quit timeout.
    explicit World(double quitWait = AppModel::Environment{}.quitWait) {
        AppModel::Environment environment;
        environment.backend = backend;
        environment.executor = executor;
        environment.store = store;
        environment.mainQueue = queue;
        // The lambda holds its own reference to the queue, so the clock stays valid for as long as
        // the model keeps the environment.
        environment.clock = [queue = queue] { return queue->now(); };
        environment.quitWait = quitWait;
        // The connection controller gets the same manual executor as the model, so settle() also
        // runs its work.
        model = std::make_unique<AppModel>(
            std::make_unique<VPNConnectionController>(std::make_shared<DisconnectedConnections>(),
                                                      VPNConnectionController::defaultTimeout, executor),
            environment);
    }

    // The model's operations end before the model does: a coroutine whose model is gone stays
    // suspended and its frame is never freed.
    ~World() { settle(); }

    // Repeats until a whole pass runs nothing, because a job on the executor can post to the main
    // queue and the other way round; one pass over both could leave a half-finished operation.
    // Time does not move here, so a debounced refresh stays pending until advance().
    void settle() {
        while (executor->runAll() + queue->runPending() > 0) {
        }
    }
    // Moves the clock first and settles afterwards, so that a refresh which falls due also runs
    // its background read and publishes its result before the test looks.
    void advance(double seconds) {
        queue->advance(seconds);
        settle();
    }
    // Refreshes directly, without the debounce, and returns once the result is published.
    void refreshNow() {
        model->refresh();
        settle();
    }
    // The assertion returns from this helper alone; a refused write marks the test as failed, but
    // the test's remaining lines still run.
    void set(const std::string& k, PlistValue value) { ASSERT_TRUE(writer->setValue(k, value)); }
    // Writes both entries the model wants before it counts a VPN as connected: the IPsec status 6
    // and an IPv4 state. Different addresses keep two tunnels apart.
    void connect(const std::string& service, const std::string& address = "10.8.0.2") {
        set(key(service, "IPSec"), PlistDict{{"Status", 6}});
        set(key(service, "IPv4"), tunnelIPv4(address));
    }
    // Writes what the helper writes for split routing of the service.
    void split(const std::string& service, const VPNSetting& s) {
        // Needs connect() first, since the routed dictionary is derived from the IPv4 entry
        // already in the store and then replaces it. The DNS entry is left alone, so a setting
        // with split DNS is not yet fully applied after this.
        auto live = writer->copyValue(key(service, "IPv4"));
        set(key(service, "IPv4"), RoutingPolicy::desired(*live->asDictionary(), s.configuration));
    }
    void localNetwork(const std::string& address, const std::string& mask) {
        set("State:/Network/Service/0E000000-0000-4000-8000-00000000000E/IPv4",
            PlistDict{{"InterfaceName", "en0"}, {"Addresses", PlistArray{address}}, {"SubnetMasks", PlistArray{mask}}});
    }
};

// The order of the members matters: the bundle is staged before World builds the model and is
// released after the model is gone, and the two references can bind only once w exists. Tests that
// loop over cases build a separate World for each one, so that store entries and counters do not
// carry over, while the doubles from SetUp() stay in force.
struct Model : ::testing::Test {
    StagedBundle bundle;
    World w;
    AppModel& model = *w.model;
    ScriptedBackend& backend = *w.backend;

    // Installs process-wide doubles, so they apply to a World created inside a test as well.
    // Mapping utun4 to 42 is what gives a session sent to the helper the interface index 42.
    void SetUp() override {
        platform::InterfaceIndex::setCurrentForTesting(
            std::make_shared<platform::FixedInterfaceIndex>(std::map<std::string, std::uint32_t>{{"utun4", 42}}));
        // The boot identifier is handed over with a NUL character after its text.
        platform::BootSession::setCurrentForTesting(std::make_shared<platform::FixedBootSession>(kBoot + '\0'));
    }
    // Removes both process-wide doubles, so that tests outside this fixture do not see them.
    void TearDown() override {
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        platform::BootSession::setCurrentForTesting(nullptr);
    }
};

// ---- refresh: debounce, gate, pipeline ----

TEST_F(Model, BurstOfStoreNotificationsGivesOneReadADebounceAfterTheLast) {
    // Without observing, store writes would not lead to a refresh by themselves; most other tests
    // skip this call and refresh explicitly.
    model.startObserving();
    for (int i = 0; i < 5; ++i) {
        // Four steps of 20 ms separate the five writes. Settling after each write delivers its
        // notification at that moment, so the debounce is restarted four times instead of seeing
        // one combined change.
        if (i) w.advance(0.02);
        w.set(key(A, "DNS"), PlistDict{{"Change", i}});
        w.settle();
    }
    // The last notification came 80 ms after the first.
    w.advance(0.249);
    // At 249 ms after the last notification nothing has been read, although 329 ms have passed
    // since the first; a delay counted from the first would have fired by now. Two milliseconds
    // later, at 251 ms, the read happens.
    EXPECT_EQ(backend.inventoryReads, 0);
    w.advance(0.002);
    EXPECT_EQ(backend.inventoryReads, 1);
    // A long further wait shows that the burst left no second refresh behind.
    w.advance(2);
    EXPECT_EQ(backend.inventoryReads, 1);
}

TEST_F(Model, RefreshDuringARefreshOrAnOperationIsServedByOneDebouncedRefreshAfterwards) {
    backend.current = helper({record(A)}, {});
    // Not settled on purpose: the read is still queued, so the next two calls arrive during a
    // refresh and are folded into a single remembered request.
    model.refresh();
    EXPECT_TRUE(model.refreshing());
    model.refresh();
    model.refresh();
    EXPECT_TRUE(model.refreshAgain());
    w.settle();
    EXPECT_EQ(backend.inventoryReads, 1);
    EXPECT_FALSE(model.refreshing());
    // The remembered request runs one debounce after the first refresh ended, exactly at 0.25 s,
    // and leaves nothing further to run in the five seconds after it.
    w.advance(0.25);
    EXPECT_EQ(backend.inventoryReads, 2);
    w.advance(5);
    EXPECT_EQ(backend.inventoryReads, 2);

    // While an operation runs, a refresh only remembers the request; the operation's own
    // refresh at its end serves it, and the debounced one after it.
    model.perform("apply");
    model.refresh();
    EXPECT_TRUE(model.refreshAgain());
    EXPECT_EQ(backend.inventoryReads, 2);
}

// The quit starts after the refresh was requested but before its read ran. The read still takes
// place, which the counter shows, yet its inventory is not published and the refreshing flag is
// cleared.
TEST_F(Model, QuittingWhileTheReadRunsDiscardsTheResult) {
    backend.current = helper({record(A)}, {});
    model.refresh();
    auto suspended = start(model.suspendForQuit());
    w.settle();
    EXPECT_EQ(backend.inventoryReads, 1);
    EXPECT_FALSE(model.snapshot());
    EXPECT_FALSE(model.refreshing());
    // The quit wait runs on the virtual clock, so time has to pass before it can notice that the
    // refresh has ended.
    w.advance(0.05);
    EXPECT_TRUE(suspended->done);
    EXPECT_FALSE(suspended->error);
    EXPECT_TRUE(model.quitting());
}

TEST_F(Model, HelperNotRunningIsReadAgainAfterTheStatusCallStartedIt) {
    Inventory stopped = helper({record(A)}, {});
    stopped.running = false;
    // Queued inventories are handed out in order, one per read: first the stopped helper, then the
    // running one. The published snapshot must be the second, while the overrides come from the
    // one status call made between the reads.
    backend.nextInventories = {{stopped, nullptr}, {helper({record(A)}, {}), nullptr}};
    backend.overrides = {{record(A).id, false}};
    w.refreshNow();
    EXPECT_EQ(backend.inventoryReads, 2);
    EXPECT_EQ(backend.statusCalls, 1);
    ASSERT_TRUE(model.snapshot());
    EXPECT_TRUE(model.snapshot()->running);
    EXPECT_TRUE(model.runtimeAvailable());
    EXPECT_EQ(model.temporaryModes(), (std::map<std::string, bool>{{record(A).id, false}}));
}

TEST_F(Model, HelperMissingOrOutdatedIsNotAskedForItsOverrides) {
    for (bool installed : {false, true}) {
        World world;
        Inventory inventory = helper({record(A)}, {});
        // One loop variable makes both cases: false is a helper that is not installed, true one
        // that is installed but needs an update. In either case the snapshot is still published,
        // just without overrides.
        inventory.installed = installed;
        inventory.needsUpdate = installed;
        world.backend->current = inventory;
        world.refreshNow();
        EXPECT_EQ(world.backend->statusCalls, 0);
        EXPECT_FALSE(world.model->runtimeAvailable());
        EXPECT_TRUE(world.model->temporaryModes().empty());
        EXPECT_TRUE(world.model->snapshot());
    }
}

// A refresh has two parts, the inventory and the status call. When the second fails, the first is
// still published, but overrides from the earlier refresh are dropped rather than shown as
// current.
TEST_F(Model, FailingStatusPublishesTheSnapshotWithoutOverrides) {
    backend.current = helper({record(A)}, {setting(A, "10.20.0.0", "255.255.0.0")});
    backend.overrides = {{record(A).id, false}};
    w.refreshNow();
    ASSERT_TRUE(model.runtimeAvailable());

    // Adding B makes the new snapshot distinguishable from the old one: two VPNs afterwards prove
    // that it was replaced.
    backend.current.vpns.push_back(record(B));
    backend.statusFailure = ScriptedBackend::failure(HelperError("No temporary routing status returned"));
    const int reads = backend.inventoryReads;
    w.refreshNow();
    // Exactly one more read: the helper is already running, so the failed status call does not
    // lead to a second look at the inventory.
    EXPECT_EQ(backend.inventoryReads, reads + 1);
    ASSERT_TRUE(model.snapshot());
    EXPECT_EQ(model.snapshot()->vpns.size(), 2u);
    EXPECT_TRUE(model.temporaryModes().empty());
    EXPECT_FALSE(model.runtimeAvailable());
    EXPECT_EQ(model.error(), L10n::error(HelperError("No temporary routing status returned")));
    EXPECT_EQ(model.routingStatus(record(A)), L10n::text("Split-tunneling status unavailable"));

    // A later successful refresh keeps the error until something replaces it.
    backend.statusFailure = nullptr;
    w.refreshNow();
    EXPECT_TRUE(model.runtimeAvailable());
    EXPECT_TRUE(model.error());
}

// A failed read separates two kinds of state. The snapshot, overrides and connected set stay as
// last known, while applied splits, conflicts and runtime availability are withdrawn, since they
// claim something about the present.
TEST_F(Model, FailingInventoryReadKeepsSnapshotOverridesAndConnections) {
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0");
    backend.current = helper({record(A)}, {a});
    backend.overrides = {{record(A).id, true}};
    w.connect(A);
    w.split(A, a);
    w.localNetwork("10.20.1.5", "255.255.255.0");
    w.refreshNow();
    ASSERT_EQ(model.appliedSplitVPNs().count(record(A).id), 1u);
    ASSERT_EQ(model.networkConflicts().count(record(A).id), 1u);

    backend.nextInventories = {{std::nullopt, ScriptedBackend::failure(PlatformError("The VPN configuration could not be read."))}};
    w.refreshNow();
    EXPECT_EQ(model.error(), L10n::error(PlatformError("The VPN configuration could not be read.")));
    EXPECT_TRUE(model.snapshot());
    EXPECT_EQ(model.temporaryModes(), (std::map<std::string, bool>{{record(A).id, true}}));
    EXPECT_EQ(model.connected(), (std::set<std::string>{record(A).id}));
    EXPECT_TRUE(model.appliedSplitVPNs().empty());
    EXPECT_TRUE(model.networkConflicts().empty());
    EXPECT_FALSE(model.runtimeAvailable());
    EXPECT_FALSE(model.refreshing());
}

// ---- updateConnections ----

TEST_F(Model, ConnectedMeansIPsecStatusSixAndAnIPv4State) {
    struct Case {
        const char* name;
        std::optional<PlistValue> status;
        bool ipv4;
        bool connected;
    };
    const Case cases[] = {
        {"status 6 with IPv4", PlistValue(6), true, true},
        {"status 6 as a real", PlistValue(6.0), true, true},
        {"status \"6\" as text", PlistValue("6"), true, false},
        {"status 6 without IPv4", PlistValue(6), false, false},
        {"status 3", PlistValue(3), true, false},
        {"no IPSec state", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.backend->current = helper({record(A)}, {});
        // A case without a status leaves the IPSec key out entirely, which differs from writing an
        // entry with another value.
        if (c.status) world.set(key(A, "IPSec"), PlistDict{{"Status", *c.status}});
        if (c.ipv4) world.set(key(A, "IPv4"), tunnelIPv4("10.8.0.2"));
        world.refreshNow();
        EXPECT_EQ(world.model->connected().count(record(A).id), c.connected ? 1u : 0u);
    }
}

// With split DNS in the setting, routing and DNS must both be in place before the split counts as
// applied; either one alone leaves the VPN connected but not split.
TEST_F(Model, AppliedWhenRoutingAndDNSAreInPlace) {
    const SplitDNS dns{{"10.20.0.1"}, {"corp.example"}};
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0", true, dns);
    const PlistDict liveDNS{{"ServerAddresses", PlistArray{"10.20.0.1"}}};
    struct Case {
        const char* name;
        bool routing;
        bool dnsSplit;
        bool realWhereIntegerWritten;
        bool applied;
    };
    const Case cases[] = {
        {"nothing split", false, false, false, false},
        {"routing only", true, false, false, false},
        {"DNS only", false, true, false, false},
        {"routing and DNS", true, true, false, true},
        {"OverridePrimary read back as a real", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.backend->current = helper({record(A)}, {a});
        world.connect(A);
        if (c.routing) world.split(A, a);
        // Replaces the routed entry's OverridePrimary with the real number 0.0. The case still
        // expects "applied", so the comparison must go by numeric value and not by plist type. It
        // has to follow split(), which would overwrite it.
        if (c.realWhereIntegerWritten) {
            PlistDict ipv4 = *world.writer->copyValue(key(A, "IPv4"))->asDictionary();
            ipv4["OverridePrimary"] = PlistValue(0.0);
            world.set(key(A, "IPv4"), ipv4);
        }
        // The DNS entry is written in both variants: either as the policy wants it or as the plain
        // live servers, so "DNS not split" means a wrong entry, not a missing one.
        world.set(key(A, "DNS"), c.dnsSplit ? DNSPolicy::desired(liveDNS, dns) : liveDNS);
        world.refreshNow();
        EXPECT_EQ(world.model->connected().count(record(A).id), 1u);
        EXPECT_EQ(world.model->appliedSplitVPNs().count(record(A).id), c.applied ? 1u : 0u);
        EXPECT_EQ(world.model->splitIsActive(record(A)), c.applied);
        EXPECT_EQ(world.model->activeSplitVPNs().count(record(A).id), c.applied ? 1u : 0u);
    }
}

TEST_F(Model, OverlappingVPNsConflictUnlessTheOtherIsSwitchedOff) {
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0");
    const VPNSetting b = setting(B, "10.20.5.0", "255.255.255.0");
    backend.current = helper({record(A), record(B), record(C)}, {a, b});
    w.connect(A, "10.8.0.2");
    w.connect(B, "10.9.0.2");
    // A connected VPN without settings is connected and nothing more.
    w.connect(C, "10.10.0.2");
    w.refreshNow();
    EXPECT_EQ(model.connected().size(), 3u);
    EXPECT_EQ(model.networkConflicts(),
              (std::map<std::string, SplitNetworkConflict>{{record(A).id, SplitNetworkConflict::anotherVPN},
                                                           {record(B).id, SplitNetworkConflict::anotherVPN}}));
    EXPECT_EQ(model.routingState(record(A)), SplitRoutingState::paused(SplitNetworkConflict::anotherVPN));

    // Switching B off frees A, since a VPN that is off no longer competes for the range. B keeps
    // its conflict because A, still on by default, covers B's subnet.
    backend.overrides = {{record(B).id, false}};
    w.refreshNow();
    EXPECT_EQ(model.networkConflicts(),
              (std::map<std::string, SplitNetworkConflict>{{record(B).id, SplitNetworkConflict::anotherVPN}}));
}

TEST_F(Model, LocalNetworkOverlapIsNotCheckedAgainstOtherVPNs) {
    const VPNSetting a = setting(A, "192.168.1.0", "255.255.255.0");
    const VPNSetting b = setting(B, "192.168.0.0", "255.255.0.0");
    backend.current = helper({record(A), record(B)}, {a, b});
    w.connect(A, "10.8.0.2");
    w.connect(B, "10.9.0.2");
    w.localNetwork("192.168.1.20", "255.255.255.0");
    w.refreshNow();
    EXPECT_EQ(model.networkConflicts().at(record(A).id), SplitNetworkConflict::localNetwork);
    EXPECT_EQ(model.networkConflicts().at(record(B).id), SplitNetworkConflict::localNetwork);

    // Split and in conflict at once (the local network appeared after the helper split it): paused.
    w.split(A, a);
    w.refreshNow();
    EXPECT_EQ(model.appliedSplitVPNs().count(record(A).id), 1u);
    EXPECT_EQ(model.routingState(record(A)), SplitRoutingState::paused(SplitNetworkConflict::localNetwork));
    // Applied and active differ here: the routes are in the store, so A stays in the applied set,
    // but the conflict keeps it out of the active one.
    EXPECT_TRUE(model.activeSplitVPNs().empty());
}

TEST_F(Model, StoreRefusingSessionsLeavesVPNsUnevaluatedAndTheSwitchReportsIt) {
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0");
    backend.current = helper({record(A)}, {a});
    w.connect(A);
    w.refreshNow();
    // Establishes that the switch is permitted, so the error below comes from the store and not
    // from an earlier refusal.
    ASSERT_TRUE(model.canToggleTemporary(record(A)));

    w.store->fail(platform::DynamicStoreOp::Open);
    // The switch's read-only engine cannot open its session.
    model.toggleTemporary(record(A));
    // Checked without settling: the session is opened within the call itself, so the error is
    // there when toggleTemporary() returns, busy is not set and no request reaches the helper.
    EXPECT_EQ(model.error(), L10n::error(HelperError("Cannot open SystemConfiguration dynamic store")));
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(backend.requests.empty());
    // A refresh counts a VPN whose state cannot be read as not connected, and reports nothing.
    model.setError(std::nullopt);
    w.refreshNow();
    EXPECT_TRUE(model.snapshot());
    EXPECT_TRUE(model.connected().empty());
    EXPECT_FALSE(model.error());
}

TEST_F(Model, AStoreReadThatFailsSkipsThatVPNAndTheNextRefreshReadsAgain) {
    const SplitDNS dns{{"10.20.0.1"}, {"corp.example"}};
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0", true, dns);
    const VPNSetting b = setting(B, "192.168.0.0", "255.255.0.0");
    // The same key localNetwork() writes, so the third case makes the read of that uplink fail.
    const std::string uplink = "State:/Network/Service/0E000000-0000-4000-8000-00000000000E/IPv4";
    struct Case {
        const char* name;
        platform::DynamicStoreOp op;
        std::string key; // empty: any key
    };
    // Each case hits a different step of A's evaluation: its own DNS entry, the listing of IPv4
    // entries, and the uplink used for the conflict check. The outcome must be the same for the
    // three of them.
    const Case cases[] = {
        {"A's DNS entry", platform::DynamicStoreOp::Read, key(A, "DNS")},
        {"the list of IPv4 entries", platform::DynamicStoreOp::List, ""},
        {"an uplink's IPv4 entry", platform::DynamicStoreOp::Read, uplink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.backend->current = helper({record(A), record(B)}, {a, b});
        world.connect(A, "10.8.0.2");
        world.split(A, a);
        world.set(key(A, "DNS"), DNSPolicy::desired(PlistDict{{"ServerAddresses", PlistArray{"10.20.0.1"}}}, dns));
        world.connect(B, "10.9.0.2");
        world.localNetwork("192.168.1.20", "255.255.255.0");
        // Only the first such read fails: it belongs to A, which the evaluation looks at first.
        auto failed = std::make_shared<bool>(false);
        world.store->setRule([c, failed](platform::DynamicStoreOp op, const std::string& k) {
            // Refuses the first operation that matches the case's kind and key, then lets later
            // ones pass. An empty key matches every key; the assignment in the return both
            // remembers the hit and yields true.
            if (*failed || op != c.op || (!c.key.empty() && k != c.key)) return false;
            return *failed = true;
        });
        world.refreshNow();
        EXPECT_TRUE(*failed);
        EXPECT_FALSE(world.model->refreshing());
        // A still counts as connected although its evaluation was cut short; the failed read costs
        // it its split and conflict results, not its connection.
        EXPECT_EQ(world.model->connected().size(), 2u);
        EXPECT_EQ(world.model->networkConflicts().count(record(B).id), 1u) << "B is still evaluated";
        EXPECT_FALSE(world.model->error());

        world.store->clear();
        world.refreshNow();
        EXPECT_EQ(world.backend->inventoryReads, 2);
        EXPECT_EQ(world.model->appliedSplitVPNs().count(record(A).id), 1u);
        EXPECT_EQ(world.model->networkConflicts(),
                  (std::map<std::string, SplitNetworkConflict>{{record(B).id, SplitNetworkConflict::localNetwork}}));
    }
}

// ---- queries ----

enum Break { quitting, unsupported, unconfigured, conflict, noSnapshot, notInstalled, needsUpdate, notRunning,
             unavailable, pendingRequest, notConnected, busy };

// A world in which A could be switched, with the given conditions broken.
std::unique_ptr<World> eligibleExcept(std::set<Break> broken) {
    // Starts from a switchable A and applies the requested conditions in an order that keeps them
    // intact. "unsupported" is not handled here, because it belongs to the record the caller
    // passes in, not to the world.
    auto world = std::make_unique<World>();
    const bool configured = !broken.count(unconfigured);
    Inventory inventory = helper({record(A)}, configured ? std::vector<VPNSetting>{setting(A, "10.20.0.0", "255.255.0.0")}
                                                         : std::vector<VPNSetting>{});
    inventory.installed = !broken.count(notInstalled);
    inventory.needsUpdate = broken.count(needsUpdate) > 0;
    inventory.running = !broken.count(notRunning);
    // The same inventory is queued twice because a helper reported as not running is read again
    // after the status call; both reads must show the broken condition.
    world->backend->nextInventories = {{inventory, nullptr}, {inventory, nullptr}};
    if (broken.count(unavailable)) world->backend->statusFailure = ScriptedBackend::failure(HelperError("No temporary routing status returned"));
    if (!broken.count(notConnected)) world->connect(A);
    if (broken.count(conflict)) world->localNetwork("10.20.7.1", "255.255.255.0");
    if (!broken.count(noSnapshot)) world->refreshNow();
    // The controller first learns A's state and is then asked to connect it. The request is still
    // outstanding after settling, which is the condition the row about a connection change needs.
    if (broken.count(pendingRequest)) {
        world->model->vpnControl().refresh({A});
        world->settle();
        world->model->vpnControl().setConnected(true, A);
        world->settle();
    }
    // Busy and quitting come last and are deliberately not settled: running the queues would
    // finish the operation and clear the busy state before the test can look at it.
    if (broken.count(busy)) world->model->perform("apply");
    if (broken.count(quitting)) start(world->model->suspendForQuit());
    return world;
}

TEST_F(Model, TemporaryUnavailableReasonsInTheirOrder) {
    // The rows form a chain, each one sharing its second condition with the next row's first, so
    // together they fix the whole order of precedence. For example, a conflict wins over a missing
    // helper, and the missing helper wins over an outdated one.
    struct Row {
        std::set<Break> broken;
        std::optional<std::string> reason;
    };
    // Each row breaks its own condition and a later one: the earlier one wins. "Checking helper…"
    // has no row: saved settings come from the snapshot, so without one every VPN is unconfigured.
    const Row rows[] = {
        {{quitting, unsupported}, "Quitting Tarnvik…"},
        {{unsupported, unconfigured}, "This VPN protocol is not supported."},
        {{unconfigured, noSnapshot}, "Subnet not configured"},
        {{conflict, notInstalled}, "Paused (network conflict)"},
        {{notInstalled, needsUpdate}, "Helper not installed"},
        {{needsUpdate, notRunning}, "Helper update required"},
        {{notRunning, unavailable}, "Helper is not running"},
        {{unavailable, pendingRequest}, "Split-tunneling status unavailable"},
        {{pendingRequest, notConnected}, "Waiting for VPN connection change…"},
        {{notConnected, busy}, "Waiting for VPN network configuration…"},
        {{busy}, "Applying change…"},
        {{}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason.value_or("none"));
        auto world = eligibleExcept(row.broken);
        VPNRecord a = record(A);
        // Support is a property of the record, so this condition is broken here and not in
        // eligibleExcept().
        a.supported = !row.broken.count(unsupported);
        const std::optional<std::string> expected =
            row.reason ? std::optional<std::string>(L10n::text(*row.reason)) : std::nullopt;
        EXPECT_EQ(world->model->temporaryUnavailableReason(a), expected);
        // The switch is available exactly when no reason is given; the empty last row is the one
        // case where it is.
        EXPECT_EQ(world->model->canToggleTemporary(a), !row.reason);
        if (row.reason) {
            EXPECT_EQ(world->model->routingStatus(a), *expected);
        }
    }
}

// A setting that exists but protects nothing gives the same reason as having no setting at all.
TEST_F(Model, SavedSettingWithoutSubnetsIsNotConfigured) {
    VPNSetting empty = setting(A, "10.20.0.0", "255.255.0.0");
    empty.configuration.protectedSubnets.clear();
    backend.current = helper({record(A)}, {empty});
    w.connect(A);
    w.refreshNow();
    EXPECT_EQ(model.temporaryUnavailableReason(record(A)), L10n::text("Subnet not configured"));
}

// The model has not refreshed at this point, so there is neither a snapshot nor a connected set;
// the queries must still answer, with "off" and empty sets.
TEST_F(Model, NoSnapshotYetRoutesAsIfTheHelperWereStoppedAndCurrent) {
    EXPECT_EQ(model.routingState(record(A)), SplitRoutingState::off());
    EXPECT_TRUE(model.connectedVPNs().empty());
    EXPECT_TRUE(model.activeSplitVPNs().empty());
}

// The notice needs three things: an override, a saved default that differs from it, and a store
// that already matches it. With override on and default off, the notice appears once the split is
// in the store; before that it stays empty, and a conflict suppresses it as well.
TEST_F(Model, TemporaryNoticeOnlyWhileAnAppliedOverrideDiffersFromTheDefault) {
    struct Case {
        const char* name;
        std::optional<bool> override;
        bool savedEnabled;
        bool splitInStore;
        bool localConflict;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {"on against an off default, applied", true, false, true, false, "Split routing temporarily on."},
        {"off against an on default, not applied", false, true, false, false, "Split routing temporarily off."},
        {"on, not applied yet", true, false, false, false, std::nullopt},
        {"off, still applied", false, true, true, false, std::nullopt},
        {"on, equal to the default", true, true, true, false, std::nullopt},
        {"no override", std::nullopt, false, true, false, std::nullopt},
        {"off with a conflict", false, true, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0", c.savedEnabled);
        world.backend->current = helper({record(A)}, {a});
        if (c.override) world.backend->overrides = {{record(A).id, *c.override}};
        world.connect(A);
        if (c.splitInStore) world.split(A, a);
        if (c.localConflict) world.localNetwork("10.20.7.1", "255.255.255.0");
        world.refreshNow();
        const std::optional<std::string> expected =
            c.notice ? std::optional<std::string>(L10n::text(*c.notice)) : std::nullopt;
        EXPECT_EQ(world.model->temporaryNotice(record(A)), expected);
        if (c.override) {
            // The override decides the effective state whatever the saved default is, even in
            // cases that show no notice.
            EXPECT_EQ(world.model->effectiveEnabled(record(A)), *c.override);
        }
    }
}

// ---- perform ----

TEST_F(Model, PerformReportsSuccessFailureAndNothingForACancellation) {
    // The message column holds the key that the loop passes through L10n, while the error column
    // is already localized. A cancellation leaves both empty, so a user who declines sees neither
    // success nor failure.
    struct Case {
        const char* operation;
        std::exception_ptr failure;
        std::optional<std::string> message;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"uninstall", nullptr, "Helper removed. VPN settings and credentials were retained.", std::nullopt},
        {"apply", nullptr, "Settings applied.", std::nullopt},
        {"configure", nullptr, "Settings applied.", std::nullopt},
        {"configure", ScriptedBackend::failure(CancellationError()), std::nullopt, std::nullopt},
        {"apply", ScriptedBackend::failure(HelperError("The helper did not stop in time.")), std::nullopt,
         L10n::error(HelperError("The helper did not stop in time."))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        World world;
        world.backend->current = helper({record(A)}, {});
        world.backend->operateFailure = c.failure;
        // An older error must disappear when a new operation starts, not just when it ends; the
        // checks before settle() see exactly that moment.
        world.model->setError("an older error");
        world.model->perform(c.operation);
        EXPECT_TRUE(world.model->busy());
        EXPECT_EQ(world.model->message(), L10n::text("Waiting for macOS authorization…"));
        EXPECT_FALSE(world.model->error());
        world.settle();
        ASSERT_EQ(world.backend->operations.size(), 1u);
        EXPECT_EQ(world.backend->operations[0].first, c.operation);
        EXPECT_EQ(world.model->message(), c.message ? std::optional<std::string>(L10n::text(*c.message)) : std::nullopt);
        EXPECT_EQ(world.model->error(), c.error);
        EXPECT_FALSE(world.model->busy());
        // Ended by a refresh (one read for the settings, one for the refresh).
        EXPECT_TRUE(world.model->snapshot());
    }
}

TEST_F(Model, PerformWhileBusyOrQuittingSendsNothing) {
    model.perform("apply");
    // A call made while another operation runs is dropped and not queued: after settling, the
    // first is still the only one sent.
    model.perform("uninstall");
    w.settle();
    ASSERT_EQ(backend.operations.size(), 1u);
    EXPECT_EQ(backend.operations[0].first, "apply");

    // By now the first operation has ended, so this second refusal is due to quitting alone.
    start(model.suspendForQuit());
    model.perform("apply");
    w.settle();
    EXPECT_EQ(backend.operations.size(), 1u);
    EXPECT_FALSE(model.busy());
}

// ---- toggleTemporary ----

TEST_F(Model, ToggleTemporarySwitchesTheCurrentConnectionAgainstItsState) {
    struct Case {
        const char* name;
        bool savedEnabled;
        bool split;
        bool enabledSent;
    };
    const Case cases[] = {
        {"active", true, true, false},
        {"pending", true, false, true},
        {"off", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0", c.savedEnabled);
        world.backend->current = helper({record(A)}, {a});
        world.connect(A);
        if (c.split) world.split(A, a);
        world.refreshNow();
        const int reads = world.backend->inventoryReads;
        world.model->toggleTemporary(record(A));
        // Seen before settling: the switch reports busy and its message as soon as it is called.
        EXPECT_TRUE(world.model->busy());
        EXPECT_EQ(world.model->message(), L10n::text("Applying change…"));
        world.settle();
        ASSERT_EQ(world.backend->requests.size(), 1u);
        const ControlRequest& sent = world.backend->requests[0];
        EXPECT_EQ(sent.action, "temporary");
        // The request carries the temporary part alone; settings and profile stay empty, so the
        // saved configuration is not part of the change.
        EXPECT_FALSE(sent.configuration);
        EXPECT_FALSE(sent.profile);
        ASSERT_TRUE(sent.temporary);
        EXPECT_EQ(sent.temporary->binding, record(A).id);
        EXPECT_EQ(sent.temporary->enabled, c.enabledSent);
        // The session ties the request to the connection that is live now: the service from the
        // record and index 42 for utun4 from the fixture's interface table.
        EXPECT_EQ(sent.temporary->session.service, A);
        EXPECT_EQ(sent.temporary->session.interfaceIndex, 42u);
        EXPECT_FALSE(world.model->busy());
        EXPECT_FALSE(world.model->message());
        EXPECT_GT(world.backend->inventoryReads, reads);
    }
}

// The model's last refresh still says A is connected, and it is not observing the store, so the
// switch looks available. The live state is read again when it is used, which is what catches the
// lost connection.
TEST_F(Model, ToggleTemporaryWithoutALiveSessionSaysSoAndSendsNothing) {
    backend.current = helper({record(A)}, {setting(A, "10.20.0.0", "255.255.0.0")});
    w.connect(A);
    w.refreshNow();
    ASSERT_TRUE(model.canToggleTemporary(record(A)));
    // The connection went away after the last refresh.
    ASSERT_TRUE(w.writer->removeValue(key(A, "IPSec")));
    const int reads = backend.inventoryReads;
    model.toggleTemporary(record(A));
    w.settle();
    EXPECT_EQ(model.error(), L10n::error(HelperError("The VPN is no longer connected")));
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(backend.requests.empty());
    // Nothing was sent, so no refresh follows either.
    EXPECT_EQ(backend.inventoryReads, reads);
}

// The request does go out here and the helper rejects it. The failure has to replace the "Applying
// change…" message and end the busy state, or the switch would stay blocked.
TEST_F(Model, ToggleTemporaryFailureOfTheHelperIsShown) {
    backend.current = helper({record(A)}, {setting(A, "10.20.0.0", "255.255.0.0")});
    backend.executeFailure = ScriptedBackend::failure(HelperError("Invalid VPN session"));
    w.connect(A);
    w.refreshNow();
    model.toggleTemporary(record(A));
    w.settle();
    EXPECT_EQ(model.error(), L10n::error(HelperError("Invalid VPN session")));
    EXPECT_FALSE(model.message());
    EXPECT_FALSE(model.busy());
}

// ---- registrations ----

VPNRecord profileRecord() {
    // A VPN known through an installed profile: its binding is the pair of profile identifier and
    // payload UUID, and its id joins the two after "profile:". The service identifier is set on
    // the record but not in the binding.
    VPNRecord r;
    r.binding.profileIdentifier = "net.morvell.util.tarnvik.vpn.office";
    r.binding.vpnPayloadUUID = "5E000000-0000-4000-8000-000000000005";
    r.id = "profile:net.morvell.util.tarnvik.vpn.office:5E000000-0000-4000-8000-000000000005";
    r.serviceID = C;
    r.supported = true;
    return r;
}

// An outdated helper is refused unless just its metadata is outdated, in which case it still takes
// settings. Refusals reach the caller as exceptions, and no request is sent.
TEST_F(Model, ApplyInstalledProfileNeedsAHelperThatAcceptsSettings) {
    const std::string revision = "6F000000-0000-4000-8000-000000000006";
    struct Case {
        const char* name;
        bool needsUpdate;
        bool metadataUpdateOnly;
        bool busyFirst;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"current helper", false, false, false, std::nullopt},
        {"only its metadata outdated", true, true, false, std::nullopt},
        {"outdated", true, false, false, "Update the helper before changing its settings"},
        {"busy", false, false, true, kWait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        Inventory inventory = helper({profileRecord()}, {});
        inventory.needsUpdate = c.needsUpdate;
        inventory.metadataUpdateOnly = c.metadataUpdateOnly;
        world.backend->current = inventory;
        world.refreshNow();
        if (c.busyFirst) world.model->perform("apply");
        const int reads = world.backend->inventoryReads;
        Configuration routed;
        // The settings name the same profile and payload as the record they are applied to.
        routed.profileIdentifier = profileRecord().binding.profileIdentifier;
        routed.vpnPayloadUUID = profileRecord().binding.vpnPayloadUUID;
        routed.protectedSubnets = {{"10.30.0.0", "255.255.0.0"}};
        auto awaited = start(world.model->applyInstalledProfile(profileRecord(), VPNSetting{routed, true}, revision));
        // The busy case is left unsettled, because settling would finish the running operation;
        // the refusal must already have arrived when start() returns.
        if (!c.busyFirst) world.settle();
        ASSERT_TRUE(awaited->done);
        EXPECT_EQ(awaited->error, c.error);
        if (c.error) {
            EXPECT_TRUE(world.backend->requests.empty());
            continue;
        }
        ASSERT_EQ(world.backend->requests.size(), 1u);
        const ControlRequest& sent = world.backend->requests[0];
        EXPECT_EQ(sent.action, "profile");
        ASSERT_TRUE(sent.profile);
        EXPECT_EQ(sent.profile->profileIdentifier, "net.morvell.util.tarnvik.vpn.office");
        // The caller's revision has to reach the helper unchanged.
        EXPECT_EQ(sent.profile->revision, revision);
        EXPECT_FALSE(world.model->busy());
        EXPECT_GT(world.backend->inventoryReads, reads);
    }
}

// The caller of a registration shows its failures itself. The model therefore ends its busy state
// but leaves its own message and error as they were, here the text "shown before".
TEST_F(Model, RegistrationFailuresAreThrownWithoutTouchingMessageOrError) {
    backend.current = helper({record(A)}, {setting(A, "10.20.0.0", "255.255.0.0")});
    w.refreshNow();
    backend.operateFailure = ScriptedBackend::failure(HelperError("Update the helper before changing its settings"));
    model.setError("shown before");
    auto added = start(model.addCreatedVPNSetting(setting(B, "10.40.0.0", "255.255.0.0")));
    EXPECT_TRUE(model.busy());
    w.settle();
    ASSERT_TRUE(added->done);
    EXPECT_EQ(added->error, "Update the helper before changing its settings");
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.error(), "shown before");
    EXPECT_FALSE(model.message());

    // Invalid settings fail on the snapshot, before anything is sent or busy is set.
    const int sent = static_cast<int>(backend.operations.size());
    VPNSetting invalid = setting(B, "10.40.0.1", "255.255.0.0");
    auto refused = start(model.addCreatedVPNSetting(invalid));
    // Done without settling, so the setting was rejected within the call, before any background
    // work.
    ASSERT_TRUE(refused->done);
    EXPECT_EQ(refused->error, "Invalid or non-canonical protected subnet");
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(static_cast<int>(backend.operations.size()), sent);
}

// B has no saved setting, so there is nothing to remove and the call succeeds before the busy
// check matters. Removing A would change the helper's settings and is refused while the other
// operation runs.
TEST_F(Model, RemovingAVPNWithoutSettingsReturnsAtOnceEvenWhileBusy) {
    backend.current = helper({record(A), record(B)}, {setting(A, "10.20.0.0", "255.255.0.0")});
    w.refreshNow();
    model.perform("apply");
    auto removed = start(model.removeCreatedVPNSetting(record(B)));
    EXPECT_TRUE(removed->done);
    EXPECT_FALSE(removed->error);
    auto refused = start(model.removeCreatedVPNSetting(record(A)));
    EXPECT_TRUE(refused->done);
    EXPECT_EQ(refused->error, kWait);
}

// A failed refresh leaves an old snapshot; settings sent afterwards must still hold every VPN the
// helper has, since "configure" replaces its whole file.
TEST_F(Model, SettingsSentAfterAFailedRefreshKeepWhatTheHelperHolds) {
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0");
    const VPNSetting b = setting(B, "10.40.0.0", "255.255.0.0");
    const VPNSetting c = setting(C, "10.60.0.0", "255.255.0.0");
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(AppModel&)> operation;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"add", [&](AppModel& m) { return m.addCreatedVPNSetting(c); },
         {a.configuration.binding(), b.configuration.binding(), c.configuration.binding()}},
        {"remove", [&](AppModel& m) { return m.removeCreatedVPNSetting(record(A)); }, {b.configuration.binding()}},
        {"perform configure",
         [&](AppModel& m) -> QCoro::Task<> {
             // perform() returns nothing to await and carries on by itself, so this task is done
             // at once; settle() is what completes the operation before the checks.
             m.perform("configure");
             co_return;
         },
         {a.configuration.binding(), b.configuration.binding()}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        World world;
        world.backend->current = helper({record(A), record(B), record(C)}, {a});
        world.refreshNow();
        // B is registered meanwhile (another window, the editor), and the next refresh fails.
        world.backend->current.configuration = Preferences{{a, b}};
        // Only this one read fails. Reads after it get the current inventory with A and B, which
        // is how the operation can learn of B although the snapshot lacks it.
        world.backend->nextInventories = {{std::nullopt, ScriptedBackend::failure(PlatformError("launchctl failed"))}};
        world.refreshNow();
        // Confirms that the snapshot is stale and lists A alone. A list built from it would drop
        // B: "add" would send A and C instead of A, B and C.
        ASSERT_EQ(bindings(world.model->snapshot()->configuration), std::vector<std::string>{a.configuration.binding()});

        auto awaited = start(k.operation(*world.model));
        world.settle();
        ASSERT_TRUE(awaited->done);
        EXPECT_FALSE(awaited->error);
        ASSERT_EQ(world.backend->operations.size(), 1u);
        EXPECT_EQ(world.backend->operations[0].first, "configure");
        EXPECT_EQ(bindings(world.backend->operations[0].second), k.sent);
    }
}

TEST_F(Model, AddingReplacesTheVPNsSettingAtTheEnd) {
    const VPNSetting a = setting(A, "10.20.0.0", "255.255.0.0");
    const VPNSetting b = setting(B, "10.40.0.0", "255.255.0.0");
    backend.current = helper({record(A), record(B)}, {a, b});
    w.refreshNow();
    auto added = start(model.addCreatedVPNSetting(setting(A, "10.21.0.0", "255.255.0.0", false)));
    w.settle();
    ASSERT_TRUE(added->done);
    ASSERT_EQ(backend.operations.size(), 1u);
    const Preferences& sent = *backend.operations[0].second;
    ASSERT_EQ(bindings(sent), (std::vector<std::string>{b.configuration.binding(), a.configuration.binding()}));
    EXPECT_EQ(sent.connections[1].configuration.protectedSubnets[0].address, "10.21.0.0");
    EXPECT_FALSE(sent.connections[1].enabled);
}

// ---- quit ----

TEST_F(Model, SuspendForQuitFailsAfterItsWaitWhileBusyStaysStuck) {
    // A local world with a quit wait of one second, so that the timeout can be crossed in two
    // short steps.
    World world(1.0);
    world.model->startObserving();
    world.model->perform("apply");
    // The operation never returns.
    auto suspended = start(world.model->suspendForQuit());
    EXPECT_TRUE(world.model->quitting());
    EXPECT_FALSE(world.model->observing());
    // Advances the queue directly and not through World::advance(), which would also run the
    // executor and let the operation finish. At 0.9 s the wait is still open; at 1.1 s it has
    // passed its limit of 1 s and fails.
    world.queue->advance(0.9);
    EXPECT_FALSE(suspended->done);
    world.queue->advance(0.2);
    ASSERT_TRUE(suspended->done);
    EXPECT_EQ(suspended->error, kWait);
    // The timeout alone does not take the quit back; the model keeps refusing switches until it is
    // told to resume.
    EXPECT_TRUE(world.model->quitting());
    EXPECT_EQ(world.model->temporaryUnavailableReason(record(A)), L10n::text("Quitting Tarnvik…"));
}

TEST_F(Model, ResumedAfterACancelledQuitTheStoreRefreshesAgain) {
    model.startObserving();
    auto suspended = start(model.suspendForQuit());
    // With nothing running there is nothing to wait for, so the task is done without settling or
    // advancing.
    ASSERT_TRUE(suspended->done);
    EXPECT_FALSE(suspended->error);
    // Both ways to a refresh are tried while quitting, an explicit request and a store change, and
    // a full second passes without a read.
    model.scheduleRefresh();
    w.set(key(A, "IPv4"), tunnelIPv4("10.8.0.2"));
    w.advance(1);
    EXPECT_EQ(backend.inventoryReads, 0);

    model.resumeAfterCancelledQuit();
    EXPECT_FALSE(model.quitting());
    // Resuming schedules a refresh of its own, due after the usual 0.25 s, to catch up with what
    // changed in the meantime.
    w.advance(0.25);
    EXPECT_EQ(backend.inventoryReads, 1);
    w.set(key(A, "IPv4"), tunnelIPv4("10.8.0.3"));
    // Delivers the notification before the clock moves, so that the debounce starts now and ends
    // within the next 0.25 s. The second read shows that the store is observed again.
    w.settle();
    w.advance(0.25);
    EXPECT_EQ(backend.inventoryReads, 2);
}

// On the real executor and main queue: the wait ends once an operation held on its detached
// thread is let go.
TEST(ModelThreads, SuspendForQuitReturnsSoonAfterTheRunningOperationEnds) {
    // Does not use the fixture, so it stages the bundle itself; declared first, it outlives the
    // model.
    StagedBundle bundle;
    auto backend = std::make_shared<ScriptedBackend>();
    // Two latches hold the operation in place: the backend opens the first on entering it and then
    // waits for the test to open the second.
    backend->operateEntered = std::make_shared<Latch>();
    backend->operateRelease = std::make_shared<Latch>();
    AppModel::Environment environment;
    environment.backend = backend;
    environment.executor = std::make_shared<QtExecutor>();
    environment.store = platform::makeMemoryDynamicStore();
    environment.mainQueue = QtMainQueue::create();
    AppModel model(std::make_unique<VPNConnectionController>(std::make_shared<DisconnectedConnections>(),
                                                             VPNConnectionController::defaultTimeout, environment.executor),
                   environment);
    model.perform("apply");
    // Waits until the operation is really inside the backend, so that the quit below meets a
    // running operation and not one still to be started. The 5000 ms are an upper limit, not a
    // fixed delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->operateEntered->isOpen(); }, 5000));
    auto suspended = start(model.suspendForQuit());
    // Keeps the event loop turning for a while, giving the quit wait the chance to end too early;
    // it must not, since the operation is still held.
    QTest::qWait(150);
    EXPECT_FALSE(suspended->done);
    backend->operateRelease->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return suspended->done; }, 5000));
    // The operation ended within the default quit wait, so the task finishes without the timeout
    // error.
    EXPECT_FALSE(suspended->error);
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(backend->operations.size(), 1u);
}

} // namespace
} // namespace tarnvik
