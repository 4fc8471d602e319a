/*
 * Checks how the engine finds its VPN service, keeps its journal, applies and limits split
 * routing, retries failures and puts the system's values back. Most tests follow one path: seed
 * the store, start the engine, advance the queue past the debounce delay, change a key or inject a
 * fault, advance again, and compare store, journal and reports. The journal is saved before the
 * store is touched, and stop() or restoreAll() uses the recorded values to undo the split. Reports
 * are mostly compared as whole lists, so tests clear them before the step in question and a
 * surplus line fails too.
 */
#include "SplitEngineFixture.h"

#include "platform/PlistCodec.h"
#include "routing/ConnectionSession.h"
#include "routing/DNSPolicy.h"
#include "routing/HelperError.h"
#include "routing/RoutingPolicy.h"

#include <fstream>
#include <sys/stat.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using Lines = std::vector<std::string>;

// Reads the raw bytes, so a journal can be compared before and after a refused load. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the bytes are on file before the
// mode changes. chmod sets the mode exactly, whatever the umask was and whether or not the file
// already existed.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// ---------------------------------------------------------------- matching and inspection

class SplitEngineMatching : public SplitEngineTest {
protected:
    static constexpr const char* kProfile = "com.example.vpn";
    static constexpr const char* kPayload = "A1B2C3D4-0000-4000-8000-00000000000A";

    // Passing another profile with the default payload gives a near match: the payload UUID fits
    // and only the profile identifier differs.
    void installProfileService(const std::string& id, const char* profile = kProfile, const char* payload = kPayload) {
        set("Setup:/Network/Service/" + id + "/com.apple.payload/PayloadRoot", PlistDict{{"PayloadIdentifier", profile}});
        set("Setup:/Network/Service/" + id + "/com.apple.payload", PlistDict{{"PayloadUUID", payload}});
        set(interfaceKey(id), PlistDict{{"Type", "IPSec"}});
    }

    static Configuration profileConfig(std::optional<std::string> native = std::nullopt) {
        Configuration c;
        c.profileIdentifier = kProfile;
        // Differs from kPayload in letter case alone, so the tests that expect a profile match
        // pass only if the comparison ignores case.
        c.vpnPayloadUUID = "a1b2c3d4-0000-4000-8000-00000000000a";
        c.nativeServiceIdentifier = std::move(native);
        c.protectedSubnets = {{"10.8.0.0", "255.255.0.0"}};
        return c;
    }
};

// The third service has the same payload UUID under another profile, so the UUID alone must not be
// enough for a match. The two real matches are both listed, but inspect() refuses to choose
// between them.
TEST_F(SplitEngineMatching, TwoServicesOfOnePayloadAreAmbiguous) {
    installProfileService("11111111-1111-4111-8111-111111111111");
    installProfileService("22222222-2222-4222-8222-222222222222");
    installProfileService("33333333-3333-4333-8333-333333333333", "com.example.other");
    auto engine = makeEngine(profileConfig());
    EXPECT_EQ(engine->matchingServices(),
              (Lines{"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"}));
    try {
        engine->inspect();
        ADD_FAILURE() << "inspect passed";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Ambiguous profile binding; no changes allowed");
    }
    // The count is reported before the refusal, while the refusal itself reaches the caller only
    // as the exception.
    EXPECT_EQ(reports, Lines{"Matched profile to 2 VPN service(s)."});
}

