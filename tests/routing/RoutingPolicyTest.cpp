/*
 * Checks the routing decisions made on property-list dictionaries, without touching the network. A
 * complete tunnel dictionary is the base, and with() and without() derive each variant by changing
 * one key. The central path is desired(), which adds routes to a live dictionary, followed by
 * restored(), which takes them out again if the connection is still the same one. Further tables
 * cover the overlap with local networks and the matching of services and profiles.
 */
#include "routing/HelperError.h"
#include "routing/RoutingPolicy.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnvik;

namespace {

PlistArray strings(std::initializer_list<const char*> items) { return PlistArray(items.begin(), items.end()); }

// Carries exactly the two keys of a plain route. Cases add a further key through with() to turn it
// into a commented, gateway or interface route.
PlistDict route(const char* destination, const char* mask) {
    return {{"DestinationAddress", destination}, {"SubnetMask", mask}};
}

Configuration serviceConfig(std::vector<Subnet> subnets) {
    Configuration c;
    c.serviceIdentifier = "5C2B9C6E-4B51-4E0F-9E0B-2E9A1F6C1D11";
    c.protectedSubnets = std::move(subnets);
    return c;
}

const Configuration kTwoSubnets = serviceConfig({{"10.1.0.0", "255.255.0.0"}, {"172.16.0.0", "255.240.0.0"}});

// Passes the completeness checks of desired(): a utun name with digits, IPv4 addresses, a router
// that is one of them, and a numeric server address. ConfirmedInterfaceName is an extra key that
// must survive untouched and has no say in the session comparison.
PlistDict tunnel() {
    return {{"InterfaceName", "utun4"},
            {"Addresses", strings({"10.1.2.3"})},
            {"Router", "10.1.2.3"},
            {"ServerAddress", "203.0.113.7"},
            {"ConfirmedInterfaceName", "utun4"}};
}

// Takes the dictionary by value, so the caller's copy stays as it was and calls can be nested to
// change several keys. A key already present is replaced.
PlistDict with(PlistDict d, const std::string& key, PlistValue value) {
    d[key] = std::move(value);
    return d;
}

// Also works on a copy. Erasing a key that is not there changes nothing.
PlistDict without(PlistDict d, const std::string& key) {
    d.erase(key);
    return d;
}

TEST(RoutingPolicyDesired, AddsRoutesAfterExistingOnesInConfigurationOrder) {
    struct Case {
        const char* what;
        PlistDict live;
        PlistArray routes;
    };
    const Case cases[] = {
        {"no routes yet", tunnel(), {route("10.1.0.0", "255.255.0.0"), route("172.16.0.0", "255.240.0.0")}},
        {"foreign routes keep their place",
         with(tunnel(), "AdditionalRoutes", PlistArray{route("192.0.2.0", "255.255.255.0"),
                                                       PlistDict{{"DestinationAddress", "198.51.100.0"}}}),
         {route("192.0.2.0", "255.255.255.0"), PlistDict{{"DestinationAddress", "198.51.100.0"}},
          route("10.1.0.0", "255.255.0.0"), route("172.16.0.0", "255.240.0.0")}},
        {"an identical plain route is not repeated; extra keys do not matter",
         with(tunnel(), "AdditionalRoutes",
              PlistArray{with(route("172.16.0.0", "255.240.0.0"), "Comment", "x")}),
         {with(route("172.16.0.0", "255.240.0.0"), "Comment", "x"), route("10.1.0.0", "255.255.0.0")}},
        {"the same network in other text is another route",
         with(tunnel(), "AdditionalRoutes", PlistArray{route("10.1.0.0", "255.255.0.000")}),
         {route("10.1.0.0", "255.255.0.000"), route("10.1.0.0", "255.255.0.0"), route("172.16.0.0", "255.240.0.0")}},
        {"interface utun followed by many digits",
         with(tunnel(), "InterfaceName", "utun12345"),
         {route("10.1.0.0", "255.255.0.0"), route("172.16.0.0", "255.240.0.0")}},
    };
    for (const auto& c : cases) {
        const PlistDict result = RoutingPolicy::desired(c.live, kTwoSubnets);
        // The expectation starts from the live dictionary, so any other key that desired() dropped
        // or altered would fail the comparison.
        PlistDict expected = c.live;
        expected["OverridePrimary"] = 0;
        expected["AdditionalRoutes"] = c.routes;
        EXPECT_EQ(PlistValue(result), PlistValue(expected)) << c.what;
        // Asks for the kind of number as well as its value, so a zero stored as another kind fails
        // even if it compares equal.
        EXPECT_TRUE(result.at("OverridePrimary").isInteger()) << c.what;
        // On the second run the routes added by the first are already there as plain matches, so
        // nothing may be appended again.
        EXPECT_EQ(PlistValue(RoutingPolicy::desired(result, kTwoSubnets)), PlistValue(result))
            << "idempotent: " << c.what;
    }
    // A live OverridePrimary of 1 becomes 0.
    EXPECT_EQ(RoutingPolicy::desired(with(tunnel(), "OverridePrimary", 1), kTwoSubnets).at("OverridePrimary"),
              PlistValue(0));
}

TEST(RoutingPolicyDesired, ErrorsInStepOrder) {
    // The four sentences stand in the order in which the checks apply. Several cases below break
    // two rules at once and expect the earlier sentence.
    const char* incomplete = "Waiting for a complete native IPsec IPv4 configuration";
    const char* unexpected = "Unexpected existing AdditionalRoutes value";
    const char* defaultRoute = "Existing additional default route; refusing to overwrite it";
    const char* conflicting = "Protected subnet already has a conflicting explicit route";
    const PlistDict defaultRouteEntry = route("0.0.0.0", "0.0.0.0");
    struct Case {
        const char* what;
        PlistDict live;
        const char* sentence;
    };
    const Case cases[] = {
        {"empty dictionary", {}, incomplete},
        {"interface utun without digits", with(tunnel(), "InterfaceName", "utun"), incomplete},
        {"prefix before utun", with(tunnel(), "InterfaceName", "xutun4"), incomplete},
        {"interface ppp0", with(tunnel(), "InterfaceName", "ppp0"), incomplete},
        {"trailing letter", with(tunnel(), "InterfaceName", "utun4a"), incomplete},
        {"interface not a string", with(tunnel(), "InterfaceName", 4), incomplete},
        {"no addresses", without(tunnel(), "Addresses"), incomplete},
        {"empty addresses", with(tunnel(), "Addresses", PlistArray{}), incomplete},
        {"address not IPv4", with(tunnel(), "Addresses", strings({"10.1.2.3", "10.1.2"})), incomplete},
        {"address not a string", with(tunnel(), "Addresses", PlistArray{1}), incomplete},
        {"no router", without(tunnel(), "Router"), incomplete},
        {"router not among addresses", with(tunnel(), "Router", "10.1.2.4"), incomplete},
        {"no server", without(tunnel(), "ServerAddress"), incomplete},
        {"server given as a name", with(tunnel(), "ServerAddress", "vpn.example.com"), incomplete},
        {"incomplete wins over bad routes", with(with(tunnel(), "Router", "x"), "AdditionalRoutes", "x"), incomplete},
        {"routes not an array", with(tunnel(), "AdditionalRoutes", "10.1.0.0"), unexpected},
        {"routes holding a string", with(tunnel(), "AdditionalRoutes", PlistArray{route("1.0.0.0", "255.0.0.0"), "x"}),
         unexpected},
        {"malformed wins over a default route",
         with(tunnel(), "AdditionalRoutes", PlistArray{defaultRouteEntry, 5}), unexpected},
        {"zero mask", with(tunnel(), "AdditionalRoutes", PlistArray{route("192.0.2.0", "0.0.0.0")}), defaultRoute},
        {"default route wins over a conflicting route",
         with(tunnel(), "AdditionalRoutes",
              PlistArray{with(route("10.1.0.0", "255.255.0.0"), "GatewayAddress", "10.1.0.1"), defaultRouteEntry}),
         defaultRoute},
        {"matching route with a gateway",
         with(tunnel(), "AdditionalRoutes",
              PlistArray{with(route("172.16.0.0", "255.240.0.0"), "GatewayAddress", "10.1.0.1")}),
         conflicting},
        {"matching route with an interface, behind a plain duplicate",
         with(tunnel(), "AdditionalRoutes",
              PlistArray{route("10.1.0.0", "255.255.0.0"),
                         with(route("10.1.0.0", "255.255.0.0"), "InterfaceName", "en0")}),
         conflicting},
    };
    for (const auto& c : cases) {
        // The sentence is checked, not just the type, because the wrong check firing first would
        // also throw HelperError. If nothing is thrown, ADD_FAILURE records it and the loop goes
        // on.
        try {
            RoutingPolicy::desired(c.live, kTwoSubnets);
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), c.sentence) << c.what;
        }
    }
    // A mask that is not a string is no default route.
    EXPECT_NO_THROW(RoutingPolicy::desired(
        with(tunnel(), "AdditionalRoutes", PlistArray{PlistDict{{"SubnetMask", 0}}}), kTwoSubnets));
}

