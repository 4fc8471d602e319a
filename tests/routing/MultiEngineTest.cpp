/*
 * These tests run several VPNs' split routing engines together under one MultiEngine, against a
 * store and files in which failures can be injected. The usual path is to put a VPN's state in the
 * store, build the engines from saved settings, start them and advance the queue, then look for
 * the added routes, the reported lines, the stored override records and the journals on disk.
 * Overrides reach the engines through a store in the test directory and take effect on a refresh
 * or at a start. The stop must put back each dictionary as the system wrote it, and a journal
 * stays behind only where that did not succeed. The last two tests use a real queue and real
 * signals instead.
 */
#include "SplitEngineFixture.h"

#include "platform/BootSession.h"
#include "platform/InterfaceIndex.h"
#include "routing/HelperError.h"
#include "routing/MultiEngine.h"
#include "routing/RoutingPolicy.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <unistd.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kBoot = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

struct VPN {
    std::string service;
    std::string interface;
    std::string address;
    Subnet subnet;
};

const VPN kA{"AAAAAAAA-0000-4000-8000-000000000001", "utun4", "10.8.0.2", {"10.8.0.0", "255.255.0.0"}};
const VPN kB{"BBBBBBBB-0000-4000-8000-000000000002", "utun5", "10.8.128.2", {"10.8.128.0", "255.255.128.0"}};
const VPN kC{"CCCCCCCC-0000-4000-8000-000000000003", "utun6", "172.20.0.2", {"172.20.0.0", "255.255.0.0"}};

class MultiEngineTest : public SplitEngineTest {
protected:
    void SetUp() override {
        SplitEngineTest::SetUp();
        // The boot identifier is given with a trailing zero byte, while session() stores kBoot
        // without one, so the override tests also cover reading an identifier that ends that way.
        platform::BootSession::setCurrentForTesting(
            std::make_shared<platform::FixedBootSession>(std::string(kBoot) + std::string(1, '\0')));
        // These indexes must agree with the ones session() writes, since a stored override is tied
        // to the session it was made for.
        platform::InterfaceIndex::setCurrentForTesting(std::make_shared<platform::FixedInterfaceIndex>(
            std::map<std::string, std::uint32_t>{{"utun4", 14}, {"utun5", 15}, {"utun6", 16}}));
    }
    // Both replacements are set through static functions and would otherwise outlive this test, so
    // they are cleared before the base fixture goes.
    void TearDown() override {
        platform::BootSession::setCurrentForTesting(nullptr);
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        SplitEngineTest::TearDown();
    }

    // The router is the VPN's own address. A session whose router is not among its addresses is
    // refused as invalid, so a test that changes one has to change the other.
    static PlistDict tunnel(const VPN& vpn) {
        return {{"InterfaceName", vpn.interface},
                {"Addresses", PlistArray{vpn.address}},
                {"Router", vpn.address},
                {"ServerAddress", "203.0.113.7"}};
    }
    // All three keys are needed for a VPN to count as connected;
    // ConflictsNeedTheOtherVPNConnectedAndOn sets the interface key alone and expects B to be
    // ignored.
    void connect(const VPN& vpn) {
        set(interfaceKey(vpn.service), PlistDict{{"Type", "IPSec"}});
        set(ipsecKey(vpn.service), PlistDict{{"Status", 6}});
        set(ipv4Key(vpn.service), tunnel(vpn));
    }
    // The enabled flag is the saved default, which applies whenever no temporary override is
    // stored for the VPN's current session.
    static VPNSetting setting(const VPN& vpn, bool enabled = true) {
        Configuration c;
        c.serviceIdentifier = vpn.service;
        c.protectedSubnets = {vpn.subnet};
        return {c, enabled};
    }
    // Builds the session that matches what connect() puts in the store. If address, router,
    // interface index or boot identifier drifted from the live values, the override would no
    // longer describe the running connection. Interfaces other than utun4 and utun5 get index 16.
    static ConnectionSession session(const VPN& vpn, const std::string& router = "") {
        const std::string r = router.empty() ? vpn.address : router;
        return {vpn.service, vpn.interface, vpn.interface == "utun4" ? 14u : vpn.interface == "utun5" ? 15u : 16u,
                {r}, r, "203.0.113.7", std::nullopt, kBoot};
    }