TEST_F(SplitEngineMatching, ServiceAndNativeFallbackTable) {
    const std::string native = "ABCDEF00-4444-4444-8444-444444444444";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Configuration config;
        Lines expected;
    };
    Configuration lowerService = config();
    lowerService.serviceIdentifier = "9d1b3c2a-6f7e-4a5b-8c9d-0e1f2a3b4c5d";
    // Each case pairs a store layout with a configuration. The fallback cases also show its limit:
    // a native service carrying either a payload or a payload root belongs to some profile and
    // must not be taken for a manually configured one.
    const Case cases[] = {
        {"lower-case service identifier finds the upper-case service", [this] { seed(); }, lowerService, {kService}},
        {"a disconnected IPsec service still matches", [this] { set(interfaceKey(), PlistDict{{"Type", "IPSec"}}); },
         config(), {kService}},
        {"a service of another type does not", [this] { set(interfaceKey(), PlistDict{{"Type", "PPP"}}); }, config(),
         {}},
        {"profile not installed falls back to the native service",
         [&] { set(interfaceKey(native), PlistDict{{"Type", "IPSec"}}); }, profileConfig(native), {native}},
        {"native identifier in lower case",
         [&] { set(interfaceKey(native), PlistDict{{"Type", "IPSec"}}); },
         profileConfig("abcdef00-4444-4444-8444-444444444444"), {native}},
        {"no fallback without a native identifier", [&] { set(interfaceKey(native), PlistDict{{"Type", "IPSec"}}); },
         profileConfig(), {}},
        {"native service that now carries a payload is refused",
         [&] {
             set(interfaceKey(native), PlistDict{{"Type", "IPSec"}});
             set("Setup:/Network/Service/" + native + "/com.apple.payload", PlistDict{{"PayloadUUID", "X"}});
         },
         profileConfig(native), {}},
        {"native service that now carries a payload root is refused",
         [&] {
             set(interfaceKey(native), PlistDict{{"Type", "IPSec"}});
             set("Setup:/Network/Service/" + native + "/com.apple.payload/PayloadRoot", PlistDict{{"PayloadIdentifier", "x"}});
         },
         profileConfig(native), {}},
        {"installed profile wins over the native identifier",
         [&] {
             // Both services are present here, so a result holding just this one shows that the
             // native identifier is not added to a profile match.
             installProfileService("55555555-5555-4555-8555-555555555555");
             set(interfaceKey(native), PlistDict{{"Type", "IPSec"}});
         },
         profileConfig(native), {"55555555-5555-4555-8555-555555555555"}},
    };
    for (const auto& c : cases) {
        // The arrange functions look up the writer when they run, so each one fills the store made
        // here and inherits no keys from the case before.
        freshStore();
        c.arrange();
        EXPECT_EQ(makeEngine(c.config)->matchingServices(), c.expected) << c.what;
    }
}

// The engine is never started and the queue never runs: inspect() does its whole work during the
// call.
TEST_F(SplitEngineMatching, InspectReportsAndWritesNothing) {
    seed();
    const PlistDict before = contents();
    auto engine = makeEngine();
    engine->inspect();
    EXPECT_EQ(reports, (Lines{"Matched profile to 1 VPN service(s).",
                              "VPN " + std::string(kService) + ": interface=utun4, OverridePrimary=absent.",
                              "Read-only check passed; no system state changed."}));
    // Wrapping both sides in PlistValue selects the fixture's PrintTo, so a mismatch prints as
    // XML.
    EXPECT_EQ(PlistValue(contents()), PlistValue(before));
    EXPECT_FALSE(std::filesystem::exists(journal()));

    reports.clear();
    // Only the IPv4 state goes. The interface type stays, so the service is still matched and
    // counted as 1, but it now reads as disconnected, which is a normal result and not an error.
    remove(ipv4Key());
    engine->inspect();
    EXPECT_EQ(reports, (Lines{"Matched profile to 1 VPN service(s).",
                              "VPN " + std::string(kService) + " is disconnected; no state to modify."}));

    set(ipv4Key(), PlistDict{{"InterfaceName", "en0"}});
    // IPv4 state that names an interface but has no addresses is neither a disconnected VPN nor a
    // usable one, so inspect() throws instead of reporting success.
    EXPECT_THROW(engine->inspect(), HelperError);
}

// ---------------------------------------------------------------- journal

class SplitEngineJournal : public SplitEngineTest {
protected:
    // The smallest entry that loads: Original and Applied as dictionaries, with no DNS pair.
    // Several refusal cases take this and spoil one thing.
    static PlistDict entry() { return {{"Original", seedIPv4()}, {"Applied", seedIPv4()}}; }
    static std::string journalBytes(PlistValue binding, PlistValue entries) {
        return plist::toBinary(PlistDict{{"Binding", std::move(binding)}, {"Entries", std::move(entries)}});
    }
};

