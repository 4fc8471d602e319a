// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/client/NativeVPNReader.h"
#include "platform/VPNConfigurationFile.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvik {
namespace {

using platform::KeyedArchiveBuilder;
using Build = std::function<PlistValue(KeyedArchiveBuilder&)>;

// Archives what build returns under "OnDemandRules" of a holder object and converts it.
PlistArray convert(const Build& build) {
    // The value makes a full binary round trip: the builder writes it out, the archive decodes the
    // bytes, and the converter works on the decoded objects, so it meets references the way it
    // would in a real archive.
    KeyedArchiveBuilder builder;
    PlistValue rules = build(builder);
    PlistUID holder = builder.object("NEVPN", {{"OnDemandRules", rules}});
    builder.setRoot(holder);
    NativeVPNArchive archive(builder.binary());
    // A UID's value is the index of an object in the archive's object table. stored is a reference
    // into archive, and archive is also passed on so that the UIDs inside the value can be
    // followed.
    const PlistValue& stored = archive.objects.at(holder.value);
    return NativeVPNReader::nativeRules(stored.find("OnDemandRules"), archive);
}

// Nothing is added to a builder here. The returned closure holds its own copy of make and runs it
// when convert() calls it, which is why a Build can be put together before any builder exists.
Build rules(std::function<std::vector<PlistValue>(KeyedArchiveBuilder&)> make) {
    return [make](KeyedArchiveBuilder& b) -> PlistValue { return b.array(make(b)); };
}

// The class name is the same whatever "Action" the fields hold. That works because the conversion
// goes by the number, which KindComesFromTheActionNumber checks, so one helper covers all the
// actions.
Build oneRule(std::function<PlistDict(KeyedArchiveBuilder&)> fields) {
    return rules([fields](KeyedArchiveBuilder& b) {
        return std::vector<PlistValue>{b.object("NEOnDemandRuleConnect", fields(b))};
    });
}

// An archived null and an empty array both give an empty list and no error. A value of another
// kind is refused, as the end of UnsupportedSettingsFail shows.
TEST(NativeRules, NothingGivesNoRules) {
    EXPECT_TRUE(convert([](KeyedArchiveBuilder&) { return KeyedArchiveBuilder::nullReference(); }).empty());
    EXPECT_TRUE(convert([](KeyedArchiveBuilder& b) { return PlistValue(b.array({})); }).empty());
}

// Actions 1 to 4 become words, and so do interfaces 1 to 3. Interface 0 is accepted but leaves no
// key in the result, so its expected type is nullopt.
TEST(NativeRules, ActionsAndInterfaces) {
    struct Case {
        std::int64_t action, interface;
        std::string text;
        std::optional<std::string> type;
    } cases[] = {
        {1, 0, "Connect", std::nullopt},       {2, 1, "Disconnect", "Ethernet"},
        {3, 2, "EvaluateConnection", "WiFi"},  {4, 3, "Ignore", "Cellular"},
    };
    for (const auto& c : cases) {
        // Capturing c by reference is enough, since convert() runs the closure before this
        // statement ends.
        PlistArray out = convert(oneRule([&](KeyedArchiveBuilder&) {
            return PlistDict{{"Action", c.action}, {"InterfaceTypeMatch", c.interface}};
        }));
        // A fatal check, because the lines below index out[0].
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(*out[0].find("Action")->asString(), c.text);
        const PlistValue* type = out[0].find("InterfaceTypeMatch");
        // A missing key is turned into nullopt, so absence and wrong text are caught by the same
        // comparison and a null pointer is not dereferenced.
        EXPECT_EQ(type ? std::optional<std::string>(*type->asString()) : std::nullopt, c.type);
        // The input has no "Rules" key in any of the cases, yet action 3 must still give
        // "ActionParameters"; the other actions must not.
        EXPECT_EQ(out[0].find("ActionParameters") != nullptr, c.action == 3);
    }
}

TEST(NativeRules, FullRuleWithConnectionRules) {
    PlistArray out = convert(oneRule([](KeyedArchiveBuilder& b) {
        // This connection rule fills each optional field, and its probe is an archived URL object,
        // whereas the outer rule below gives its probe as a plain string. Both forms end up as
        // text.
        PlistUID connection = b.object("NEEvaluateConnectionRule",
                                       {{"Action", 1},
                                        {"MatchDomains", b.array({b.add("corp.example")})},
                                        {"UseDNSServers", b.array({b.add("10.0.0.53")})},
                                        {"ProbeURL", b.url("https://probe.corp.example/")}});
        // With only an action, the result still gets an empty "Domains" list, but no key for DNS
        // servers or for a probe.
        PlistUID never = b.object("NEEvaluateConnectionRule", {{"Action", 2}});
        // Two edge cases sit among the ordinary fields: an empty match list stays in the result as
        // an empty list, and an unknown key whose value is null is passed over. The same kind of
        // key with a real value is an error, see "unknown key" below.
        return PlistDict{{"Action", 3},
                         {"DNSServerAddressMatch", b.array({b.add("192.168.1.1")})},
                         {"DNSSearchDomainMatch", b.array({})},
                         {"SSIDMatch", b.array({b.add("Home"), b.add("Office")})},
                         {"ProbeURL", b.add("http://probe.example/")},
                         {"Rules", b.array({connection, never})},
                         {"Unused", KeyedArchiveBuilder::nullReference()}};
    }));
    ASSERT_EQ(out.size(), 1u);
    // Some keys change their names on the way: "ProbeURL" becomes "URLStringProbe" in a rule and
    // "RequiredURLStringProbe" in a connection rule, and "Rules" becomes "ActionParameters".
    PlistDict expected{
        {"Action", "EvaluateConnection"},
        {"DNSServerAddressMatch", PlistArray{"192.168.1.1"}},
        {"DNSSearchDomainMatch", PlistArray{}},
        {"SSIDMatch", PlistArray{"Home", "Office"}},
        {"URLStringProbe", "http://probe.example/"},
        {"ActionParameters",
         PlistArray{PlistDict{{"DomainAction", "ConnectIfNeeded"},
                              {"Domains", PlistArray{"corp.example"}},
                              {"RequiredDNSServers", PlistArray{"10.0.0.53"}},
                              {"RequiredURLStringProbe", "https://probe.corp.example/"}},
                    PlistDict{{"DomainAction", "NeverConnect"}, {"Domains", PlistArray{}}}}}};
    // Comparing the whole dictionary also catches keys that should not be there, such as "Unused"
    // or an "InterfaceTypeMatch" that was not given.
    EXPECT_TRUE(out[0] == PlistValue(expected));
}

TEST(NativeRules, RuleLimits) {
    // n is copied into the inner closure because that closure runs after many() has returned.
    auto many = [](std::size_t n) {
        return rules([n](KeyedArchiveBuilder& b) {
            std::vector<PlistValue> list;
            for (std::size_t i = 0; i < n; ++i) list.push_back(b.object("NEOnDemandRuleIgnore", {{"Action", 4}}));
            return list;
        });
    };
    // The limit is inclusive: 64 rules convert and the 65th makes the whole conversion fail
    // instead of being cut off.
    EXPECT_EQ(convert(many(64)).size(), 64u);
    EXPECT_THROW(convert(many(65)), HelperError);
    // A match list inside a rule may hold 64 entries too, and none of them is dropped.
    EXPECT_EQ(convert(oneRule([](KeyedArchiveBuilder& b) {
                  std::vector<PlistValue> names;
                  for (int i = 0; i < 64; ++i) names.push_back(b.add("ssid" + std::to_string(i)));
                  return PlistDict{{"Action", 1}, {"SSIDMatch", b.array(names)}};
              }))[0].find("SSIDMatch")->asArray()->size(),
              64u);
}

TEST(NativeRules, UnsupportedSettingsFail) {
    using Fields = std::function<PlistDict(KeyedArchiveBuilder&)>;
    // Each entry gives the fields of a single rule. Apart from the cases about the action itself,
    // the action is valid, so the failure can be put down to the one odd field.
    std::vector<std::pair<std::string, Fields>> cases = {
        {"no action", [](KeyedArchiveBuilder&) { return PlistDict{}; }},
        {"action 0", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 0}}; }},
        {"action 5", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 5}}; }},
        {"action text", [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", b.add("Connect")}}; }},
        {"interface 4", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 1}, {"InterfaceTypeMatch", 4}}; }},
        {"interface -1", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 1}, {"InterfaceTypeMatch", -1}}; }},
        {"unknown key", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 1}, {"Extra", 1}}; }},
        {"number in SSIDs",
         [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", 1}, {"SSIDMatch", b.array({5})}}; }},
        {"number for SSIDs", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 1}, {"SSIDMatch", 5}}; }},
        {"dictionary without objects",
         [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", 1}, {"SSIDMatch", b.object("NSArray", {})}}; }},
        {"null element",
         [](KeyedArchiveBuilder& b) {
             // Null is passed over as the value of a key, but not as an element of a list.
             return PlistDict{{"Action", 1}, {"SSIDMatch", b.array({KeyedArchiveBuilder::nullReference()})}};
         }},
        {"rules under Disconnect",
         [](KeyedArchiveBuilder& b) {
             // The nested rule is valid by itself; it is refused because action 2 takes no
             // connection rules.
             return PlistDict{{"Action", 2}, {"Rules", b.array({b.object("NEEvaluateConnectionRule", {{"Action", 1}})})}};
         }},
        {"connection action 3",
         [](KeyedArchiveBuilder& b) {
             // Connection rules have their own numbering, in which 1 and 2 convert and 3 does not,
             // although 3 is a valid action for the rule around them.
             return PlistDict{{"Action", 3}, {"Rules", b.array({b.object("NEEvaluateConnectionRule", {{"Action", 3}})})}};
         }},
        {"connection unknown key",
         [](KeyedArchiveBuilder& b) {
             return PlistDict{{"Action", 3},
                              {"Rules", b.array({b.object("NEEvaluateConnectionRule", {{"Action", 1}, {"X", true}})})}};
         }},
        {"connection rule not a dictionary",
         [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", 3}, {"Rules", b.array({b.add("rule")})}}; }},
        {"upper-case scheme", [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", 1}, {"ProbeURL", b.add("HTTPS://x/")}}; }},
        {"other scheme", [](KeyedArchiveBuilder& b) { return PlistDict{{"Action", 1}, {"ProbeURL", b.add("ftp://x/")}}; }},
        {"url with base",
         [](KeyedArchiveBuilder& b) {
             // A relative URL is refused even when its base is an https address; b.url() without a
             // base converts in the full rule above.
             return PlistDict{{"Action", 1}, {"ProbeURL", b.url("path", PlistValue(b.url("https://base/")))}};
         }},
        {"url number", [](KeyedArchiveBuilder&) { return PlistDict{{"Action", 1}, {"ProbeURL", 3}}; }},
    };
    for (const auto& [name, fields] : cases) {
        // Caught by hand instead of with EXPECT_THROW so that the sentence can be compared as well
        // and a failure names its case.
        try {
            convert(oneRule(fields));
            ADD_FAILURE() << "converted: " << name;
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "This file contains unsupported VPN settings.") << name;
        }
    }
    // The last two fail one level higher: a string where the list of rules belongs, and a number
    // where a rule belongs.
    EXPECT_THROW(convert([](KeyedArchiveBuilder& b) { return PlistValue(b.add("rules")); }), HelperError);
    EXPECT_THROW(convert(rules([](KeyedArchiveBuilder&) { return std::vector<PlistValue>{5}; })), HelperError);
}

// The class names contradict or repeat the action on purpose: a Disconnect object with action 1
// must come out as "Connect".
TEST(NativeRules, KindComesFromTheActionNumber) {
    PlistArray out = convert(rules([](KeyedArchiveBuilder& b) {
        return std::vector<PlistValue>{b.object("NEOnDemandRuleDisconnect", {{"Action", 1}}),
                                       b.object("NEOnDemandRuleEvaluateConnection", {{"Action", 3}})};
    }));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(*out[0].find("Action")->asString(), "Connect");
    // Without "Rules" the parameters are an empty list, not a missing key.
    EXPECT_TRUE(*out[1].find("ActionParameters") == PlistValue(PlistArray{}));
}

} // namespace
} // namespace tarnvik
