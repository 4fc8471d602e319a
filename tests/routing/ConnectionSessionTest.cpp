/*
 * Checks how a connected VPN session is captured from system state, validated, and carried inside
 * a temporary request. Capture reads a fake engine's dictionaries together with an interface table
 * and a boot identifier that the fixture installs in place of the system's. The validation tests
 * need none of these and start from one valid session, changed a little per row. The expected
 * results separate three cases throughout: a session, no session, and an error with its exact
 * sentence.
 */
#include "routing/ConnectionSession.h"

#include "platform/BootSession.h"
#include "platform/InterfaceIndex.h"
#include "routing/Outcome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarnvik;
using namespace std::string_literals;
using tarnvik::testing::kPlatformFailure;
using tarnvik::testing::outcome;

namespace {

const std::string kSessionError = "Invalid VPN session";
const std::string kBindingError = "Invalid temporary VPN binding";
const std::string kBootError = "Cannot identify the current boot session";
const std::string kService = "1E2D3C4B-5A69-4788-9900-AABBCCDDEEFF";
const std::string kBoot = "0F0E0D0C-0B0A-4909-8807-060504030201";

// The read operations of a split engine, over a fixed table of dynamic-store dictionaries.
struct FakeEngine {
    // One matching service by default, since capture accepts exactly one; rows clear the list or
    // add a second.
    std::vector<std::string> services{kService};
    std::map<std::string, PlistDict> store;
    std::vector<std::string> matchingServices() const { return services; }
    // A missing key gives nullopt, which is not the same as a stored empty dictionary; the rows
    // for absent state rely on that.
    std::optional<PlistDict> dictionary(const std::string& key) const {
        auto it = store.find(key);
        return it == store.end() ? std::nullopt : std::optional<PlistDict>(it->second);
    }
};

// Capture takes 6 as connected; the table below uses 5 for a connection still being made.
PlistDict connectedIPSec() { return {{"Status", 6}}; }
// The router repeats the tunnel's own address, because validation wants it among the addresses.
PlistDict tunnelIPv4() {
    return {{"InterfaceName", "utun4"},
            {"Addresses", PlistArray{"10.8.0.2"}},
            {"Router", "10.8.0.2"},
            {"ServerAddress", "203.0.113.7"}};
}

// The fields stand in declaration order. They match what the fixture's engine and tables yield,
// index 42 for utun4 included, so a captured session can be compared with this one as a whole. The
// connect time is left unset.
ConnectionSession validSession() {
    return {kService, "utun4", 42, {"10.8.0.2"}, "10.8.0.2", "203.0.113.7", std::nullopt, kBoot};
}

// Installs the interface and boot fakes through static setters, so they apply beyond the test
// object. A test that captures a session must use this fixture, or it would depend on the machine
// running it.
class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // A name missing from this table, such as utun9, stands for an interface whose index is 0.
        platform::InterfaceIndex::setCurrentForTesting(
            std::make_shared<platform::FixedInterfaceIndex>(std::map<std::string, std::uint32_t>{{"utun4", 42}, {"utun7", 7}}));
        boot(kBoot + '\0');
    }
    // Clears both fakes so that a later test does not inherit them.
    void TearDown() override {
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        platform::BootSession::setCurrentForTesting(nullptr);
    }
    // Takes raw bytes, with or without the closing NUL; nullopt stands for an identifier that
    // cannot be read.
    static void boot(std::optional<std::string> bytes) {
        platform::BootSession::setCurrentForTesting(std::make_shared<platform::FixedBootSession>(std::move(bytes)));
    }
    // Stores both dictionaries under keys that contain the service identifier, so capture finds
    // them only if it builds the same keys from the matching service.
    static FakeEngine engine(PlistDict ipsec, PlistDict ipv4) {
        FakeEngine e;
        e.store["State:/Network/Service/" + kService + "/IPSec"] = std::move(ipsec);
        e.store["State:/Network/Service/" + kService + "/IPv4"] = std::move(ipv4);
        return e;
    }
};