    // Each call makes a new store object on the same directory, so test and engine share records
    // only through that directory and a test reads what was really saved.
    SessionOverrideStore runtime() const { return SessionOverrideStore(directory); }
    // Writes a request as a fresh one: not acknowledged and without an error, both of which the
    // engine fills in later. The record is keyed by the VPN's binding, so a second request for the
    // same VPN replaces the first one whole.
    void storeOverride(const VPN& vpn, bool enabled, const char* id = "5E0B1C2D-0000-4000-8000-00000000AAAA") {
        runtime().update([&](SessionOverrides& set) {
            set.records["service:" + vpn.service] = SessionOverride{id, session(vpn), enabled, false, std::nullopt};
        });
    }

    // Without a runtime store the engines know no temporary overrides and work from the saved
    // settings alone. The report callback holds a plain pointer to the fixture, so the result must
    // not outlive the test.
    std::shared_ptr<MultiEngine> makeMulti(std::vector<VPNSetting> settings, bool withRuntime = true) {
        return MultiEngine::create(Preferences{std::move(settings)}, (directory / "state.plist").string(),
                                   withRuntime ? std::optional<SessionOverrideStore>(runtime()) : std::nullopt,
                                   [this](const std::string& line) { reports.push_back(line); }, {faults, files},
                                   queue);
    }
    // The AdditionalRoutes key is what shows that split routing is applied. A VPN without any IPv4
    // state counts as not split.
    bool split(const VPN& vpn) {
        auto v = get(ipv4Key(vpn.service));
        return v && v->find("AdditionalRoutes");
    }
    bool reported(const std::string& line) const { return std::count(reports.begin(), reports.end(), line) > 0; }
};

TEST_F(MultiEngineTest, OverlappingVPNsSuspendEachOtherUntilOneIsSwitchedOff) {
    connect(kA);
    connect(kB);
    auto multi = makeMulti({setting(kA), setting(kB)});
    multi->start();
    queue->advance(1);
    // Neither VPN wins a conflict: both stay untouched, whatever their order in the settings.
    EXPECT_FALSE(split(kA));
    EXPECT_FALSE(split(kB));
    EXPECT_TRUE(reported("Split routing suspended: another connected VPN has a conflicting subnet or binding."));

    storeOverride(kA, false);
    reports.clear();
    // The refresh is run on the routing queue, where the engines do the rest of their work.
    queue->sync([&] { multi->refreshOverrides(); });
    queue->advance(1);
    EXPECT_FALSE(split(kA));
    // A is still connected, but being switched off it no longer takes part in the conflict, so B
    // gets its routes without any change of its own.
    EXPECT_TRUE(split(kB));
    EXPECT_TRUE(reported("Split routing off for this VPN connection."));
    EXPECT_TRUE(reported("Applied split routing to VPN " + kB.service + " on utun5."));
    const SessionOverride stored = runtime().read().records.at("service:" + kA.service);
    // The acknowledgement without an error tells whoever made the request that it has taken
    // effect.
    EXPECT_TRUE(stored.acknowledged);
    EXPECT_FALSE(stored.error);

    queue->sync([&] { multi->stop(); });
    EXPECT_EQ(PlistValue(*get(ipv4Key(kB.service))), PlistValue(tunnel(kB)));
}