TEST_F(SplitEngineJournal, SavedBinaryWithMode0600AndDeletedWhenEmpty) {
    seed();
    auto engine = makeEngine();
    // With no umask in force, any permission beyond 0600 that the engine asked for would show up
    // in the file. The mask belongs to the whole process, so it is put back before the checks.
    const mode_t oldMask = ::umask(0);
    engine->start();
    // The first correction after start() is due at once, so pending work can run without advancing
    // the clock.
    queue->runPending();
    ::umask(oldMask);

    struct stat st {};
    ASSERT_EQ(::lstat(journal().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well as the ordinary permissions, so
    // none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string bytes = fileBytes(journal());
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    const PlistValue top = plist::parse(bytes);
    EXPECT_EQ(*top.find("Binding"), PlistValue(config().binding()));
    ASSERT_TRUE(top.find("Entries")->find(kService));
    // Nothing but the journal is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);

    engine->stop();
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineJournal, LoadRefusals) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* sentence;
    };
    // The binding ties a journal to one configuration and is compared exactly: the same UUID in
    // lower case is refused below, although service matching ignores case.
    const std::string binding = config().binding();
    const Case cases[] = {
        {"another binding", journalBytes("service:00000000-0000-4000-8000-000000000000", PlistDict{}),
         "Journal does not match this profile"},
        {"binding in other case", journalBytes("service:9d1b3c2a-6f7e-4a5b-8c9d-0e1f2a3b4c5d", PlistDict{}),
         "Journal does not match this profile"},
        {"top level an array", plist::toBinary(PlistArray{binding}), "Journal does not match this profile"},
        {"no entries", plist::toBinary(PlistDict{{"Binding", binding}}), "Journal does not match this profile"},
        {"entry not a dictionary", journalBytes(binding, PlistDict{{kService, "x"}}),
         "Journal does not match this profile"},
        {"entry keyed by a non-UUID", journalBytes(binding, PlistDict{{"utun4", entry()}}), "Invalid routing journal"},
        {"entry without Applied", journalBytes(binding, PlistDict{{kService, PlistDict{{"Original", seedIPv4()}}}}),
         "Invalid routing journal"},
        {"DNSOriginal without DNSApplied",
         journalBytes(binding, PlistDict{{kService, [] {
                                              // The DNS values must come as a pair. An entry with
                                              // neither loads, as entry() does, but DNSOriginal by
                                              // itself is refused.
                                              auto e = entry();
                                              e["DNSOriginal"] = seedDNS();
                                              return e;
                                          }()}}),
         "Invalid routing journal"},
        {"DNSApplied not a dictionary",
         journalBytes(binding, PlistDict{{kService, [] {
                                              // Here both DNS keys are present and one has the
                                              // wrong type, so checking for presence alone would
                                              // let this entry through.
                                              auto e = entry();
                                              e["DNSOriginal"] = seedDNS();
                                              e["DNSApplied"] = "x";
                                              return e;
                                          }()}}),
         "Invalid routing journal"},
    };

    // Entries already in memory survive every refused load.
    seed();
    auto engine = makeEngine();
    // A valid journal is loaded first so that there is something to lose: a load that cleared the
    // entries before checking the file would leave the size at 0 instead of 1.
    writeFile(journal(), journalBytes(binding, PlistDict{{kService, entry()}}));
    engine->loadJournal();
    ASSERT_EQ(engine->entries().size(), 1u);
    for (const auto& c : cases) {
        writeFile(journal(), c.bytes);
        try {
            engine->loadJournal();
            ADD_FAILURE() << "loaded: " << c.what;
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), c.sentence) << c.what;
        }
        EXPECT_EQ(engine->entries().size(), 1u) << c.what;
        EXPECT_EQ(fileBytes(journal()), c.bytes) << "file left untouched: " << c.what;
    }

    // Not a property list: the platform's error. Writable by others: the ownership sentence.
    writeFile(journal(), "not a plist");
    EXPECT_THROW(engine->loadJournal(), PlatformError);
    // The content is the valid journal from above, so only the 0666 mode can cause this refusal.
    writeFile(journal(), journalBytes(binding, PlistDict{{kService, entry()}}), 0666);
    EXPECT_THROW(engine->loadJournal(), HelperError);
    // No file: success, entries kept.
    std::filesystem::remove(journal());
    engine->loadJournal();
    EXPECT_EQ(engine->entries().size(), 1u);
}

// The directory counts as well as the file, since anyone who can write to it can replace the
// journal. The save fails, and because it comes before the store writes, the whole correction is
// given up.
TEST_F(SplitEngineJournal, SaveRequiresATrustedDirectory) {
    seed();
    ::chmod(directory.c_str(), 0777);
    auto engine = makeEngine();
    engine->start();
    queue->runPending();
    ::chmod(directory.c_str(), 0700);
    EXPECT_FALSE(std::filesystem::exists(journal()));
    // Nothing is written to the store before its journal exists.
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    EXPECT_EQ(reports.back(),
              "Routing correction skipped: Privileged configuration/state must be root-owned and not writable by other users");
}

// ---------------------------------------------------------------- reconcile, restore, lifecycle

class SplitEngineRunning : public SplitEngineTest {
protected:
    std::shared_ptr<SplitEngine> startSplit() {
        seed();
        auto engine = makeEngine();
        engine->start();
        // This one advance covers two passes. The first, due at once, writes the split; the store
        // then notifies the engine of that write, and the pass this schedules after the debounce
        // delay finds everything correct.
        queue->advance(SplitEngine::kDebounceSeconds);
        return engine;
    }
    // Expected values come from the same policy functions, so these tests check when and where the
    // engine applies a policy, not the contents the policy computes.
    static PlistDict splitIPv4() { return RoutingPolicy::desired(seedIPv4(), config()); }
    static PlistDict splitDNS() { return DNSPolicy::desired(seedDNS(), *config().dns); }
    std::string applied() const { return "Applied split routing to VPN " + std::string(kService) + " on utun4."; }
    std::string correct() const { return "Split routing already correct for VPN " + std::string(kService) + "."; }
    // A correction, then the notification of our own write finds everything in place.
    Lines correction() const { return {applied(), correct()}; }
};