TEST(RoutingPolicySameSession, FingerprintFields) {
    // A difference outside the fingerprint fields does not make it another session.
    EXPECT_TRUE(RoutingPolicy::sameSession(tunnel(), without(tunnel(), "ConfirmedInterfaceName")));
    // Two empty dictionaries are equal but identify no connection, so an absent field must not
    // count as a match.
    EXPECT_FALSE(RoutingPolicy::sameSession({}, {}));
    // A field missing on the left, missing on the right, or holding another value is enough on its
    // own to tell sessions apart. For Addresses the replacement is a string instead of an array,
    // which has to count as different too.
    for (const auto& key : RoutingPolicy::fingerprintFields) {
        EXPECT_FALSE(RoutingPolicy::sameSession(without(tunnel(), key), tunnel())) << key;
        EXPECT_FALSE(RoutingPolicy::sameSession(tunnel(), without(tunnel(), key))) << key;
        EXPECT_FALSE(RoutingPolicy::sameSession(with(tunnel(), key, "10.9.9.9"), tunnel())) << key;
    }
}

TEST(RoutingPolicyRestored, PutsBackOwnedFieldsOfTheSameConnection) {
    // The original has OverridePrimary 1 and no AdditionalRoutes, so one field has to be put back
    // and the other removed.
    const PlistDict original = with(tunnel(), "OverridePrimary", 1);
    const PlistDict applied = RoutingPolicy::desired(original, kTwoSubnets);

    // Unchanged since we wrote it: OverridePrimary back to 1, routes removed (absent before).
    auto back = RoutingPolicy::restored(applied, original, applied);
    // Stops here when nothing came back, since the next line dereferences the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(PlistValue(*back), PlistValue(original));

    // Fields absent before are removed again.
    back = RoutingPolicy::restored(RoutingPolicy::desired(tunnel(), kTwoSubnets), tunnel(),
                                   RoutingPolicy::desired(tunnel(), kTwoSubnets));
    ASSERT_TRUE(back);
    EXPECT_EQ(PlistValue(*back), PlistValue(tunnel()));

    // A field changed under us stays as found, the other goes back.
    const PlistArray foreign{route("192.0.2.0", "255.255.255.0")};
    // OverridePrimary still holds the 0 that was applied, so it returns to 1. AdditionalRoutes no
    // longer equals the applied value, so the foreign route stays. Each owned field is judged by
    // itself.
    back = RoutingPolicy::restored(with(applied, "AdditionalRoutes", foreign), original, applied);
    ASSERT_TRUE(back);
    EXPECT_EQ(PlistValue(*back), PlistValue(with(original, "AdditionalRoutes", foreign)));

    // Another connection: every fingerprint field change means nothing is put back.
    for (const auto& [key, value] : std::vector<std::pair<std::string, PlistValue>>{
             {"InterfaceName", "utun5"},
             {"Addresses", strings({"10.1.9.9"})},
             {"Router", "10.1.9.9"},
             {"ServerAddress", "203.0.113.8"}}) {
        PlistDict reconnected = with(applied, key, value);
        // Router and Addresses move together in these two rounds, so the router remains one of the
        // addresses, as in a real reconnect. An incomplete dictionary can then not be the reason
        // for the refusal.
        if (key == "Addresses") reconnected["Router"] = "10.1.9.9";
        if (key == "Router") reconnected["Addresses"] = strings({"10.1.9.9"});
        EXPECT_FALSE(RoutingPolicy::restored(reconnected, original, applied)) << key;
    }
}