TEST_F(MultiEngineTest, ConflictsNeedTheOtherVPNConnectedAndOn) {
    connect(kA);
    set(interfaceKey(kB.service), PlistDict{{"Type", "IPSec"}});
    auto multi = makeMulti({setting(kA), setting(kB)});
    multi->start();
    queue->advance(1);
    EXPECT_TRUE(split(kA)) << "B is not connected";

    // B connects while A is already split. The conflict has to be found then too, and A's routes
    // withdrawn, not just B's withheld.
    connect(kB);
    queue->advance(1);
    EXPECT_FALSE(split(kA));
    EXPECT_FALSE(split(kB));
    queue->sync([&] { multi->stop(); });

    // Saved default off for B: A is not blocked by it. Two settings bound to one service block
    // each other whatever their subnets.
    reports.clear();
    // B is still connected from above, so only its saved default keeps it out of the conflict.
    auto second = makeMulti({setting(kA), setting(kB, false)});
    second->start();
    queue->advance(1);
    EXPECT_TRUE(split(kA));
    queue->sync([&] { second->stop(); });

    // A profile falling back to A's service meets A there, though their subnets do not meet.
    reports.clear();
    // The configuration names no service of its own and reaches A's through the native service
    // identifier. B is connected but not among the third set's settings, so the shared service is
    // the only thing left that can suspend A.
    VPNSetting fallback = setting(kC);
    fallback.configuration.serviceIdentifier.reset();
    fallback.configuration.profileIdentifier = "com.example.vpn";
    fallback.configuration.vpnPayloadUUID = "0E0E0E0E-0000-4000-8000-000000000009";
    fallback.configuration.nativeServiceIdentifier = kA.service;
    auto third = makeMulti({setting(kA), fallback});
    third->start();
    queue->advance(1);
    EXPECT_FALSE(split(kA));
    EXPECT_TRUE(reported("Split routing suspended: another connected VPN has a conflicting subnet or binding."));
    queue->sync([&] { third->stop(); });

    // The same service identifier in lower case is still the same binding, although the subnets
    // differ. The refusal comes from building the engines, before any start.
    VPNSetting sameService = setting(kA);
    sameService.configuration.serviceIdentifier = "aaaaaaaa-0000-4000-8000-000000000001";
    sameService.configuration.protectedSubnets = {kC.subnet};
    EXPECT_THROW(makeMulti({setting(kA), sameService}), HelperError) << "same binding twice is refused";
}

TEST_F(MultiEngineTest, AnOverrideExpiresWhenItsRouterChanges) {
    connect(kA);
    storeOverride(kA, false);
    auto multi = makeMulti({setting(kA)});
    multi->start();
    queue->advance(1);
    EXPECT_FALSE(split(kA));
    EXPECT_TRUE(runtime().read().records.at("service:" + kA.service).acknowledged);

    PlistDict reconnected = tunnel(kA);
    // The new router must be among the addresses, or the session would be invalid instead of
    // changed, and an invalid session does not expire an override. The old address stays in second
    // place, so its mere presence must not keep the override alive.
    reconnected["Addresses"] = PlistArray{"10.8.0.3", "10.8.0.2"};
    reconnected["Router"] = "10.8.0.3";
    set(ipv4Key(kA.service), reconnected);
    queue->advance(1);
    // The record is removed and not just passed over. With it gone, the saved default of enabled
    // decides, and the routes appear in the same pass.
    EXPECT_TRUE(runtime().read().records.empty());
    EXPECT_TRUE(split(kA)) << "the saved default applies again";
    queue->sync([&] { multi->stop(); });
}

// Every engine hears of every change, and each asks for the expiry; the expiry captures every VPN
// while a temporary request is stored. Done once per engine that would be N x N captures for one
// change: the engines share one. Without a request nothing can expire and nothing is captured.
TEST_F(MultiEngineTest, OneChangeCapturesEachVPNOnce) {
    struct Counting final : platform::InterfaceIndex {
        mutable std::atomic<int> lookups{0};
        std::uint32_t index(const std::string& name) const override {
            ++lookups;
            return name == "utun4" ? 14 : name == "utun5" ? 15 : 16;
        }
    };
    // With A's request: the expiry's capture of A and C, and A's own correction asking whether A is
    // on (C's look at the other VPNs passes A by: their subnets and services cannot meet).
    for (const auto& [request, captures] : {std::pair{false, 0}, std::pair{true, 3}}) {
        auto counting = std::make_shared<Counting>();
        platform::InterfaceIndex::setCurrentForTesting(counting);
        connect(kA);
        connect(kC);
        // The request agrees with the saved default, so both rounds end with the same routes and
        // differ only in whether something could expire.
        if (request) storeOverride(kA, true);
        auto multi = makeMulti({setting(kA), setting(kC)});
        multi->start();
        queue->advance(1);
        ASSERT_TRUE(split(kA) && split(kC));
        EXPECT_EQ(multi->overrides().records.size(), request ? 1u : 0u);

        // The start makes captures of its own, so counting begins only here. Round differs between
        // the two passes, which makes the global state really change in the second one as well.
        counting->lookups = 0;
        set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}, {"Round", request}});
        queue->advance(1);
        EXPECT_EQ(counting->lookups, captures) << (request ? "with" : "without") << " a request";
        queue->sync([&] { multi->stop(); });
    }
}