TEST_F(SplitEngineRunning, SplitsAConnectedVPNAndStopPutsTheSeedBack) {
    seed();
    const PlistDict seeded = contents();
    auto engine = makeEngine();
    engine->start();
    EXPECT_EQ(PlistValue(contents()), PlistValue(seeded)) << "start itself writes nothing";
    queue->advance(SplitEngine::kDebounceSeconds);

    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(splitIPv4()));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(splitDNS()));
    // Each entry keeps pairs: Original is what the system wrote, Applied what the engine wrote in
    // its place. Having both lets a restore tell its own values from fields changed by others
    // since.
    const PlistDict& entry = engine->entries().at(kService);
    EXPECT_EQ(PlistValue(entry.at("Original")), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(entry.at("Applied")), PlistValue(splitIPv4()));
    EXPECT_EQ(PlistValue(entry.at("DNSOriginal")), PlistValue(seedDNS()));
    EXPECT_EQ(PlistValue(entry.at("DNSApplied")), PlistValue(splitDNS()));
    EXPECT_TRUE(engine->hasManagedRoutingState());
    EXPECT_TRUE(engine->dnsIsApplied(kService));

    engine->stop();
    EXPECT_EQ(PlistValue(contents()), PlistValue(seeded));
    EXPECT_FALSE(std::filesystem::exists(journal()));
    // The single routing write covers a correction that changed both the IPv4 and the DNS key, so
    // the counter does not count keys.
    EXPECT_EQ(reports, (Lines{"Watching this profile for network events; no polling timer.", applied(), correct(),
                              "Restored owned routing fields for VPN " + std::string(kService) + ".",
                              "Stopped. Notification callbacks=" + std::to_string(engine->callbacks()) +
                                  ", routing writes=1."}));
}

TEST_F(SplitEngineRunning, StatusLinesOfEachStateAreReportedOnce) {
    auto engine = startSplit();
    const std::string id = kService;
    struct Step {
        const char* what;
        std::function<void()> change;
        Lines lines;
    };
    const Step steps[] = {
        {"nothing changed: the line after our own write is not repeated",
         [this] { set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}}); }, {}},
        {"connecting again", [this] { set(ipsecKey(), PlistDict{{"Status", 4}}); },
         {"Restored owned routing fields for VPN " + id + ".", "Waiting for VPN " + id + " to finish connecting."}},
        {"connected", [this] { set(ipsecKey(), PlistDict{{"Status", 6}}); }, correction()},
        {"local network overlaps",
         [this] {
             set(ipv4Key(kUplink), PlistDict{{"InterfaceName", "en0"},
                                             {"Addresses", strings({"10.8.1.1"})},
                                             {"SubnetMasks", strings({"255.255.255.0"})}});
         },
         {"Local network overlaps the protected subnet; split correction suspended."}},
        {"overlap gone", [this] { remove(ipv4Key(kUplink)); }, correction()},
        {"tunnel not complete", [this] { set(ipv4Key(), PlistDict{{"InterfaceName", "utun4"}}); },
         {"Routing correction skipped: Waiting for a complete native IPsec IPv4 configuration"}},
        {"disconnected", [this] { remove(ipv4Key()); }, {"VPN " + id + " disconnected; no runtime state recreated."}},
        {"service gone", [this] { remove(interfaceKey()); remove(ipsecKey()); }, {"Waiting for the configured VPN profile."}},
    };
    for (const auto& step : steps) {
        reports.clear();
        step.change();
        // One second leaves room for the pass after the change and for the one that follows the
        // engine's own write, so both lines of correction() arrive within the step.
        queue->advance(1);
        EXPECT_EQ(reports, step.lines) << step.what;
    }
    // Disconnection put the DNS back and emptied the journal.
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    EXPECT_TRUE(engine->entries().empty());
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineRunning, ExternalRewritesAreRateLimitedPerWindow) {
    auto engine = startSplit();
    queue->advance(20); // the first split leaves the window
    auto rewrite = [&] {
        reports.clear();
        set(ipv4Key(), seedIPv4());
        queue->advance(1);
        return reports;
    };
    // Call the first rewrite second 0. The four corrections follow rewrites at seconds 0 to 3, and
    // the rewrite at second 4 is refused. The waits of 1, 2 and 3 s then reach second 10, when the
    // oldest correction is not yet 10 s old, because it ran a debounce delay after its rewrite. It
    // is still too young 0.1 s later, and passes the limit within the following second.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rewrite(), correction()) << "rewrite " << i + 1;
    EXPECT_EQ(rewrite(), Lines{"Routing correction skipped: Repeated external routing rewrites; correction rate limited"});
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    // The first split plus four corrections; the refused attempt is not counted.
    EXPECT_EQ(engine->writes(), 5);
    // A notification meanwhile is refused again, silently, and keeps the retry.
    reports.clear();
    queue->advance(2);
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}});
    queue->advance(3);
    EXPECT_EQ(reports, Lines{});
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    // Once the oldest of the four corrections is 10 s old, the engine corrects on its own: nothing
    // else changes in the store.
    queue->advance(0.1);
    EXPECT_EQ(reports, Lines{});
    queue->advance(1);
    EXPECT_EQ(reports, correction());
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(splitIPv4()));
    EXPECT_EQ(engine->writes(), 6);

    // Refused again after a few more; stopping drops the retry with everything else.
    const Lines limited{"Routing correction skipped: Repeated external routing rewrites; correction rate limited"};
    Lines last;
    // How many rewrites get through depends on which earlier corrections have left the window by
    // now, so the loop runs until the refusal appears, for five rewrites at most.
    for (int i = 0; i < 5 && last != limited; ++i) last = rewrite();
    EXPECT_EQ(last, limited);
    engine->stop();
    // An empty queue shows that the retry was cancelled, not merely that it would do nothing when
    // it ran.
    EXPECT_EQ(queue->pendingCount(), 0u);
    reports.clear();
    queue->advance(20);
    EXPECT_EQ(reports, Lines{});
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
}

