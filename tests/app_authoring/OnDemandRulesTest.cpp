/*
 * Checks how on-demand rules are built from a draft, read back from a profile's rule list, and how
 * probe URLs are judged. Small builders make the rule shapes as property list values, and the
 * tests compare whole arrays with them, so order and extra keys count. The merge tests go from an
 * original list and a draft to a new list; the read tests go from a list back to the settings it
 * stands for. The tests share no state, and each one makes its own input.
 */
#include "app/authoring/OnDemandRules.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

PlistArray texts(std::initializer_list<const char*> values) { return PlistArray(values.begin(), values.end()); }

PlistValue wifiRule(std::initializer_list<const char*> names) {
    return PlistDict{{"Action", "Disconnect"}, {"InterfaceTypeMatch", "WiFi"}, {"SSIDMatch", texts(names)}};
}
// Exclusions by DNS server and by URL use "Ignore", while the Wi-Fi exclusion above uses
// "Disconnect".
PlistValue dnsRule(std::initializer_list<const char*> servers) {
    return PlistDict{{"Action", "Ignore"}, {"DNSServerAddressMatch", texts(servers)}};
}
PlistValue urlRule(const char* url) { return PlistDict{{"Action", "Ignore"}, {"URLStringProbe", url}}; }
PlistDict connect(std::initializer_list<const char*> domains) {
    return PlistDict{{"DomainAction", "ConnectIfNeeded"}, {"Domains", texts(domains)}};
}
PlistValue evaluate(PlistArray parameters) {
    return PlistDict{{"Action", "EvaluateConnection"}, {"ActionParameters", std::move(parameters)}};
}

// Fields other than these two keep the draft's defaults, so a test sees the effect of domains and
// servers alone.
VPNCreationDraft draftWith(const char* domains, const char* servers = "") {
    VPNCreationDraft draft;
    draft.domains = domains;
    draft.dnsServers = servers;
    return draft;
}

TEST(OnDemandRulesMerge, NewVPNGetsExclusionsThenDomainRule) {
    // Neither an untouched draft nor the on-demand switch alone makes a rule: without domains or
    // exclusions there is nothing to write.
    EXPECT_TRUE(OnDemandRules::merge({}, {}, VPNCreationDraft{}).empty());
    VPNCreationDraft onDemandOnly;
    onDemandOnly.onDemand = true;
    EXPECT_TRUE(OnDemandRules::merge({}, {}, onDemandOnly).empty());

    VPNCreationDraft draft = draftWith("corp.example");
    // Domains alone give no rules for this draft, which does not set onDemand. Adding one
    // exclusion below brings the domain rule along, hence two rules and not one.
    EXPECT_TRUE(OnDemandRules::merge({}, {}, draft).empty());
    draft.excludedSSIDs = "Home";
    const PlistArray rules = OnDemandRules::merge({}, {}, draft);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], wifiRule({"Home"}));
    // Without DNS servers the parameters carry no "RequiredDNSServers".
    EXPECT_EQ(rules[1], evaluate({PlistValue(connect({"corp.example"}))}));

    draft.dnsServers = "10.0.0.53";
    draft.setExcludeTargetDNS(true);
    draft.setExclusionProbeURL("  https://probe.example/ok ");
    const PlistArray all = OnDemandRules::merge({}, {}, draft);
    // The order is fixed: Wi-Fi, DNS, URL, then the domain rule. The spaces around the probe URL
    // are gone by the time it is in its rule.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], dnsRule({"10.0.0.53"}));
    EXPECT_EQ(all[2], urlRule("https://probe.example/ok"));
    PlistDict parameters = connect({"corp.example"});
    parameters.emplace("RequiredDNSServers", texts({"10.0.0.53"}));
    EXPECT_EQ(all[3], evaluate({PlistValue(parameters)}));
}

TEST(OnDemandRulesMerge, UnknownRulesAndParametersSurvive) {
    const PlistValue other = PlistDict{{"Action", "Connect"}, {"InterfaceTypeMatch", "Cellular"}};
    const PlistDict otherParameters{{"DomainAction", "NeverConnect"}, {"Domains", texts({"public.example"})}};
    PlistDict oldConnect = connect({"old.example"});
    // The draft below names no DNS servers, so this key must go, while the unknown "Custom" key
    // must stay.
    oldConnect.emplace("RequiredDNSServers", texts({"10.9.9.9"}));
    oldConnect.emplace("Custom", "kept");
    const PlistArray original{wifiRule({"Old"}), other, evaluate({PlistValue(otherParameters), PlistValue(oldConnect)})};

    VPNCreationDraft draft = draftWith("new.example");
    draft.excludedSSIDs = "New";
    const PlistArray merged = OnDemandRules::merge(original, {}, draft);
    ASSERT_EQ(merged.size(), 3u);
    // The old Wi-Fi rule is replaced, not joined by a second one, so three rules stay three.
    EXPECT_EQ(merged[0], wifiRule({"New"}));
    EXPECT_EQ(merged[1], other);
    PlistDict updated = connect({"new.example"});
    updated.emplace("Custom", "kept");
    EXPECT_EQ(merged[2], evaluate({PlistValue(otherParameters), PlistValue(updated)}));
}