// The corrections that follow one change each look at every other VPN and at every service's IPv4
// state. Read once for all of them, what one change costs in reads of a VPN's state does not grow
// with the number of VPNs configured.
TEST_F(MultiEngineTest, OneChangeReadsEachVPNsStateAsOftenWhateverTheNumberOfVPNs) {
    // D's subnet meets neither A's nor C's, so adding it changes the number of VPNs and not the
    // outcome for the others. Its interface is not in the fixture's index table, so the table is
    // replaced.
    const VPN kD{"DDDDDDDD-0000-4000-8000-000000000004", "utun7", "172.21.0.2", {"172.21.0.0", "255.255.0.0"}};
    platform::InterfaceIndex::setCurrentForTesting(std::make_shared<platform::FixedInterfaceIndex>(
        std::map<std::string, std::uint32_t>{{"utun4", 14}, {"utun6", 16}, {"utun7", 17}}));
    // D is connected in both rounds, even when it is not configured. The store holds the same
    // services each time, and only the number of engines varies.
    for (const VPN* vpn : {&kA, &kC, &kD}) connect(*vpn);
    std::mutex mutex;
    std::map<std::string, int> reads;
    // The rule is used as a probe: it returns false, so no operation fails, and it notes which
    // keys are read or listed.
    faults->setRule([&](platform::DynamicStoreOp op, const std::string& key) {
        std::lock_guard lock(mutex);
        if (op == platform::DynamicStoreOp::Read || op == platform::DynamicStoreOp::List) ++reads[key];
        return false;
    });
    std::map<std::size_t, std::map<std::string, int>> perSize;
    for (const std::vector<VPNSetting>& settings : {std::vector<VPNSetting>{setting(kA), setting(kC)},
                                                    std::vector<VPNSetting>{setting(kA), setting(kC), setting(kD)}}) {
        SCOPED_TRACE(settings.size());
        auto multi = makeMulti(settings);
        multi->start();
        queue->advance(1);
        ASSERT_TRUE(split(kA) && split(kC));
        // Drops the reads made by the start, so that just those caused by the next change are
        // compared.
        reads.clear();
        set("State:/Network/Global/IPv4",
            PlistDict{{"PrimaryService", kUplink}, {"Round", static_cast<std::int64_t>(settings.size())}});
        queue->advance(1);
        EXPECT_EQ(reads[SplitEngine::kAllIPv4Pattern], 1) << "one list of the IPv4 states for every correction";
        perSize[settings.size()] = reads;
        queue->sync([&] { multi->stop(); });
    }
    // With two and with three VPNs configured the counts must be equal per key. If each correction
    // read the other VPNs for itself, the third engine would add a read of A's and C's keys.
    for (const std::string& key : {ipsecKey(kA.service), ipv4Key(kA.service), interfaceKey(kC.service)})
        EXPECT_EQ(perSize[2][key], perSize[3][key]) << key;
}