// A full disk or a store that refuses writes sends no event once it recovers: the engine tries the
// correction again on its own, sooner at first, then every 30 s, until a stop or its release.
TEST_F(SplitEngineRunning, AnUnwrittenCorrectionIsRetriedWithoutAnEvent) {
    struct Case {
        const char* what;
        std::function<void(bool refuse)> refuse;
    };
    // The two faults strike at different points. A journal failure stops the correction before the
    // store is touched; a store failure comes after the journal has been saved. Both must lead to
    // the same retries.
    const std::vector<Case> cases{
        {"journal", [this](bool on) { files->failMutation = [on] { return on; }; }},
        {"store", [this](bool on) { on ? faults->fail(platform::DynamicStoreOp::Write) : faults->clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshStore();
        // A new queue starts the case without timers left over from the one before, so nextDue()
        // below can only find this engine's retry.
        queue = platform::ManualQueue::create("routing");
        reports.clear();
        seed();
        auto engine = makeEngine();
        c.refuse(true);
        engine->start();
        queue->runPending();
        ASSERT_FALSE(engine->writes());
        // The retries come 1, 2, 4, 8, 16 s apart, then every 30 s; each fails again meanwhile.
        for (double interval : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
            platform::QueueTime due = 0;
            ASSERT_TRUE(queue->nextDue(due));
            EXPECT_DOUBLE_EQ(due - queue->now(), interval);
            queue->advance(interval);
        }
        EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
        // rfind with position 0 tests for a prefix. The rest of the line depends on which fault
        // was injected.
        EXPECT_EQ(reports.back().rfind("Routing correction skipped: ", 0), 0u) << reports.back();

        // Writable again: split within the retry interval, with nothing changed in the store.
        c.refuse(false);
        // 30 s is the longest interval, so a retry must fall within this advance.
        queue->advance(30);
        EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(splitIPv4()));
        EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(splitDNS()));
        EXPECT_TRUE(std::filesystem::exists(journal()));
        // Eight attempts failed before this one, the first and seven retries, and none of them was
        // counted.
        EXPECT_EQ(engine->writes(), 1);

        // Once a correction went through, the next failure starts again at 1 s.
        c.refuse(true);
        set(ipv4Key(), seedIPv4());
        // The attempt runs exactly one debounce delay after the rewrite, so the clock now stands
        // at the moment of failure and the difference below is the pure retry interval: 1 s again,
        // not 30.
        queue->advance(SplitEngine::kDebounceSeconds);
        platform::QueueTime due = 0;
        ASSERT_TRUE(queue->nextDue(due));
        EXPECT_DOUBLE_EQ(due - queue->now(), 1.0);

        // Neither a stopped nor a released engine keeps trying.
        c.refuse(false);
        // The two cases also share out the two ways of ending an engine. Faults are lifted
        // beforehand, so stop() can restore, and so an engine that kept trying would succeed and
        // be noticed.
        if (std::string(c.what) == "journal") {
            engine->stop();
        } else {
            engine.reset();
        }
        EXPECT_EQ(queue->pendingCount(), 0u);
        // Counted after the engine has ended, so the writes of the restore itself are left out.
        // The 60 s that follow are twice the longest retry interval.
        const auto writes = faults->mutations();
        queue->advance(60);
        EXPECT_EQ(faults->mutations(), writes);
        files->failMutation = nullptr;
        faults->clear();
        // Removing a file that does not exist is no error, so this works whether or not the ending
        // above deleted the journal.
        std::filesystem::remove(journal());
    }
}

