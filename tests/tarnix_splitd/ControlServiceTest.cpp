// The control service's own rules, with its operations replaced: the shutdown flag, recovery
// failures and how failures become reply texts.

#include "DaemonFixture.h"

#include "control/ControlConstants.h"
#include "control/InstalledProfileRouting.h"
#include "routing/SplitEngine.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "tarnix_splitd/ControlService.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarnvik;

namespace {

// Converts the encoder's std::string to the byte container that execute() takes.
PlistData bytes(const PlistValue& v) {
    const std::string s = plist::toBinary(v);
    return PlistData(s.begin(), s.end());
}

// Builds the smallest request the service accepts for an action. Only "profile" gets a body here;
// "shutdown" consists of its action alone. The three identifiers satisfy the request check, so the
// replaced profile operation is reached.
PlistData requestFor(const std::string& action) {
    PlistDict r{{"action", PlistValue(action)}};
    if (action == "profile") {
        r["profile"] = PlistDict{{"profileIdentifier", PlistValue("com.example.vpn")},
                                 {"payloadUUID", PlistValue("0E0E0E0E-0000-4000-8000-000000000002")},
                                 {"revision", PlistValue("0F0F0F0F-0000-4000-8000-000000000001")}};
    }
    return bytes(r);
}

// Runs the service with each operation replaced by a lambda that appends its name to the log, so a
// test can assert which operations ran and in what order. The lambdas capture this and read the
// members when called, so a test may change profileAction or shutdownFailures after the service
// exists. The service is declared last because make() needs the members above it to be
// constructed.
struct Service : ::testing::Test {
    std::vector<std::string> log;
    // How many of the coming shutdown calls throw before one succeeds.
    int shutdownFailures = 0;
    std::function<void()> profileAction = [] {};
    std::shared_ptr<ControlService> service = make(true);

    // With false the service gets an empty Profile function, which stands for a service that has
    // no profile operation.
    std::shared_ptr<ControlService> make(bool withProfile) {
        auto s = ControlService::create([this](const Preferences&) { log.push_back("configure"); },
                                        [this] { log.push_back("refresh"); },
                                        [this] {
                                            // Logged before the possible throw, so a failed
                                            // attempt shows in the log too.
                                            log.push_back("shutdown");
                                            // The post-decrement yields the old, nonzero count:
                                            // with 1 the call throws and leaves 0, and the next
                                            // call stops at the first test and succeeds without
                                            // going below zero.
                                            if (shutdownFailures > 0 && shutdownFailures--)
                                                throw HelperError("Some VPN routing state could not be restored");
                                        },
                                        withProfile ? ControlService::Profile([this](const InstalledProfileRouting&) {
                                            log.push_back("profile");
                                            profileAction();
                                        })
                                                    : ControlService::Profile());
        // Records the hook instead of ending the process, so the test can go on and check that it
        // fired.
        s->exitAfterRecoveryFailure = [this] { log.push_back("exit"); };
        return s;
    }

    // Turns the callback interface into a blocking call. No error becomes "ok", a failure becomes
    // its text. The lambda refers to the local promise, so the function must not return before the
    // reply has come.
    std::string execute(const PlistData& request, PlistData token = {}) {
        std::promise<std::optional<std::string>> reply;
        service->execute(request, std::move(token), [&](std::optional<std::string> e) { reply.set_value(e); });
        auto text = reply.get_future().get().value_or("ok");
        // What the call does after its reply has run too.
        service->queue()->sync([] {});
        return text;
    }

    // The status query as a blocking call, with data and error kept apart so that a test can check
    // both. Unlike execute(), it does not drain the queue after the reply.
    std::pair<std::optional<PlistData>, std::optional<std::string>> status() {
        std::promise<std::pair<std::optional<PlistData>, std::optional<std::string>>> reply;
        service->temporaryStatus([&](std::optional<PlistData> d, std::optional<std::string> e) {
            reply.set_value({std::move(d), std::move(e)});
        });
        return reply.get_future().get();
    }
};

// The stopping flag follows the outcome of the shutdown operation: after the failure a profile
// request still runs, after the success every later call gets the same refusal.
TEST_F(Service, AFailedShutdownKeepsServingASuccessfulOneEndsEveryLaterCall) {
    shutdownFailures = 1;
    EXPECT_EQ(execute(requestFor("shutdown")), "Some VPN routing state could not be restored");
    EXPECT_EQ(execute(requestFor("profile")), "ok");
    EXPECT_EQ(execute(requestFor("shutdown")), "ok");
    EXPECT_EQ(execute(requestFor("profile")), "The helper is stopping.");
    // One byte that is no property list. The answer is still the stopping text and not a parse
    // error, so the flag is looked at before the request is decoded.
    EXPECT_EQ(execute(PlistData{'x'}), "The helper is stopping.");
    auto [data, error] = status();
    EXPECT_FALSE(data);
    EXPECT_EQ(error, "The helper is stopping.");
    // Both shutdown attempts and the one profile call between them; the refused calls left no
    // entry.
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "profile", "shutdown"}));
}