TEST_F(MultiEngineTest, AnOffOverrideThatCannotTakeEffectIsAcknowledgedWithAnError) {
    connect(kA);
    auto multi = makeMulti({setting(kA)});
    multi->start();
    queue->advance(1);
    // The routes must be in place first, or the failing write below would have nothing to undo.
    ASSERT_TRUE(split(kA));
    // The override is stored, but the routing write that would put the fields back fails.
    storeOverride(kA, false);
    // Reads still work, so the engine sees the request and decides on it; only carrying it out
    // fails.
    faults->fail(platform::DynamicStoreOp::Write);
    queue->sync([&] { multi->refreshOverrides(); });
    const SessionOverride stored = runtime().read().records.at("service:" + kA.service);
    // Acknowledged means that the request was dealt with, not that it succeeded. The error beside
    // it makes the difference, and without the acknowledgement the requester could not tell a
    // failure from a request nobody has read yet.
    EXPECT_TRUE(stored.acknowledged);
    EXPECT_EQ(stored.error, std::optional<std::string>(
                                "Temporary split-routing change could not be applied; check VPN status and subnet overlap."));
    // The stop has to write the original fields back, so the failure is lifted before it.
    faults->clear();
    queue->sync([&] { multi->stop(); });
}

TEST_F(MultiEngineTest, ANewerRequestStoredWhileTheEngineWorksKeepsItsOwnRecord) {
    connect(kA);
    auto multi = makeMulti({setting(kA)});
    multi->start();
    queue->advance(1);
    ASSERT_TRUE(split(kA));
    const char* older = "5E0B1C2D-0000-4000-8000-00000000AAAA";
    const char* newer = "5E0B1C2D-0000-4000-8000-00000000BBBB";
    storeOverride(kA, false, older);
    // The routing write for the older request is where the newer one lands: after the engine read
    // the records and before it acknowledges.
    bool replaced = false;
    // The rule serves as a hook in the middle of the engine's work. It returns false, so the
    // routing write itself succeeds, and the flag lets only the first write store the newer
    // request.
    faults->setRule([&](platform::DynamicStoreOp op, const std::string&) {
        if (op == platform::DynamicStoreOp::Write && !replaced) {
            replaced = true;
            storeOverride(kA, true, newer);
        }
        return false;
    });
    queue->sync([&] { multi->refreshOverrides(); });
    faults->setRule(nullptr);
    ASSERT_TRUE(replaced);
    const SessionOverride stored = runtime().read().records.at("service:" + kA.service);
    // Both requests sit under the same key, so the key alone cannot tell them apart. The outcome
    // may be recorded only if the stored identifier is still the one the engine acted on; here it
    // is not, and the newer record has to stay as it was written.
    EXPECT_EQ(stored.id, newer);
    EXPECT_TRUE(stored.enabled);
    EXPECT_FALSE(stored.acknowledged) << "the older request's outcome was taken for the newer one";
    EXPECT_FALSE(stored.error);

    // The next pass applies and acknowledges the newer request itself.
    queue->sync([&] { multi->refreshOverrides(); });
    queue->advance(1);
    EXPECT_TRUE(split(kA));
    EXPECT_TRUE(runtime().read().records.at("service:" + kA.service).acknowledged);
    queue->sync([&] { multi->stop(); });
}