// State that is absent, of the wrong type or not connected means no session. State that is
// complete but breaks a rule of the session is an error instead, so callers can tell "not
// connected" from "connected in a way we cannot accept".
TEST_F(Capture, NoSessionInvalidSessionOrSession) {
    // A value replaces the key and nullopt removes it, so each row differs from the good
    // dictionary in one place.
    auto ipv4With = [](const char* key, std::optional<PlistValue> value) {
        auto d = tunnelIPv4();
        if (value)
            d[key] = *value;
        else
            d.erase(key);
        return d;
    };
    PlistArray thirtyThree;
    for (int i = 1; i <= 33; ++i) thirtyThree.push_back("10.8.0." + std::to_string(i));
    const std::string none = "<no session>";
    struct Case {
        const char* what;
        FakeEngine engine;
        std::string result;  // "" for a valid session
    };
    auto noServices = engine(connectedIPSec(), tunnelIPv4());
    noServices.services.clear();
    auto twoServices = engine(connectedIPSec(), tunnelIPv4());
    twoServices.services.push_back("AAAAAAAA-0000-4000-8000-000000000000");
    // The helper always stores both dictionaries, so the key is erased afterwards to make the
    // state absent and not merely empty.
    auto noIPv4 = engine(connectedIPSec(), {});
    noIPv4.store.erase("State:/Network/Service/" + kService + "/IPv4");
    auto noIPSec = engine({}, tunnelIPv4());
    noIPSec.store.erase("State:/Network/Service/" + kService + "/IPSec");
    // A real 6.0 counts as the status 6, but the text "6" does not. Both "two matching services"
    // and "no matching service" give no session: capture does not pick one of several.
    const Case cases[] = {
        {"connected", engine(connectedIPSec(), tunnelIPv4()), ""},
        {"Status as a real", engine({{"Status", 6.0}}, tunnelIPv4()), ""},
        {"no matching service", noServices, none},
        {"two matching services", twoServices, none},
        {"no IPsec state", noIPSec, none},
        {"no Status", engine({{"ConnectTime", 5.0}}, tunnelIPv4()), none},
        {"Status as text", engine({{"Status", "6"}}, tunnelIPv4()), none},
        {"Status 5 (connecting)", engine({{"Status", 5}}, tunnelIPv4()), none},
        {"no IPv4 state", noIPv4, none},
        {"no InterfaceName", engine(connectedIPSec(), ipv4With("InterfaceName", std::nullopt)), none},
        {"Router not text", engine(connectedIPSec(), ipv4With("Router", PlistValue(1))), none},
        {"an address not text", engine(connectedIPSec(), ipv4With("Addresses", PlistValue(PlistArray{"10.8.0.2", 3}))), none},
        {"no ServerAddress", engine(connectedIPSec(), ipv4With("ServerAddress", std::nullopt)), none},
        {"not a tunnel interface", engine(connectedIPSec(), ipv4With("InterfaceName", PlistValue("en0"))), kSessionError},
        {"interface index 0", engine(connectedIPSec(), ipv4With("InterfaceName", PlistValue("utun9"))), kSessionError},
        {"router not among the addresses", engine(connectedIPSec(), ipv4With("Router", PlistValue("10.8.0.1"))), kSessionError},
        {"33 addresses", engine(connectedIPSec(), ipv4With("Addresses", PlistValue(thirtyThree))), kSessionError},
        {"no addresses", engine(connectedIPSec(), ipv4With("Addresses", PlistValue(PlistArray{}))), kSessionError},
        {"server not IPv4", engine(connectedIPSec(), ipv4With("ServerAddress", PlistValue("vpn.example.com"))), kSessionError},
    };
    for (const auto& c : cases) {
        std::string result;
        // If capture throws, the assignment never happens and the error sentence is compared;
        // otherwise the result says whether a session came back.
        const auto failed = outcome([&] { result = ConnectionSession::capture(c.engine) ? "" : none; });
        EXPECT_EQ(failed.empty() ? result : failed, c.result) << c.what;
    }
}