TEST_F(Service, ARecoveryFailureIsAnsweredThenEndsTheProcess) {
    profileAction = [] { throw DaemonRecoveryFailure(); };
    EXPECT_EQ(execute(requestFor("profile")), "Routing configuration recovery failed; recovery files were retained.");
    // The "exit" entry can be expected here because execute() waits for the queue after the reply;
    // without that wait this check would race with the hook.
    EXPECT_EQ(log, (std::vector<std::string>{"profile", "exit"}));

    // Any other failure is only answered.
    log.clear();
    // The exception's own text becomes the reply unchanged, and the exit hook stays silent.
    profileAction = [] { throw PlatformError("The file couldn't be opened."); };
    EXPECT_EQ(execute(requestFor("profile")), "The file couldn't be opened.");
    EXPECT_EQ(log, std::vector<std::string>{"profile"});
}

// Sends requests that must fail on their form or their token, and then checks that no operation
// was called for any of them.
TEST_F(Service, RequestsAreCheckedBeforeAnyOperationRuns) {
    struct Case {
        const char* what;
        PlistData request;
        PlistData token;
        std::string reply;
    };
    // Both configure cases carry a well-formed default configuration, so it is the token that gets
    // them refused: an empty one and one of 31 bytes receive the same text.
    const Case cases[] = {
        {"not a property list", PlistData{'n', 'o'}, {}, plist::kParseError},
        {"an array", bytes(PlistArray{}), {}, "Invalid control request"},
        {"configure without a grant", bytes(PlistDict{{"action", PlistValue("configure")}, {"configuration", Preferences{}.toPlist()}}), {}, "Invalid authorization token"},
        {"configure with a short token", bytes(PlistDict{{"action", PlistValue("configure")}, {"configuration", Preferences{}.toPlist()}}), PlistData(31, 1), "Invalid authorization token"},
        {"temporary without a request", bytes(PlistDict{{"action", PlistValue("temporary")}}), {}, "Invalid temporary routing request"},
    };
    // The label is streamed so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(execute(c.request, c.token), c.reply) << c.what;
    EXPECT_TRUE(log.empty());
}

TEST_F(Service, WithoutAProfileOperationRegistrationsAreRefused) {
    // The request below is the one other tests see accepted, so the absent operation is the only
    // difference.
    service = make(false);
    EXPECT_EQ(execute(requestFor("profile")), "Invalid configuration request");
}

} // namespace

// Temporary requests against a live connection in a fresh platform root; the engines' part
// (acknowledging, pruning) is played by the refresh operation.

namespace {

// Uses the real override store and a real connection, but no daemon. applyTemporary() stores a
// record, the refresh operation hands the stored set to the engines function, and the call then
// judges what became of its record.
class Temporary : public tarnvik::testing::DaemonRoot {
protected:
    // What the engines do to the stored records during a refresh. The default leaves them
    // untouched, so a request stays unacknowledged. It is read at each refresh, so tests can
    // replace it at any time.
    std::function<void(SessionOverrides&)> engines = [](SessionOverrides&) {};
    std::shared_ptr<ControlService> service;
    std::optional<ConnectionSession> session;
    // The key under which the records of this VPN are stored.
    const std::string binding = "service:" + tarnvik::testing::kVpn;

    void SetUp() override {
        DaemonRoot::SetUp();
        // A skip in the base SetUp returns only from that function; without this check the steps
        // below would run with no platform root.
        if (IsSkipped()) return;
        install();
        connectVpn();
        service = ControlService::create([](const Preferences&) {},
                                         [this] {
                                             SessionOverrideStore(ControlConstants::runtimeDirectory(), true)
                                                 .update([this](SessionOverrides& set) { engines(set); });
                                         },
                                         [] {}, nullptr);
        // Captured from the live state, so the VPN has to be connected first.
        session = ConnectionSession::capture(*SplitEngine::readOnly(settings().connections[0].configuration));
        ASSERT_TRUE(session);
    }