// The stop writes every VPN's restore in one store change. A VPN whose restore cannot be written
// keeps its journal, and only that one: the others are restored and their journals go.
TEST_F(MultiEngineTest, TheStopRestoresEveryVPNAndKeepsExactlyTheUnrestoredJournals) {
    const VPN kD{"DDDDDDDD-0000-4000-8000-000000000004", "utun7", "172.22.0.2", {"172.22.0.0", "255.255.0.0"}};
    const std::vector<VPN> vpns{kA, kC, kD};
    for (const auto& vpn : vpns) connect(vpn);
    // Taken before any engine runs, this is the state that has to come back at the end of each
    // round.
    const PlistDict seeded = contents();
    auto journal = [&](const VPN& vpn) { return directory / ("service-" + vpn.service + ".plist"); };
    // The cast gives both list elements the same pointer type; a bare nullptr would keep the type
    // of the list from being deduced.
    for (const VPN* failing : {static_cast<const VPN*>(nullptr), &kC}) {
        SCOPED_TRACE(failing ? failing->service : "no failure");
        auto multi = makeMulti({setting(kA), setting(kC), setting(kD)}, false);
        multi->start();
        queue->advance(1);
        // The journal is there as long as the routes are, since after a crash it is the only
        // record of the earlier values.
        for (const auto& vpn : vpns) ASSERT_TRUE(split(vpn) && std::filesystem::exists(journal(vpn)));
        const std::string refused = failing ? failing->service : "none";
        // The rule looks at the key and not at the operation, so for the failing VPN everything on
        // its keys is refused, while the same stop has to carry through the restore of the other
        // two.
        faults->setRule([&](platform::DynamicStoreOp, const std::string& key) {
            return key.find(refused) != std::string::npos;
        });
        if (failing) EXPECT_THROW(queue->sync([&] { multi->stop(); }), HelperError);
        else queue->sync([&] { multi->stop(); });
        faults->setRule(nullptr);
        for (const auto& vpn : vpns) {
            // Journal and routes must go together: a journal without routes would be left over,
            // and routes without a journal could not be undone later.
            const bool kept = failing && vpn.service == failing->service;
            EXPECT_EQ(std::filesystem::exists(journal(vpn)), kept) << vpn.service;
            EXPECT_EQ(split(vpn), kept) << vpn.service;
        }
        // What is left is restored at the next start.
        makeMulti({setting(kA), setting(kC), setting(kD)}, false)->restoreAll();
        EXPECT_EQ(PlistValue(contents()), PlistValue(seeded));
    }
}

// A crash during the stop, before its store change or after it and before the journals went: the
// next start restores from the journals, and the store is byte for byte what the system wrote.
TEST_F(MultiEngineTest, ACrashDuringTheStopIsRestoredByTheNextStart) {
    connect(kA);
    connect(kC);
    // Comparing the encoded bytes is stricter than comparing values: it also notices a number that
    // came back in another type.
    const std::string seeded = plist::toBinary(PlistValue(contents()));
    const std::vector<std::pair<const char*, std::function<void()>>> crashes{
        {"before the store change", [this] { faults->failMutationsAfter(0); }},
        {"before the journals went", [this] { files->failMutation = [] { return true; }; }},
    };
    for (const auto& [when, crash] : crashes) {
        SCOPED_TRACE(when);
        auto multi = makeMulti({setting(kA), setting(kC)}, false);
        multi->start();
        queue->advance(1);
        ASSERT_TRUE(split(kA) && split(kC));
        crash();
        EXPECT_THROW(queue->sync([&] { multi->stop(); }), HelperError);
        faults->clear();
        files->failMutation = nullptr;
        // The engines are destroyed before the recovery, so nothing they remember can help it.
        multi.reset();
        makeMulti({setting(kA), setting(kC)}, false)->restoreAll();
        EXPECT_EQ(plist::toBinary(PlistValue(contents())), seeded);
        EXPECT_TRUE(std::filesystem::is_empty(directory) ||
                    !std::filesystem::exists(directory / ("service-" + kA.service + ".plist")));
    }
}

TEST_F(MultiEngineTest, ARestoreFailureInTheStopReachesTheCallerWithTheJournalKept) {
    connect(kA);
    connect(kC);
    auto multi = makeMulti({setting(kA), setting(kC)});
    multi->start();
    queue->advance(1);
    ASSERT_TRUE(split(kA));
    ASSERT_TRUE(split(kC));
    // Only A's restore fails; C is put back all the same.
    faults->setRule([&](platform::DynamicStoreOp op, const std::string& key) {
        return (op == platform::DynamicStoreOp::Write || op == platform::DynamicStoreOp::Remove) &&
               key.find(kA.service) != std::string::npos;
    });
    // The error comes after the other VPNs have been handled; the checks below on C would fail if
    // the stop gave up at A.
    try {
        queue->sync([&] { multi->stop(); });
        ADD_FAILURE() << "stopped";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Some VPN routing state could not be restored");
    }
    faults->setRule(nullptr);
    EXPECT_TRUE(std::filesystem::exists(directory / ("service-" + kA.service + ".plist")));
    EXPECT_TRUE(split(kA));
    EXPECT_FALSE(std::filesystem::exists(directory / ("service-" + kC.service + ".plist")));
    EXPECT_EQ(PlistValue(*get(ipv4Key(kC.service))), PlistValue(tunnel(kC)));
}