TEST_F(Capture, FieldsConnectTimeAndBoot) {
    auto e = engine(connectedIPSec(), tunnelIPv4());
    const auto first = ConnectionSession::capture(e);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, validSession());

    // Adds an integer to the stored dictionary; the session holds it as the real number 1234.0.
    e.store["State:/Network/Service/" + kService + "/IPSec"]["ConnectTime"] = 1234;
    const auto later = ConnectionSession::capture(e);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->connectTime, 1234.0);
    // The connect time takes part in equality, so a reconnection with the same interface and
    // addresses can be told from the earlier session.
    EXPECT_NE(*later, *first) << "a reported connect time makes another session";

    // The engine still describes a good connection, so the failure comes from the boot identifier
    // alone, which is read again for this capture.
    boot(std::nullopt);
    EXPECT_EQ(outcome([&] { ConnectionSession::capture(e); }), kBootError);
}

// The text ends at the first NUL, and an empty one is refused. At most 255 bytes are accepted with
// the NUL counted: 254 letters and a NUL pass, 255 letters and a NUL make 256 and fail. Being a
// UUID is not required here, as "A" shows; validating the session checks that.
TEST_F(Capture, BootIdentifierSizes) {
    struct Case {
        std::optional<std::string> bytes;
        std::string result;
    };
    // An invalid byte is replaced by U+FFFD, the bytes EF BF BD. The literals are split before "B"
    // because a hex escape takes every hex digit that follows, and B is one.
    const Case cases[] = {
        {std::nullopt, kBootError},
        {"\0"s, kBootError},
        {"A\0"s, "A"},
        {kBoot + '\0', kBoot},
        {kBoot, kBoot},
        {std::string(254, 'B') + '\0', std::string(254, 'B')},
        {std::string(255, 'B') + '\0', kBootError},
        {"AB\0CD\0"s, "AB"},
        {"A\xff" "B\0"s, "A\xEF\xBF\xBD" "B"},
    };
    for (const auto& c : cases) {
        boot(c.bytes);
        std::string result;
        const auto failed = outcome([&] { result = ConnectionSession::bootIdentifier(); });
        EXPECT_EQ(failed.empty() ? result : failed, c.result) << c.bytes.value_or("<unreadable>").size();
    }
}