TEST(RoutingPolicyOverlapsUplink, LocalNetworksOnly) {
    const Configuration config = serviceConfig({{"192.168.0.0", "255.255.0.0"}});
    // Addresses and masks belong together by position: the first mask goes with the first address.
    auto service = [](const char* name, PlistArray addresses, PlistArray masks) {
        return PlistDict{{"InterfaceName", name}, {"Addresses", addresses}, {"SubnetMasks", masks}};
    };
    struct Case {
        const char* what;
        std::vector<PlistDict> services;
        bool overlaps;
    };
    const Case cases[] = {
        {"no services", {}, false},
        {"local network inside the subnet", {service("en0", strings({"192.168.1.10"}), strings({"255.255.255.0"}))},
         true},
        {"local network containing the subnet", {service("en0", strings({"192.0.0.1"}), strings({"255.0.0.0"}))}, true},
        {"disjoint local network", {service("en0", strings({"10.0.0.2"}), strings({"255.255.255.0"}))}, false},
        {"second pair overlaps",
         {service("en1", strings({"10.0.0.2", "192.168.7.7"}), strings({"255.255.255.0", "255.255.255.0"}))}, true},
        {"later service overlaps",
         {service("en0", strings({"10.0.0.2"}), strings({"255.255.255.0"})),
          service("en1", strings({"192.168.7.7"}), strings({"255.255.255.255"}))},
         true},
        {"tunnel interface", {service("utun3", strings({"192.168.1.10"}), strings({"255.255.255.0"}))}, false},
        {"gif interface", {service("gif0", strings({"192.168.1.10"}), strings({"255.255.255.0"}))}, false},
        {"ipsec interface", {service("ipsec0", strings({"192.168.1.10"}), strings({"255.255.255.0"}))}, false},
        {"point-to-point interface", {service("ppp0", strings({"192.168.1.10"}), strings({"255.255.255.0"}))}, false},
        {"loopback", {service("lo0", strings({"192.168.1.10"}), strings({"255.255.255.0"}))}, false},
        {"arrays of different length",
         {service("en0", strings({"192.168.1.10", "10.0.0.1"}), strings({"255.255.255.0"}))}, false},
        {"masks missing", {PlistDict{{"InterfaceName", "en0"}, {"Addresses", strings({"192.168.1.10"})}}}, false},
        {"no interface name",
         {PlistDict{{"Addresses", strings({"192.168.1.10"})}, {"SubnetMasks", strings({"255.255.255.0"})}}}, false},
        {"address that does not parse skips only that pair",
         {service("en0", strings({"x", "192.168.3.3"}), strings({"255.255.255.0", "255.255.255.0"}))}, true},
        {"non-string element skips the service",
         {service("en0", PlistArray{"192.168.1.10", 5}, strings({"255.255.255.0", "255.255.255.0"}))}, false},
    };
    for (const auto& c : cases) {
        RoutingPolicy::IPv4States shared;
        // overlapsUplink() takes shared pointers to constant values, so each dictionary is copied
        // into one of its own.
        for (const PlistDict& s : c.services) shared.push_back(std::make_shared<const PlistValue>(s));
        EXPECT_EQ(RoutingPolicy::overlapsUplink(shared, config), c.overlaps) << c.what;
    }
}