    // Calls the service directly, past request decoding and the queue, and turns an exception into
    // its text in the way execute() replies do.
    std::string apply(const ConnectionSession& s) {
        try {
            service->applyTemporary(TemporaryRequest{binding, s, false});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "ok";
    }
};

TEST_F(Temporary, TheOutcomeIsWhatTheEnginesDidWithTheRecord) {
    struct Case {
        const char* what;
        std::function<void(SessionOverrides&)> engines;
        std::string result;
    };
    // The cases run in turn against one store, and the last must stay last: the checks after the
    // loop look at the record it leaves behind. Acknowledgement alone is not success, since a
    // record with an error set yields that error.
    const Case cases[] = {
        {"acknowledged", [](SessionOverrides& set) { for (auto& [b, r] : set.records) r.acknowledged = true; }, "ok"},
        {"acknowledged with an error",
         [](SessionOverrides& set) {
             // The comma makes both assignments one loop body.
             for (auto& [b, r] : set.records) r.acknowledged = true, r.error = "Temporary split-routing change could not be applied; check VPN status and subnet overlap.";
         },
         "Temporary split-routing change could not be applied; check VPN status and subnet overlap."},
        {"pruned", [](SessionOverrides& set) { set.records.clear(); }, "The VPN disconnected before the temporary change completed"},
        {"never acknowledged", [](SessionOverrides&) {}, "Temporary routing change is awaiting the helper; refresh its status"},
    };
    for (const auto& c : cases) {
        engines = c.engines;
        EXPECT_EQ(apply(*session), c.result) << c.what;
    }
    // The unacknowledged record stays and may still take effect.
    auto stored = SessionOverrideStore(ControlConstants::runtimeDirectory(), true).read();
    // Fatal on absence, because at() on the next line would throw.
    ASSERT_EQ(stored.records.count(binding), 1u);
    EXPECT_FALSE(stored.records.at(binding).acknowledged);
}

TEST_F(Temporary, ANewerRequestsRecordIsNeitherTakenNorOverwritten) {
    // While this request waits, a newer one for the same VPN replaces its record and is
    // acknowledged: that outcome is not this request's, and the newer record stays.
    const SessionOverride newer{"5E0B1C2D-0000-4000-8000-00000000BBBB", *session, true, true, std::nullopt};
    engines = [&](SessionOverrides& set) { set.records[binding] = newer; };
    // A replaced record is reported just like a pruned one.
    EXPECT_EQ(apply(*session), "The VPN disconnected before the temporary change completed");
    const auto stored = SessionOverrideStore(ControlConstants::runtimeDirectory(), true).read();
    ASSERT_EQ(stored.records.count(binding), 1u);
    EXPECT_EQ(stored.records.at(binding), newer);
}

TEST_F(Temporary, ARequestForAnotherConnectionIsRefusedBeforeAnythingIsStored) {
    // Only the addresses and the router differ from the live connection; everything else matches.
    ConnectionSession other = *session;
    other.addresses = {"10.8.0.99"};
    other.router = "10.8.0.99";
    EXPECT_EQ(apply(other), "The VPN connection changed; try again on the current connection");
    // The default engines function removes nothing, so an empty store means that no record was
    // ever written.
    EXPECT_TRUE(SessionOverrideStore(ControlConstants::runtimeDirectory(), true).read().records.empty());
}

// A store that cannot be read says nothing about the connections: both calls fail instead of
// taking every VPN for disconnected.
TEST_F(Temporary, AnUnreadableStoreFailsTheStatusQueryAndTheRequest) {
    // Damaged only now, after SetUp has captured a valid session. The header is that of a binary
    // property list, but what follows cannot be decoded.
    writeFile(root / "var/run/platform/dynamic-store.plist", "bplist00 damaged", 0644);
    std::promise<std::pair<std::optional<PlistData>, std::optional<std::string>>> reply;
    service->temporaryStatus([&](std::optional<PlistData> d, std::optional<std::string> e) {
        reply.set_value({std::move(d), std::move(e)});
    });
    auto future = reply.get_future();
    // The bounded wait turns a reply that never comes into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [data, error] = future.get();
    EXPECT_FALSE(data);
    // rfind() with position 0 tests for a prefix; the detail after it is left open.
    EXPECT_EQ(error.value_or("").rfind("SystemConfiguration read failed: ", 0), 0u) << error.value_or("(none)");
    EXPECT_EQ(apply(*session).rfind("SystemConfiguration read failed: ", 0), 0u);
}

} // namespace