TEST(ConnectionSessionValidate, EachCheck) {
    auto with = [](auto change) {
        auto s = validSession();
        change(s);
        return s;
    };
    // NaN compares false with every number, so a test for "less than zero" alone would let it
    // through; it needs a row of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        ConnectionSession session;
        bool valid;
    };
    // The largest accepted list. Its row makes the last address the router, so the search for the
    // router must reach the end.
    std::vector<std::string> thirtyTwo;
    for (int i = 1; i <= 32; ++i) thirtyTwo.push_back("10.8.0." + std::to_string(i));
    const Case cases[] = {
        {"valid", validSession(), true},
        {"lower-case UUIDs", with([](auto& s) { s.service = "1e2d3c4b-5a69-4788-9900-aabbccddeeff"; s.boot = "0f0e0d0c-0b0a-4909-8807-060504030201"; }), true},
        {"service not a UUID", with([](auto& s) { s.service = "service"; }), false},
        {"boot not a UUID", with([](auto& s) { s.boot = kBoot + "0"; }), false},
        {"interface utun", with([](auto& s) { s.interface = "utun"; }), false},
        {"interface with a line feed", with([](auto& s) { s.interface = "utun4\n"; }), false},
        {"interface of 32 bytes", with([](auto& s) { s.interface = "utun" + std::string(28, '1'); }), true},
        {"interface of 33 bytes", with([](auto& s) { s.interface = "utun" + std::string(29, '1'); }), false},
        {"index 0", with([](auto& s) { s.interfaceIndex = 0; }), false},
        {"32 addresses", with([&](auto& s) { s.addresses = thirtyTwo; s.router = thirtyTwo.back(); }), true},
        {"address with NUL", with([](auto& s) { s.addresses.push_back("10.8.0.3\0"s); }), false},
        {"router differs in text", with([](auto& s) { s.router = "10.8.0.02"; }), false},
        {"server not IPv4", with([](auto& s) { s.server = ""; }), false},
        {"connect time 0", with([](auto& s) { s.connectTime = 0.0; }), true},
        {"connect time -0", with([](auto& s) { s.connectTime = -0.0; }), true},
        {"connect time -1", with([](auto& s) { s.connectTime = -1.0; }), false},
        {"connect time infinite", with([&](auto& s) { s.connectTime = inf; }), false},
        {"connect time NaN", with([&](auto& s) { s.connectTime = nan; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { c.session.validate(); }), c.valid ? "" : kSessionError) << c.what;
}

// The limit counts bytes, not characters: "é" takes two, so 2046 letters and "é" make 2048 and
// pass. One letter more gives 2049 bytes but only 2048 characters, which a count of characters
// would accept.
TEST(TemporaryRequestValidate, BindingLimitsThenSession) {
    struct Case {
        const char* what;
        std::string binding;
        std::string sentence;
    };
    const Case cases[] = {
        {"2048 bytes", std::string(2046, 'b') + "é", ""},
        {"2049 bytes", std::string(2047, 'b') + "é", kBindingError},
        {"empty", "", kBindingError},
        {"line feed", "service:A\nB", kBindingError},
        {"zero-width space", "service:A\u200BB", kBindingError},
        {"invalid UTF-8", "service:\xff", kBindingError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { TemporaryRequest{c.binding, validSession(), true}.validate(); }), c.sentence) << c.what;
    auto badSession = validSession();
    badSession.interfaceIndex = 0;
    EXPECT_EQ(outcome([&] { TemporaryRequest{"service:" + kService, badSession, false}.validate(); }), kSessionError);
    // Both parts are wrong here, and the binding's sentence must win.
    EXPECT_EQ(outcome([&] { TemporaryRequest{"", badSession, false}.validate(); }), kBindingError) << "binding first";
}

TEST(TemporaryRequestCoding, OptionalConnectTimeAndRequiredKeys) {
    auto session = validSession();
    const TemporaryRequest request{"service:" + kService, session, true};
    auto plist = request.toPlist();
    const auto& sessionPlist = *plist.asDictionary()->at("session").asDictionary();
    // An unset connect time leaves the key out of the encoded session.
    EXPECT_EQ(sessionPlist.count("connectTime"), 0u);
    EXPECT_TRUE(sessionPlist.at("interfaceIndex").isInteger());
    const auto decoded = TemporaryRequest::fromPlist(plist);
    EXPECT_EQ(decoded.session, session);
    EXPECT_TRUE(decoded.enabled);

    // A fraction must survive the round trip, so the time may not be stored as an integer.
    session.connectTime = 12.5;
    EXPECT_EQ(ConnectionSession::fromPlist(session.toPlist()), session);

    // Each broken variant is a copy; the original must stay intact, since later variants start
    // from it.
    auto noBoot = plist;
    noBoot.asDictionary()->at("session").asDictionary()->erase("boot");
    EXPECT_EQ(outcome([&] { TemporaryRequest::fromPlist(noBoot); }), kPlatformFailure);
    // A negative index must fail to decode and not wrap round to a large positive one.
    auto negativeIndex = plist;
    (*negativeIndex.asDictionary()->at("session").asDictionary())["interfaceIndex"] = -1;
    EXPECT_EQ(outcome([&] { TemporaryRequest::fromPlist(negativeIndex); }), kPlatformFailure);
    // An unknown key is ignored, in contrast to the missing and out-of-range values above.
    auto extra = plist;
    (*extra.asDictionary())["other"] = 1;
    EXPECT_EQ(TemporaryRequest::fromPlist(extra).binding, request.binding);
}

} // namespace