TEST_F(MultiEngineTest, AnInvalidLiveSessionMakesExpiryFailAndKeepsTheStore) {
    connect(kA);
    storeOverride(kA, false);
    PlistDict broken = tunnel(kA);
    broken["Router"] = "10.8.0.99";
    set(ipv4Key(kA.service), broken);
    auto multi = makeMulti({setting(kA)});
    multi->start();
    EXPECT_TRUE(reported("Temporary routing state unavailable: Invalid VPN session"));
    // A session that cannot be captured says nothing about whether the request still belongs to
    // it. The record therefore stays on disk, while the engines work without any overrides in the
    // meantime.
    EXPECT_EQ(runtime().read().records.size(), 1u);
    EXPECT_TRUE(multi->overrides().records.empty());
    queue->sync([&] { multi->stop(); });
}

// With no VPN configured no stored override can belong to one, so the start clears them. Stop,
// restore and inspect must also get by with an empty list of engines.
TEST_F(MultiEngineTest, NoVPNsPrunesEveryOverride) {
    storeOverride(kA, true);
    auto multi = makeMulti({});
    multi->start();
    EXPECT_TRUE(runtime().read().records.empty());
    multi->stop();
    multi->restoreAll();
    multi->inspect();
}

TEST_F(MultiEngineTest, AStartFailureStopsEveryEngine) {
    connect(kA);
    connect(kC);
    int subscriptions = 0;
    // Lets the first subscription succeed and fails the second, so the start breaks off with one
    // engine already listening and others not yet.
    faults->setRule([&](platform::DynamicStoreOp op, const std::string&) {
        return op == platform::DynamicStoreOp::Subscribe && ++subscriptions == 2;
    });
    auto multi = makeMulti({setting(kA), setting(kB), setting(kC)});
    try {
        multi->start();
        ADD_FAILURE() << "started";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Cannot subscribe to network notifications");
    }
    // All three engines report a stop, the one that subscribed as well as the ones that did not.
    // Zero routing writes shows that the failure came before any correction.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "Stopped. Notification callbacks=0, routing writes=0."), 3);
    for (const auto& [s, engine] : multi->entries()) EXPECT_FALSE(engine->isStarted());
    // Goes on well past the failure, so that a correction still scheduled by the first engine
    // would show up as routes here.
    queue->advance(5);
    EXPECT_FALSE(split(kA));
    EXPECT_FALSE(split(kC));
}

TEST_F(MultiEngineTest, RestoreAllGoesOnPastABadJournal) {
    const std::vector<VPN> vpns{kA, kB, kC};
    std::vector<VPNSetting> settings;
    for (const auto& vpn : vpns) {
        connect(vpn);
        settings.push_back(setting(vpn, true));
    }
    // What an earlier run left behind for B and C; A's journal belongs to another VPN.
    for (const auto& vpn : {kB, kC}) {
        // Both dictionaries are made with A's configuration, which does no harm: a restore
        // compares the live state with the journal's Applied entry and does not work out the
        // routes again. Since the two are equal, Original is put back.
        const PlistDict applied = RoutingPolicy::desired(tunnel(vpn), settings[0].configuration);
        set(ipv4Key(vpn.service), applied);
        const PlistDict journal{
            {"Binding", "service:" + vpn.service},
            {"Entries", PlistDict{{vpn.service, PlistDict{{"Original", tunnel(vpn)}, {"Applied", applied}}}}}};
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before its mode is set and before an engine reads it.
        std::ofstream((directory / ("service-" + vpn.service + ".plist")).string()) << plist::toBinary(journal);
        ::chmod((directory / ("service-" + vpn.service + ".plist")).c_str(), 0600);
    }
    const std::string bad = (directory / ("service-" + kA.service + ".plist")).string();
    // The file has the name of A's journal but names C's binding inside. Restoring from it could
    // write one VPN's values over another's, so it must be refused and kept.
    std::ofstream(bad) << plist::toBinary(PlistDict{{"Binding", "service:" + kC.service}, {"Entries", PlistDict{}}});
    ::chmod(bad.c_str(), 0600);

    auto multi = makeMulti(settings, false);
    try {
        // A's bad journal comes first in the settings, so B and C are restored only if the loop
        // carries on after an error and reports it at the end.
        multi->restoreAll();
        ADD_FAILURE() << "restored";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Some VPN journals could not be restored; recovery files retained");
    }
    // The log says which file and why.
    EXPECT_TRUE(reported("Journal " + bad + " not restored: Journal does not match this profile")) << ::testing::PrintToString(reports);
    EXPECT_TRUE(std::filesystem::exists(bad));
    for (const auto& vpn : {kB, kC}) {
        EXPECT_EQ(PlistValue(*get(ipv4Key(vpn.service))), PlistValue(tunnel(vpn))) << vpn.service;
        EXPECT_FALSE(std::filesystem::exists(directory / ("service-" + vpn.service + ".plist"))) << vpn.service;
    }
}