TEST(RoutingPolicyMatches, NativeServiceTable) {
    const std::optional<PlistDict> none;
    const PlistDict ipsec{{"Type", "IPSec"}};
    const PlistDict ppp{{"Type", "PPP"}};
    struct Case {
        const char* what;
        // An empty optional stands for a dictionary that does not exist and is passed as a null
        // pointer below. That differs from an empty dictionary, which has its own case.
        std::optional<PlistDict> interface, ipsecState;
        bool matches;
    };
    // A string Type decides alone: "IPSec" matches in any state, while "PPP" and "ipsec" fail even
    // with status 6. Only when the interface is absent or has no string Type does the state
    // decide, and then Status must be the number 6. The real 6.0 counts, the text "6" does not.
    const Case cases[] = {
        {"IPSec interface, no state", ipsec, none, true},
        {"IPSec interface, not connected", ipsec, PlistDict{{"Status", 0}}, true},
        {"other type even when connected", ppp, PlistDict{{"Status", 6}}, false},
        {"no interface, connected state", none, PlistDict{{"Status", 6}}, true},
        {"no interface, real status 6", none, PlistDict{{"Status", 6.0}}, true},
        {"empty interface, connected state", PlistDict{}, PlistDict{{"Status", 6}}, true},
        {"interface without string type, connected", PlistDict{{"Type", 1}}, PlistDict{{"Status", 6}}, true},
        {"no interface, status 5", none, PlistDict{{"Status", 5}}, false},
        {"no interface, status as text", none, PlistDict{{"Status", "6"}}, false},
        {"nothing", none, none, false},
        {"type compared exactly", PlistDict{{"Type", "ipsec"}}, PlistDict{{"Status", 6}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoutingPolicy::matchesNativeService(c.interface ? &*c.interface : nullptr,
                                                      c.ipsecState ? &*c.ipsecState : nullptr),
                  c.matches)
            << c.what;
}

TEST(RoutingPolicyMatches, ProfileTable) {
    // The payload UUID is in lower case here and in upper case in the payload dictionary, so the
    // matching case also shows that letter case is ignored for it.
    Configuration profile;
    profile.profileIdentifier = "com.example.Corp";
    profile.vpnPayloadUUID = "a1b2c3d4-0000-4000-8000-000000000001";
    profile.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    const PlistDict root{{"PayloadIdentifier", "com.example.Corp"}};
    const PlistDict payload{{"PayloadUUID", "A1B2C3D4-0000-4000-8000-000000000001"}};
    const PlistDict interface{{"Type", "IPSec"}};
    // Keeps the matching profile fields and adds a service identifier, so the presence of a
    // service binding is the sole reason for the mismatch.
    Configuration bound = profile;
    bound.serviceIdentifier = "5C2B9C6E-4B51-4E0F-9E0B-2E9A1F6C1D11";
    Configuration noIdentifier = profile;
    noIdentifier.profileIdentifier.reset();
    Configuration noUUID = profile;
    noUUID.vpnPayloadUUID.reset();
    struct Case {
        const char* what;
        // Refers to the configurations declared above, which outlive the table.
        const Configuration& config;
        PlistDict root, payload, interface;
        bool matches;
    };
    // Both sides must agree on absence too. A root without an identifier matches only a
    // configuration without one, and the reverse also fails. The number 3 as PayloadIdentifier is
    // treated as no identifier. Unlike the UUID, the identifier is compared with its letter case:
    // "com.example.corp" is not "com.example.Corp". An interface without Type IPSec fails whatever
    // else matches.
    const Case cases[] = {
        {"all match, payload UUID in other case", profile, root, payload, interface, true},
        {"service binding never matches", bound, root, payload, interface, false},
        {"profile identifier case counts", profile, {{"PayloadIdentifier", "com.example.corp"}}, payload, interface,
         false},
        {"other payload UUID", profile, root, {{"PayloadUUID", "A1B2C3D4-0000-4000-8000-000000000002"}}, interface,
         false},
        {"root without identifier, configuration with one", profile, {}, payload, interface, false},
        {"root without identifier, configuration without", noIdentifier, {{"PayloadIdentifier", 3}}, payload,
         interface, true},
        {"root with identifier, configuration without", noIdentifier, root, payload, interface, false},
        {"payload without UUID, configuration with one", profile, root, {}, interface, false},
        {"payload without UUID, configuration without", noUUID, root, {}, interface, true},
        {"empty interface", profile, root, payload, {}, false},
        {"interface of another type", profile, root, payload, {{"Type", "PPP"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoutingPolicy::matchesProfile(c.config, c.root, c.payload, c.interface), c.matches) << c.what;
}

} // namespace
