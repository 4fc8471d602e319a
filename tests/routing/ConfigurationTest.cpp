/*
 * Checks how a split-routing configuration is parsed, validated, named and stored as a property
 * list. The tests climb from single texts (an address, a domain) to subnets and DNS settings, and
 * then to the whole configuration, whose validation brings the smaller checks together. Most are
 * tables whose rows name one input and the exact error sentence it must give, with an empty
 * sentence for success. Two builders supply valid configurations, one bound to a service and one
 * to a profile, and rows break them one field at a time. Nothing here touches the network or the
 * disk.
 */
#include "routing/Configuration.h"
#include "routing/HelperError.h"
#include "platform/PlatformError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "routing/Outcome.h"

using namespace tarnvik;
using tarnvik::testing::outcome;
using namespace std::string_literals;

namespace {

// The tests compare whole sentences, so changing a word in the library's message fails them even
// if the check itself still works.
const std::string kSubnetError = "Invalid or non-canonical protected subnet";
const std::string kDNSError =
    "Invalid split DNS settings; use internal DNS servers within the VPN subnet and domain names without wildcards";
// One sentence covers both a bad binding and an empty or repeating subnet list, so a failing row
// can be told apart only by its label.
const std::string kBindingError = "Invalid profile binding or protected subnet list";

// The same identifier in both cases: configurations are built with the lower-case form, and names
// derived from them are expected in the upper-case one.
const std::string kUUID = "6f1c2e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kUUIDUpper = "6F1C2E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6";
const std::string kOtherUUID = "0A0B0C0D-1111-2222-3333-444455556666";

TEST(SubnetNumber, ParsesOnlyFourPlainDecimalOctets) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> number;
    };
    const Case cases[] = {
        {"10.1.2.3", 0x0A010203u},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"256.0.0.0", std::nullopt},
        {"010.1.0.0", std::nullopt},
        {"10.1.0", std::nullopt},
        {"10.1.0.0.0", std::nullopt},
        {"10..0.0", std::nullopt},
        {"10.1.0.0.", std::nullopt},
        {" 10.1.0.0", std::nullopt},
        {"10.1.0.0 ", std::nullopt},
        {"+10.1.0.0", std::nullopt},
        {"0x0A.1.0.0", std::nullopt},
        {"10.0.0.0\0junk"s, std::nullopt},
        {"10.0.0.0\0"s, std::nullopt},
        {"1000.0.0.0", std::nullopt},
        {"", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Subnet::number(c.text), c.number) << c.text;
}

TEST(SubnetValidate, CanonicalSubnetsOnly) {
    struct Case {
        std::string address, mask;
        bool valid;
    };
    const Case cases[] = {
        {"10.1.0.0", "255.255.0.0", true},
        {"10.1.2.3", "255.255.255.255", true},
        {"0.0.0.0", "128.0.0.0", true},
        {"10.1.0.1", "255.255.0.0", false},
        {"10.0.0.0", "255.0.255.0", false},
        {"10.0.0.0", "0.0.0.0", false},
        {"010.1.0.0", "255.255.0.0", false},
        {"10.1.0.0", "255.255.0.0\0"s, false},
        {"10.1.0.0\0"s, "255.255.0.0", false},
        {"10.1.0.0", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { Subnet{c.address, c.mask}.validate(); }), c.valid ? "" : kSubnetError)
            << c.address << "/" << c.mask;
}

TEST(SubnetOverlaps, SharedAddressesAndUnparsableTexts) {
    const Subnet ten{"10.0.0.0", "255.0.0.0"};
    EXPECT_TRUE(ten.overlaps("10.1.0.0", "255.255.0.0"));
    EXPECT_TRUE(ten.overlaps("10.200.3.4", "255.255.255.255"));
    EXPECT_FALSE(ten.overlaps("11.0.0.0", "255.0.0.0"));
    // Here both masks cover two octets, and 10.0 differs from 10.1, so neither subnet holds an
    // address of the other. The extra parentheses keep the macro from splitting its argument at
    // the commas in the braces.
    EXPECT_FALSE((Subnet{"10.0.0.0", "255.255.0.0"}.overlaps("10.1.0.0", "255.255.0.0")));
    // One unparsable text makes the answer false, even where the others match.
    EXPECT_FALSE(ten.overlaps("10.0.0.0", "255.0.0.x"));
    EXPECT_FALSE((Subnet{"10.0.0.0", "bad"}.overlaps("10.0.0.0", "255.0.0.0")));
}