TEST_F(MultiEngineTest, PreferencesAreValidatedBeforeAnythingIsBuilt) {
    VPNSetting escaping;
    escaping.configuration.profileIdentifier = "com.example.vpn";
    // A relative path in place of a UUID. The valid setting for A in front of it does not help:
    // the list is refused as a whole.
    escaping.configuration.vpnPayloadUUID = "../../../etc/x";
    escaping.configuration.protectedSubnets = {kA.subnet};
    int opened = 0;
    faults->setRule([&](platform::DynamicStoreOp op, const std::string&) {
        // Counts the openings of the store and lets them all succeed. Zero at the end proves that
        // the check came before any engine was built, and not that a failed opening stopped it.
        opened += op == platform::DynamicStoreOp::Open;
        return false;
    });
    try {
        makeMulti({setting(kA), escaping});
        ADD_FAILURE() << "created";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Invalid profile binding or protected subnet list");
    }
    EXPECT_EQ(opened, 0);
}

// A refresh requested while the daemon was still starting is not lost. (First in this program: once
// a source for the signal exists, a pending one is read at once.)
TEST(MultiEngineSignal, ASIGUSR1PendingBeforeTheSourceRunsTheAction) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The signal has to be blocked before it is sent, since the default action of SIGUSR1 ends the
    // process. Blocked, it stays pending until the source is there to take it.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    auto queue = platform::SerialQueue::create(MultiEngine::kQueueLabel);
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    auto source = MultiEngine::makeRoutingSignal(queue, [&] {
        std::lock_guard lock(mutex);
        done = true;
        ran.notify_all();
    });
    // The action may have run before this point. The done flag covers that, as the wait checks it
    // first and a notification sent earlier is not missed.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(ran.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    // The mutex is released before the cancel, so an action still waiting for it can finish.
    lock.unlock();
    source->cancel();
}

TEST(MultiEngineSignal, SIGUSR1RunsTheActionOnTheRoutingQueue) {
    auto queue = platform::SerialQueue::create(MultiEngine::kQueueLabel);
    std::mutex mutex;
    std::condition_variable ran;
    int runs = 0;
    bool onQueue = true;
    // The result is gathered over all runs: one delivery off the queue turns onQueue false for
    // good, whatever the later ones do.
    auto source = MultiEngine::makeRoutingSignal(queue, [&] {
        std::lock_guard lock(mutex);
        onQueue = onQueue && queue->isCurrent();
        ++runs;
        ran.notify_all();
    });
    // Signals of this kind do not queue up: several sent while one is pending arrive as one. Each
    // round therefore waits for its own run before the next signal is sent, or five signals could
    // give fewer than five runs.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= i; })) << "delivery " << i;
    }
    EXPECT_TRUE(onQueue);
    source->cancel();
}

} // namespace