TEST_F(SplitEngineRunning, DNSAndRoutingCorrectionsCountSeparately) {
    auto engine = startSplit();
    queue->advance(20);
    auto rewrite = [&](const std::string& key, const PlistDict& value) {
        reports.clear();
        set(key, value);
        queue->advance(1);
        return reports;
    };
    // The DNS corrections fall in seconds 0 to 3 and the routing ones in seconds 4 to 7. With one
    // common history the first routing rewrite would already be the fifth correction and be
    // refused. The DNS rewrite at second 8 is refused because all four DNS corrections are still
    // less than 10 s old.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rewrite(dnsKey(), seedDNS()), Lines{}) << "DNS " << i;
        EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(splitDNS())) << "DNS " << i;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rewrite(ipv4Key(), seedIPv4()), correction()) << "routing " << i;
    EXPECT_EQ(rewrite(dnsKey(), seedDNS()),
              Lines{"Routing correction skipped: Repeated external DNS rewrites; correction rate limited"});
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    // The DNS history limited it, so its oldest time decides when the split DNS comes back.
    queue->advance(3);
    // The clock is now at second 12. The oldest DNS correction, from second 0, has left the
    // window, while the oldest routing one, from second 4, would have held the retry back until
    // after second 14.
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(splitDNS()));
}

TEST_F(SplitEngineRunning, ABurstOfNotificationsGivesOneCorrection) {
    auto engine = startSplit();
    const auto callbacks = engine->callbacks();
    const auto writes = engine->writes();
    for (int i = 0; i < 10; ++i) {
        PlistDict rewritten = seedIPv4();
        // A different value each time makes every step a real change to the store, so ten rewrites
        // must give ten notifications.
        rewritten["Rewrite"] = i;
        set(ipv4Key(), rewritten);
        queue->advance(0.01);
    }
    EXPECT_EQ(engine->callbacks(), callbacks + 10);
    EXPECT_EQ(engine->writes(), writes) << "nothing before the debounce delay";
    queue->advance(SplitEngine::kDebounceSeconds);
    EXPECT_EQ(engine->writes(), writes + 1);
    // Leaves time for the pass that follows the engine's own write, which must find nothing more
    // to correct.
    queue->advance(5);
    EXPECT_EQ(engine->writes(), writes + 1);
}

TEST_F(SplitEngineRunning, RoutingOffForTheConnectionKeepsDNSSplit) {
    auto engine = startSplit();
    bool enabled = false;
    // Changing the flag does not wake the engine; it is asked for during a pass. The test
    // therefore changes an unrelated network key to bring one about.
    engine->enabledForConnection = [&] { return enabled; };
    reports.clear();
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}});
    queue->advance(1);
    EXPECT_EQ(reports, Lines{"Split routing off for this VPN connection."});
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(splitDNS()));
    const PlistDict& entry = engine->entries().at(kService);
    EXPECT_EQ(PlistValue(entry.at("Original")), PlistValue(seedIPv4()));
    // Routing is back to the system's values, so Applied equals Original and no routing counts as
    // managed. The entry has to stay all the same, because it holds the DNS value that is still to
    // be restored.
    EXPECT_EQ(PlistValue(entry.at("Applied")), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(entry.at("DNSOriginal")), PlistValue(seedDNS()));
    EXPECT_FALSE(engine->hasManagedRoutingState());
    // What a restart would read: the journal on disk holds what the running engine holds.
    const auto restarted = [&] {
        // This second engine is never started. It only reads the file, so it cannot disturb the
        // running one.
        auto fresh = makeEngine();
        fresh->loadJournal();
        return fresh->entries();
    };
    EXPECT_EQ(restarted(), engine->entries());

    // A conflicting VPN suspends routing the same way.
    enabled = true;
    // Routing is enabled again first, so the conflict is the only reason left for keeping IPv4
    // unsplit.
    engine->conflictsWithConnectedVPN = [] { return true; };
    reports.clear();
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", "x"}});
    queue->advance(1);
    EXPECT_EQ(reports, Lines{"Split routing suspended: another connected VPN has a conflicting subnet or binding."});
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_EQ(restarted(), engine->entries());

    engine->stop();
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineRunning, AReconnectNeverGetsTheOldConnectionsValues) {
    auto engine = startSplit();
    // macOS reconnects with another address and rewrites IPv4, but leaves our split DNS in place.
    PlistDict reconnected = seedIPv4();
    // Address, router and OverridePrimary all differ from the first connection, so any value
    // carried over from the old entry would show in the comparisons below.
    reconnected["Addresses"] = strings({"10.8.0.9"});
    reconnected["Router"] = "10.8.0.9";
    reconnected["OverridePrimary"] = 1;
    set(ipv4Key(), reconnected);
    queue->advance(1);

    const PlistDict& entry = engine->entries().at(kService);
    EXPECT_EQ(PlistValue(entry.at("Original")), PlistValue(reconnected));
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(RoutingPolicy::desired(reconnected, config())));
    // Our own DNS write is never taken for the system's.
    EXPECT_EQ(PlistValue(entry.at("DNSOriginal")), PlistValue(seedDNS()));

    engine->stop();
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(reconnected));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
}