TEST(OnDemandRulesMerge, EmptyDomainsDropTheConnectRule) {
    // The connect entry is the only parameter here. Once it is dropped the whole rule goes too,
    // instead of staying with an empty list.
    const PlistArray original{evaluate({PlistValue(connect({"old.example"}))})};
    EXPECT_TRUE(OnDemandRules::merge(original, {}, draftWith("")).empty());
}

TEST(OnDemandRulesMerge, OnlyMatchingDNSAndFirstURLExclusionsAreReplaced) {
    const PlistArray original{dnsRule({"10.0.0.2", "10.0.0.1"}), dnsRule({"10.7.7.7"}), urlRule("http://a.example"),
                              urlRule("http://b.example")};
    const PlistArray merged = OnDemandRules::merge(original, {"10.0.0.1", "10.0.0.2"}, draftWith(""));
    EXPECT_EQ(merged, (PlistArray{dnsRule({"10.7.7.7"}), urlRule("http://b.example")}));
}

TEST(OnDemandRulesRead, ExclusionsNeedExactShapes) {
    const std::vector<std::string> servers{"10.0.0.1"};
    // One more key narrows when the rule applies, so it no longer means the plain exclusion and
    // must not be read as one.
    PlistDict extra = *dnsRule({"10.0.0.1"}).asDictionary();
    extra.emplace("InterfaceTypeMatch", "WiFi");
    EXPECT_EQ(OnDemandRules::exclusions({PlistValue(extra)}, servers), std::nullopt);
    EXPECT_EQ(OnDemandRules::exclusions({dnsRule({"10.0.0.1"})}, servers), (OnDemandExclusions{true, ""}));
    // The same rule means nothing without known servers to compare it with.
    EXPECT_EQ(OnDemandRules::exclusions({dnsRule({"10.0.0.1"})}, {}), std::nullopt);
    // The first URL wins, in line with merge, which replaces just the first.
    EXPECT_EQ(OnDemandRules::exclusions({urlRule("http://p.example"), urlRule("http://q.example")}, servers),
              (OnDemandExclusions{false, "http://p.example"}));
    EXPECT_FALSE(OnDemandRules::isWiFiExclusion(PlistDict{{"Action", "Disconnect"}, {"InterfaceTypeMatch", "WiFi"},
                                                          {"SSIDMatch", PlistArray{PlistValue(1)}}}));
}

TEST(OnDemandRulesRead, SharedValuesAreTheSortedUnion) {
    const PlistArray rules{evaluate({PlistValue(connect({"b.example", "a.example"})), PlistValue(connect({"a.example", "c.example"}))})};
    const auto [domains, servers] = OnDemandRules::sharedValues(rules, {}, {"10.0.0.1"});
    EXPECT_EQ(domains, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(servers, std::vector<std::string>{"10.0.0.1"});
    // Given domains win outright; they are not joined with those of the rules.
    EXPECT_EQ(OnDemandRules::sharedValues(rules, {"z.example"}, {}).first, std::vector<std::string>{"z.example"});
}

TEST(OnDemandRulesRead, MatchSyntaxKeepsTheOriginalSpelling) {
    const PlistArray rules{evaluate({PlistValue(connect({".Corp.Example", "corp.example.", "lab.example"}))})};
    // Case and outer dots are ignored in matching. "corp.example" brings both spellings from the
    // rules, "CORP.EXAMPLE" then adds nothing, "new.example" has no match and stays as typed, and
    // "Fall.example" takes its spelling from the last argument. "lab.example" was not asked for
    // and is left out.
    EXPECT_EQ(OnDemandRules::preservingMatchSyntax({"corp.example", "CORP.EXAMPLE", "new.example", "Fall.example"}, rules,
                                                   {"fall.example."}),
              (std::vector<std::string>{".Corp.Example", "corp.example.", "new.example", "fall.example."}));
}

TEST(OnDemandRulesProbe, ValidProbeURL) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://probe.example/path", true},
        {"HTTPS://probe.example", true},
        {"http://probe.example:65535/", true},
        {"http://[2001:db8::1]/", true},
        {"ftp://probe.example/", false},
        {"probe.example/path", false},
        {"https://user@probe.example/", false},
        {"https://user:pw@probe.example/", false},
        {"https://probe.example/#", false},
        {"https://probe.example/#top", false},
        {"https://probe.example:0/", false},
        {"https://probe.example:65536/", false},
        {"https:///path", false},
        {"https://probe.example/a b", false},
        {"https://probe.example/\xc3\xa9", false},
        {"https://probe.example/\tx", false},
        {"https://probe.example/" + std::string(2048 - 22, 'a'), true},
        {"https://probe.example/" + std::string(2049 - 22, 'a'), false},
    };
    for (const auto& [url, valid] : cases) EXPECT_EQ(OnDemandRules::validProbeURL(url), valid) << url;
}

} // namespace
} // namespace tarnvik