// The route carries the texts as given, under the key names expected here; a changed key would
// fail this comparison.
TEST(SubnetRoute, DestinationAndMaskAsText) {
    const auto route = Subnet{"10.1.0.0", "255.255.0.0"}.route();
    EXPECT_EQ(route, (PlistDict{{"DestinationAddress", "10.1.0.0"}, {"SubnetMask", "255.255.0.0"}}));
}

// One dot may stand before the name and one after it, but an empty label, as in "a..corp" or
// "..corp", is refused. Labels hold ASCII letters, digits and inner hyphens, at most 63 bytes
// each.
TEST(MatchDomain, Syntax) {
    struct Case {
        std::string domain;
        bool valid;
    };
    const Case cases[] = {
        {"corp", true},
        {".corp", true},
        {"corp.", true},
        {"Eng.Example-1.COM", true},
        {"a", true},
        {std::string(63, 'a') + ".corp", true},
        {std::string(64, 'a') + ".corp", false},
        {"*.corp", false},
        {"a_b.corp", false},
        {"my corp", false},
        {"corp\n", false},
        {"exämple.corp", false},
        {"-corp", false},
        {"corp-", false},
        {"a..corp", false},
        {"..corp", false},
        {".", false},
        {"", false},
        {"corp\0x"s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchDomain::valid(c.domain), c.valid) << c.domain;

    // Length is measured in bytes: 253 pass, 254 fail.
    const std::string label(63, 'a');
    // Three labels of 63 bytes, three dots and a last label of 61 make 189 + 3 + 61 = 253. Adding
    // one byte gives a last label of 62, still a legal label, so only the total length can refuse
    // the longer name.
    const std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');
    ASSERT_EQ(name.size(), 253u);
    EXPECT_TRUE(MatchDomain::valid(name));
    EXPECT_FALSE(MatchDomain::valid(name + "a"));
}

// A server must be a distinct IPv4 address inside one of the protected subnets and not the any,
// loopback or multicast address. One to eight servers and one to 32 domains are accepted.
TEST(SplitDNSValidate, ServersAndDomains) {
    // The refused kinds of server lie inside protected subnets, so only their own rule can refuse them.
    const std::vector<Subnet> subnets{{"10.0.0.0", "255.0.0.0"},
                                      {"0.0.0.0", "255.255.255.0"},
                                      {"127.0.0.0", "255.0.0.0"},
                                      {"224.0.0.0", "240.0.0.0"}};
    using Strings = std::vector<std::string>;
    struct Case {
        const char* what;
        Strings servers, domains;
        bool valid;
    };
    const Strings eight{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"};
    Strings nine = eight;
    nine.push_back("10.0.0.9");
    Strings domains32, domains33;
    // The first 32 names go to one list and d32.corp to the other, which then receives the 32 as
    // well. All 33 names differ, so that row fails on the count and not on a duplicate.
    for (int i = 0; i < 33; ++i) (i < 32 ? domains32 : domains33).push_back("d" + std::to_string(i) + ".corp");
    domains33.insert(domains33.begin(), domains32.begin(), domains32.end());
    const Case cases[] = {
        {"valid", {"10.0.0.53"}, {"corp", ".eng.corp", "corp."}, true},
        {"eight servers", eight, {"corp"}, true},
        {"no servers", {}, {"corp"}, false},
        {"nine servers", nine, {"corp"}, false},
        {"same server twice", {"10.0.0.53", "10.0.0.53"}, {"corp"}, false},
        {"not IPv4", {"10.0.0"}, {"corp"}, false},
        {"any address", {"0.0.0.0"}, {"corp"}, false},
        {"0.0.0.1 inside a subnet", {"0.0.0.1"}, {"corp"}, true},
        {"loopback", {"127.0.0.1"}, {"corp"}, false},
        {"multicast low", {"224.0.0.1"}, {"corp"}, false},
        {"multicast high", {"239.255.255.255"}, {"corp"}, false},
        {"outside the subnets", {"192.168.1.1"}, {"corp"}, false},
        {"32 domains", {"10.0.0.53"}, domains32, true},
        {"33 domains", {"10.0.0.53"}, domains33, false},
        {"no domains", {"10.0.0.53"}, {}, false},
        {"wildcard", {"10.0.0.53"}, {"*.corp"}, false},
        {"underscore", {"10.0.0.53"}, {"a_b.corp"}, false},
        {"non-ASCII", {"10.0.0.53"}, {"bücher.corp"}, false},
        {"254 bytes", {"10.0.0.53"}, {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd') + "." + std::string(10, 'e')}, false},
        {"case duplicates", {"10.0.0.53"}, {"Corp", "corp"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { SplitDNS{c.servers, c.domains}.validate(subnets); }), c.valid ? "" : kDNSError) << c.what;
    // With an empty subnet list no server can lie inside one, so settings that are otherwise valid
    // are refused.
    EXPECT_EQ(outcome([] { SplitDNS{{"10.0.0.53"}, {"corp"}}.validate({}); }), kDNSError) << "no subnets";
}

// Valid as built. Rows pass another identifier or change a field of the copy they receive.
Configuration serviceBound(std::string uuid = kUUID) {
    Configuration c;
    c.serviceIdentifier = std::move(uuid);
    c.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    return c;
}

// The parameters are optional so that a row can leave out the identifier or the payload
// altogether, which differs from passing an empty text.
Configuration profileBound(std::optional<std::string> identifier = "com.example.vpn",
                           std::optional<std::string> payload = kUUID) {
    Configuration c;
    c.profileIdentifier = std::move(identifier);
    c.vpnPayloadUUID = std::move(payload);
    c.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    return c;
}

// Both names must come out even for a configuration that would not validate, so neither may throw
// on missing parts. UUIDs are upper-cased, which gives one name whatever case was stored, while
// the profile identifier keeps its case. The profile journal name uses the payload UUID alone and
// falls back to INVALID without one.
TEST(ConfigurationNames, BindingAndJournalName) {
    struct Case {
        const char* what;
        Configuration config;
        std::string binding, journal;
    };
    const Case cases[] = {
        {"service, lower case", serviceBound(), "service:" + kUUIDUpper, "service-" + kUUIDUpper + ".plist"},
        {"profile keeps its case", profileBound("Com.Example.VPN"), "profile:Com.Example.VPN:" + kUUIDUpper,
         "profile-" + kUUIDUpper + ".plist"},
        {"profile without payload", profileBound("com.example.vpn", std::nullopt), "profile:com.example.vpn:",
         "profile-INVALID.plist"},
        {"nothing set", Configuration{}, "profile::", "profile-INVALID.plist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.binding(), c.binding) << c.what;
        EXPECT_EQ(c.config.journalName(), c.journal) << c.what;
    }
}

// The binding and the subnet list are checked first, then each subnet, and the DNS settings
// against those subnets. The order decides which sentence is reported when several things are
// wrong.
TEST(ConfigurationValidate, ChecksInOrder) {
    struct Case {
        const char* what;
        Configuration config;
        std::string sentence;
    };
    // Takes the configuration by value, so each row changes its own copy and no change leaks into
    // the next.
    auto with = [](Configuration c, auto change) {
        change(c);
        return c;
    };
    const Case cases[] = {
        {"service-bound", serviceBound(), ""},
        {"service-bound upper case", serviceBound(kUUIDUpper), ""},
        {"profile-bound", profileBound(), ""},
        {"profile-bound with native service",
         with(profileBound(), [](auto& c) { c.nativeServiceIdentifier = kOtherUUID; }), ""},
        {"service id not a UUID", serviceBound("not-a-uuid"), kBindingError},
        {"service id with NUL", serviceBound(kUUID.substr(0, 35) + "\0"s), kBindingError},
        {"service and native", with(serviceBound(), [](auto& c) { c.nativeServiceIdentifier = kOtherUUID; }), kBindingError},
        {"service and profile", with(serviceBound(), [](auto& c) { c.profileIdentifier = "p"; }), kBindingError},
        {"service and payload", with(serviceBound(), [](auto& c) { c.vpnPayloadUUID = kOtherUUID; }), kBindingError},
        {"empty profile identifier", profileBound(""), kBindingError},
        {"no payload", profileBound("p", std::nullopt), kBindingError},
        {"payload not a UUID", profileBound("p", "x"), kBindingError},
        {"native not a UUID", with(profileBound(), [](auto& c) { c.nativeServiceIdentifier = "x"; }), kBindingError},
        {"nothing set", Configuration{}, kBindingError},
        {"no subnets", with(serviceBound(), [](auto& c) { c.protectedSubnets.clear(); }), kBindingError},
        // The duplicate check runs before the canonical check, even for a non-canonical subnet.
        {"same subnet twice",
         with(serviceBound(), [](auto& c) { c.protectedSubnets = {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.1", "255.0.0.0"}}; }),
         kBindingError},
        {"same address, other masks",
         with(serviceBound(), [](auto& c) { c.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}, {"10.0.0.0", "255.255.0.0"}}; }),
         ""},
        {"non-canonical", with(serviceBound(), [](auto& c) { c.protectedSubnets.push_back({"10.1.0.1", "255.255.0.0"}); }),
         kSubnetError},
        {"dns checked against subnets",
         with(serviceBound(), [](auto& c) { c.dns = SplitDNS{{"192.168.0.1"}, {"corp"}}; }), kDNSError},
        {"valid dns", with(serviceBound(), [](auto& c) { c.dns = SplitDNS{{"10.0.0.53"}, {"corp"}}; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { c.config.validate(); }), c.sentence) << c.what;
}

// Goes through the encoded form and back, comparing field by field, and expects a field that was
// never set to stay unset.
TEST(ConfigurationCoding, RoundTripAndAbsentKeys) {
    auto c = profileBound();
    c.nativeServiceIdentifier = kOtherUUID;
    c.dns = SplitDNS{{"10.0.0.53"}, {"corp"}};
    const auto plist = c.toPlist();
    const auto back = Configuration::fromPlist(plist);
    EXPECT_EQ(back.binding(), c.binding());
    EXPECT_EQ(back.nativeServiceIdentifier, c.nativeServiceIdentifier);
    EXPECT_EQ(back.protectedSubnets, c.protectedSubnets);
    EXPECT_EQ(back.dns, c.dns);
    EXPECT_FALSE(back.serviceIdentifier);

    // Unset fields leave no key at all. The identifier is stored in the case it was given;
    // upper-casing belongs to the derived names only.
    const auto plain = serviceBound().toPlist();
    EXPECT_EQ(plain, PlistValue(PlistDict{
                         {"serviceIdentifier", kUUID},
                         {"protectedSubnets", PlistArray{PlistDict{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}}}},
                     }));
    EXPECT_NO_THROW(serviceBound().validate());
}

TEST(ConfigurationCoding, UnknownKeysIgnoredMissingOrMistypedKeysFail) {
    // Carries an unknown key inside the subnet, and the dictionary below adds another at the top,
    // so both levels must ignore what they do not know.
    const PlistValue subnets = PlistArray{PlistDict{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}, {"extra", 1}}};
    const auto decoded = Configuration::fromPlist(PlistDict{{"serviceIdentifier", kUUID}, {"protectedSubnets", subnets}, {"x", true}});
    EXPECT_EQ(decoded.binding(), "service:" + kUUIDUpper);

    // Each entry breaks one thing: a missing subnet list, a numeric identifier, a subnet without a
    // mask or given as text, DNS without its domains, a numeric server, and a value that is no
    // dictionary. A present but incomplete "dns" must fail, not count as absent.
    const PlistValue bad[] = {
        PlistDict{{"serviceIdentifier", kUUID}},
        PlistDict{{"serviceIdentifier", 7}, {"protectedSubnets", subnets}},
        PlistDict{{"protectedSubnets", PlistArray{PlistDict{{"address", "10.0.0.0"}}}}},
        PlistDict{{"protectedSubnets", PlistArray{"10.0.0.0/8"}}},
        PlistDict{{"protectedSubnets", subnets}, {"dns", PlistDict{{"serverAddresses", PlistArray{"10.0.0.53"}}}}},
        PlistDict{{"protectedSubnets", subnets}, {"dns", PlistDict{{"serverAddresses", PlistArray{1}}, {"matchDomains", PlistArray{}}}}},
        PlistValue("not a dictionary"),
    };
    for (const auto& b : bad) EXPECT_THROW(Configuration::fromPlist(b), PlatformError);
}

// Upper-casing follows Unicode, so the result can have more characters than the input: "straße"
// has six, "STRASSE" seven. A byte that is not valid UTF-8 passes through unchanged while the
// letters around it are still converted.
TEST(UpperCased, UnicodeAndInvalidText) {
    EXPECT_EQ(upperCased("abc-Def"), "ABC-DEF");
    EXPECT_EQ(upperCased("straße"), "STRASSE");
    EXPECT_EQ(upperCased("ab\xff"s), "AB\xff"s);
}

} // namespace