TEST_F(SplitEngineRunning, NothingRunsUnlessStarted) {
    seed();
    const PlistDict seeded = contents();
    auto engine = makeEngine();
    // A direct call before start() must do nothing, even with a connected VPN in the store.
    engine->reconcile();
    EXPECT_EQ(PlistValue(contents()), PlistValue(seeded));

    // Stop right after start: the scheduled correction never runs.
    engine->start();
    engine->stop();
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}});
    queue->advance(5);
    EXPECT_EQ(queue->pendingCount(), 0u);
    // The same holds after a stop: a late call would otherwise apply a split that the finished
    // stop no longer undoes.
    engine->reconcile();
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(engine->callbacks(), 0);
}

// Once a stop has begun, notifications queued ahead of it are skipped instead of worked off.
TEST_F(SplitEngineRunning, QueuedEventsAreSkippedOnceAStopHasBegun) {
    auto engine = startSplit();
    const auto callbacks = engine->callbacks();
    for (int i = 0; i < 3; ++i) set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}, {"N", i}});
    // The three notifications are already queued at this point. They are dropped without being
    // counted or reported, and the stop() further down still restores the VPN in full.
    engine->beginStop();
    reports.clear();
    queue->advance(1);
    EXPECT_EQ(engine->callbacks(), callbacks);
    EXPECT_EQ(reports, Lines{});
    engine->stop();
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineRunning, DestroyingAnEngineCancelsItsWork) {
    seed();
    auto engine = makeEngine();
    engine->start();
    std::weak_ptr<SplitEngine> weak = engine;
    // start() has already queued the first correction. If that queued work held a strong
    // reference, the engine would survive this reset and split the VPN on the next advance.
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "scheduled work must not keep the engine alive";
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}});
    queue->advance(5);
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineRunning, FailedWritesKeepTheJournalForALaterRestore) {
    auto engine = startSplit();
    // Reads still work, so the engine can see its own values in the store and fails only when it
    // tries to put the old ones back.
    faults->fail(platform::DynamicStoreOp::Write);
    faults->fail(platform::DynamicStoreOp::Remove);
    reports.clear();
    EXPECT_THROW(engine->stop(), HelperError);
    EXPECT_EQ(reports.front().rfind("Restore failed for " + std::string(kService) + ": ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(journal()));
    EXPECT_EQ(engine->entries().size(), 1u);

    faults->clear();
    // The failed stop left the entry in memory, so the same engine can restore without loading the
    // journal again.
    engine->restoreAll();
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

// A store that cannot be read is not a VPN that went away: nothing is restored or forgotten until
// it can be read again, and whoever only reads sees the failure.
TEST_F(SplitEngineRunning, AStoreThatCannotBeReadIsNotADisconnection) {
    auto engine = startSplit();
    faults->setFailureDescription("Cannot read the dynamic store: Permission denied");
    faults->fail(platform::DynamicStoreOp::Read);
    // Reading a key and listing keys by pattern are separate operations, and the engine uses both,
    // so both have to fail for the store to count as unreadable.
    faults->fail(platform::DynamicStoreOp::List);
    const std::string failed = "SystemConfiguration read failed: Cannot read the dynamic store: Permission denied";
    reports.clear();
    set("State:/Network/Global/IPv4", PlistDict{{"PrimaryService", kUplink}});
    queue->advance(1);
    EXPECT_EQ(reports, Lines{"Routing correction skipped: " + failed});
    EXPECT_EQ(engine->entries().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(journal()));

    reports.clear();
    EXPECT_THROW(engine->stop(), HelperError);
    EXPECT_EQ(reports, Lines{"Restore failed for " + std::string(kService) + ": " + failed});
    EXPECT_TRUE(std::filesystem::exists(journal()));
    // Releasing the engine after its failed stop leaves the journal on disk as the only record of
    // the original values.
    engine.reset();

    // A restart while the store stays unreadable keeps the journal too.
    auto restarted = makeEngine();
    restarted->loadJournal();
    try {
        restarted->restoreAll();
        ADD_FAILURE() << "restored from an unreadable store";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Some routing state could not be restored; journal retained");
    }
    EXPECT_EQ(restarted->entries().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(journal()));
    // Each way of reading is tried by itself, because one that returned an empty result would look
    // to its caller like a VPN that is not there.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { (void)restarted->matchingServices(); }, [&] { (void)restarted->dictionary(ipv4Key()); },
             [&] { (void)restarted->keys(SplitEngine::kAllIPv4Pattern); }, [&] { restarted->inspect(); },
             [&] { (void)restarted->dnsIsApplied(kService); }, [&] { (void)ConnectionSession::capture(*restarted); }}) {
        try {
            attempt();
            ADD_FAILURE() << "a read of an unreadable store passed";
        } catch (const HelperError& e) {
            EXPECT_EQ(e.what(), failed);
        }
    }

    // Readable again: everything the system had written comes back.
    faults->clear();
    restarted->restoreAll();
    EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4()));
    EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(seedDNS()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(SplitEngineRunning, StartFailures) {
    seed();
    struct Case {
        platform::DynamicStoreOp op;
        const char* sentence;
    };
    for (const auto& c : {Case{platform::DynamicStoreOp::Subscribe, "Cannot subscribe to network notifications"},
                          Case{platform::DynamicStoreOp::SetQueue, "Cannot subscribe to network notifications"}}) {
        faults->clear();
        auto engine = makeEngine();
        // Set after the engine exists, so the fault meets start() and not the creation before it.
        faults->fail(c.op);
        try {
            engine->start();
            ADD_FAILURE() << "started";
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
        // A failed start must not leave the engine marked as started, or later calls would act
        // without any notifications arriving.
        EXPECT_FALSE(engine->isStarted());
    }
    faults->clear();
    // The store session is opened when the engine is created, so this failure comes from
    // makeEngine() and no start() is needed. The fixture's writer is open already and goes to the
    // memory store directly.
    faults->fail(platform::DynamicStoreOp::Open);
    try {
        makeEngine();
        ADD_FAILURE() << "created";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Cannot open SystemConfiguration dynamic store");
    }
}

// A crash at every store write and journal save of a split and of its undoing: a fresh engine's
// restore from the journal always gives back the seed, including keys that were absent before and
// a field a third party changed after our write.
TEST_F(SplitEngineRunning, RestoreAfterACrashAtEveryWrite) {
    // The budget is the number of changes that succeed before the crash: with 0 the first one
    // fails, with 2 the third. Raising it by one each round tries every crash point in turn, until
    // a round finishes with budget to spare.
    for (int budget = 0;; ++budget) {
        freshStore();
        std::filesystem::remove(journal());
        seed();
        int remaining = budget;
        bool crashed = false;
        // Once the budget is used up, crashed stays set and every later change fails too, as for a
        // process that is gone. The stop() below therefore cannot tidy up after the crash.
        auto spend = [&] {
            if (remaining == 0) crashed = true;
            if (crashed) return true;
            --remaining;
            return false;
        };
        // Reads must not use up the budget, so spend() stands behind the operation check and runs
        // for writes and removals only.
        faults->setRule([&](platform::DynamicStoreOp op, const std::string&) {
            return (op == platform::DynamicStoreOp::Write || op == platform::DynamicStoreOp::Remove) && spend();
        });
        // Both copies of spend refer to the same two variables, so store and journal changes count
        // in one common order. Those variables end with the round, which is why the faults are
        // cleared before then.
        files->failMutation = spend;

        auto engine = makeEngine();
        engine->start();
        queue->advance(1);
        try {
            engine->stop();
        } catch (const HelperError&) {
        }
        engine.reset(); // the process is gone

        faults->clear();
        files->failMutation = nullptr;
        PlistDict expected = seedDNS();
        expected["ServerAddresses"] = strings({"192.0.2.53"});
        // Depending on the budget, the store holds the seed or the split at this point. The change
        // is laid over whichever is there, and the expected result is the same.
        PlistDict dns = get(dnsKey())->asDictionary() ? *get(dnsKey())->asDictionary() : PlistDict{};
        dns["ServerAddresses"] = expected["ServerAddresses"];
        set(dnsKey(), dns);

        // A new engine knows only what the journal says. With budget 0 the journal was never
        // saved; loading then succeeds with no entries, and the store still holds the seed.
        auto fresh = makeEngine();
        fresh->loadJournal();
        fresh->restoreAll();
        EXPECT_EQ(PlistValue(*get(ipv4Key())), PlistValue(seedIPv4())) << "crash at write " << budget;
        EXPECT_EQ(PlistValue(*get(dnsKey())), PlistValue(expected)) << "crash at write " << budget;
        EXPECT_FALSE(std::filesystem::exists(journal())) << "crash at write " << budget;
        if (!crashed) {
            // Guards the loop itself: if the faults were not reached, the first round would end
            // uncrashed and the test would pass without trying any crash.
            EXPECT_GE(budget, 7) << "a split and its undoing take at least seven writes";
            break;
        }
    }
}

} // namespace
