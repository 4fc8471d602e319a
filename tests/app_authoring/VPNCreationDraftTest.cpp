/*
 * Checks which sentence a VPN draft is refused with, how its text fields are split into lists, and
 * how it is written to and read from JSON. The validation tests start from a draft that passes,
 * spoil one or more fields, and compare the text of the error thrown by prepare, with an empty
 * string for success. Because prepare stops at its first failing check, the order of the checks is
 * part of what is expected: a draft with two faults must give the earlier sentence. The list and
 * JSON tests call the splitting helpers, the exclusion accessors and the conversions directly,
 * without going through prepare.
 */
#include "AuthoringTesting.h"
#include "app/authoring/VPNCreationDraft.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnvik {
namespace {

VPNCreationDraft validDraft() {
    VPNCreationDraft draft = testing::officeDraft();
    draft.splitEnabled = true;
    draft.subnet = "10.1.0.0/16";
    draft.dnsServers = "10.1.0.53";
    draft.domains = "corp.example";
    return draft;
}

// The sentence of the first failing check, or "" when prepare succeeds.
std::string outcome(const VPNCreationDraft& draft, const std::vector<VPNRecord>& existing = {},
                    bool requiresCredentials = true, bool requiresDomainRule = true) {
    // Only HelperError becomes a string. An exception of another type leaves this function and
    // fails the test, so it cannot pass for a validation sentence.
    try {
        draft.prepare(existing, requiresCredentials, requiresDomainRule);
        return "";
    } catch (const HelperError& e) {
        return e.what();
    }
}

// A record with nothing but a name is enough for the duplicate check, which is the reason these
// tests pass existing records.
VPNRecord named(const std::string& name) {
    VPNRecord record;
    record.name = name;
    return record;
}

// The count is in pieces, not bytes: repeated("a.", 200000) is 400000 bytes long.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// These sentences are compared as whole strings, so a change of wording in prepare has to be made
// here too. Sentences needed by a single case are written out in the tables instead.
const std::string nameError = "Enter a VPN name with at most 128 characters.";
const std::string duplicateError = "A VPN with this name already exists. Choose another name.";
const std::string serverError = "Enter a VPN server hostname or IPv4 address, without a URL or port.";
const std::string credentialError = "Enter the VPN username and shared secret; check the credential lengths.";
const std::string serversError = "Enter up to eight distinct DNS server IPv4 addresses.";
const std::string domainsError = "Enter distinct domain names without URLs or wildcards.";
const std::string wifiError = "Enter distinct WLAN names, one per line, with at most 32 UTF-8 bytes each.";
const std::string informationError = "Profile information is too long.";

// An empty sentence means that the changed draft must still pass.
struct Case {
    const char* label;
    std::function<void(VPNCreationDraft&)> change;
    std::string sentence;
};

TEST(VPNCreationDraftValidation, FirstFailingCheckGivesItsSentence) {
    const std::vector<Case> cases = {
        {"valid", [](VPNCreationDraft&) {}, ""},
        {"blank name", [](VPNCreationDraft& d) { d.name = " \t\n"; }, nameError},
        {"empty name and bad server", [](VPNCreationDraft& d) { d.name = ""; d.server = "https://x"; }, nameError},
        {"control character in name", [](VPNCreationDraft& d) { d.name = "Off\u200Bice"; }, nameError},
        {"60 characters of 1140 bytes", [](VPNCreationDraft& d) { d.name = repeated("e" + repeated("\u0301", 9), 60); }, nameError},
        {"server with URL", [](VPNCreationDraft& d) { d.server = "https://vpn.example.com"; }, serverError},
        {"server with port", [](VPNCreationDraft& d) { d.server = "vpn.example.com:500"; }, serverError},
        {"server with trailing dot", [](VPNCreationDraft& d) { d.server = "vpn.example.com."; }, serverError},
        {"server with wildcard", [](VPNCreationDraft& d) { d.server = "*.example.com"; }, serverError},
        {"dotted quad above 255", [](VPNCreationDraft& d) { d.server = "300.1.1.1"; }, serverError},
        {"server with capitals", [](VPNCreationDraft& d) { d.server = " VPN.Example.com "; }, ""},
        {"server as address", [](VPNCreationDraft& d) { d.server = "192.0.2.10"; }, ""},
        {"long imported server", [](VPNCreationDraft& d) { d.server = repeated("a.", 200000); }, serverError},
        {"missing username", [](VPNCreationDraft& d) { d.username = ""; }, credentialError},
        {"missing secret", [](VPNCreationDraft& d) { d.sharedSecret = ""; }, credentialError},
        {"group of 1025 bytes", [](VPNCreationDraft& d) { d.group = repeated("g", 1025); }, credentialError},
        {"on-demand without password",
         [](VPNCreationDraft& d) { d.onDemand = true; d.password = ""; },
         "Enter a password for automatic on-demand authentication."},
        {"host address as subnet", [](VPNCreationDraft& d) { d.subnet = "10.1.2.3/16"; },
         "Use the network address, for example 192.168.205.0/24, rather than a host address."},
        {"bad subnet with split off", [](VPNCreationDraft& d) { d.splitEnabled = false; d.subnet = "10.1/x"; },
         "Enter an IPv4 subnet such as 192.168.205.0/24."},
        {"split without subnet", [](VPNCreationDraft& d) { d.subnet = " "; }, "Enter a subnet before enabling split routing."},
        {"loopback DNS server", [](VPNCreationDraft& d) { d.dnsServers = "127.0.0.1"; }, serversError},
        {"0.x DNS server", [](VPNCreationDraft& d) { d.dnsServers = "0.1.2.3"; }, serversError},
        {"multicast DNS server", [](VPNCreationDraft& d) { d.dnsServers = "224.0.0.251"; }, serversError},
        {"duplicate DNS server", [](VPNCreationDraft& d) { d.dnsServers = "10.1.0.53, 10.1.0.53"; }, serversError},
        {"nine DNS servers",
         [](VPNCreationDraft& d) { d.dnsServers = "10.1.0.1 10.1.0.2 10.1.0.3 10.1.0.4 10.1.0.5 10.1.0.6 10.1.0.7 10.1.0.8 10.1.0.9"; },
         serversError},
        {"highest unicast DNS server passes step 8",
         [](VPNCreationDraft& d) { d.splitEnabled = false; d.subnet = ""; d.dnsServers = "223.255.255.254"; }, ""},
        {"domains equal up to case", [](VPNCreationDraft& d) { d.domains = "corp.example CORP.example"; }, domainsError},
        {"wildcard domain", [](VPNCreationDraft& d) { d.domains = "*.corp.example"; }, domainsError},
        {"33 domains",
         [](VPNCreationDraft& d) {
             // Cleared first so that the list holds exactly 33 names; corp.example from the valid
             // draft would make it 34.
             d.domains.clear();
             // The names d0.example to d32.example are distinct and well formed, which leaves
             // their number as the one thing to refuse. The trailing blank separates them and adds
             // no empty entry.
             for (int i = 0; i < 33; ++i) d.domains += "d" + std::to_string(i) + ".example ";
         },
         domainsError},
        {"servers without domains", [](VPNCreationDraft& d) { d.domains = ""; },
         "Enter the internal domains for these VPN DNS servers."},
        {"domains without servers, split on", [](VPNCreationDraft& d) { d.dnsServers = ""; },
         "Enter VPN DNS servers to use internal domains with split routing."},
        {"domains without servers, split off",
         [](VPNCreationDraft& d) { d.dnsServers = ""; d.splitEnabled = false; }, ""},
        {"on-demand without domains",
         [](VPNCreationDraft& d) { d.onDemand = true; d.dnsServers = ""; d.domains = ""; },
         "Enter internal domains before enabling on-demand VPN."},
        {"two identical WLAN names", [](VPNCreationDraft& d) { d.excludedSSIDs = "Cafe\nCafe"; }, wifiError},
        {"WLAN name of 33 bytes", [](VPNCreationDraft& d) { d.excludedSSIDs = repeated("w", 33); }, wifiError},
        {"33 WLAN names",
         [](VPNCreationDraft& d) {
             // The names are short and distinct, so neither the 32-byte limit nor the duplicate
             // rule can be what refuses them.
             for (int i = 0; i < 33; ++i) d.excludedSSIDs += "net" + std::to_string(i) + "\n";
         },
         wifiError},
        {"server outside the subnet", [](VPNCreationDraft& d) { d.dnsServers = "10.2.0.53"; },
         "Invalid split DNS settings; use internal DNS servers within the VPN subnet and domain names without wildcards"},
        {"target DNS without servers, bad probe",
         [](VPNCreationDraft& d) {
             // Without servers and with split routing off, the leftover domain is allowed, as an
             // earlier case shows, so prepare gets as far as the exclusions. Both exclusions are
             // faulty there, and the missing DNS servers must be reported before the ftp probe.
             d.dnsServers = "";
             d.splitEnabled = false;
             d.setExcludeTargetDNS(true);
             d.setExclusionProbeURL("ftp://x");
         },
         "Enter target-network DNS servers before enabling the DNS exclusion."},
        {"probe with credentials", [](VPNCreationDraft& d) { d.setExclusionProbeURL("https://u:p@probe.example/"); },
         "Enter an HTTP or HTTPS probe URL without credentials or a fragment."},
        {"probe of blanks only", [](VPNCreationDraft& d) { d.setExclusionProbeURL("   "); }, ""},
        {"organisation of 1024 bytes and description of 2048",
         [](VPNCreationDraft& d) { d.organization = repeated("o", 1024); d.profileDescription = repeated("d", 2048); }, ""},
        {"organisation of 1025 bytes", [](VPNCreationDraft& d) { d.organization = repeated("o", 1025); }, informationError},
        {"description of 2049 bytes", [](VPNCreationDraft& d) { d.profileDescription = repeated("d", 2049); },
         informationError},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the change made by one case cannot reach the next.
        VPNCreationDraft draft = validDraft();
        c.change(draft);
        EXPECT_EQ(outcome(draft), c.sentence) << c.label;
    }
}

TEST(VPNCreationDraftValidation, KelvinSignIsNotAnASCIILetter) {
    // U+212A lower-cases to "k" under full Unicode mapping; it must not pass as a host name.
    VPNCreationDraft draft = validDraft();
    // The escape stands for the Kelvin sign, which looks like a capital K but lies outside ASCII.
    draft.server = "\u212Aelvin.example.com";
    EXPECT_EQ(outcome(draft), serverError);
    // The control for the case above: a real capital K passes, so the refusal was not caused by
    // upper case.
    draft.server = "Kelvin.example.com";
    EXPECT_EQ(outcome(draft), "");
}

TEST(VPNCreationDraftValidation, NameBoundariesCountGraphemes) {
    // Each "e" with a combining acute accent is one character of three bytes.
    VPNCreationDraft draft = validDraft();
    // The blanks around the name are not counted. The string has 130 characters, and the 128 left
    // after trimming, 384 bytes, are exactly at the limit.
    draft.name = " " + repeated("e\u0301", 128) + " ";
    EXPECT_EQ(outcome(draft), "");
    draft.name = repeated("e\u0301", 129);
    EXPECT_EQ(outcome(draft), nameError);
}

TEST(VPNCreationDraftValidation, DuplicateNamesIgnoreCaseAndBlanks) {
    VPNCreationDraft draft = validDraft();
    // The match is the second record, so a check that looked at the first one alone would fail
    // here. Blanks are trimmed and case is ignored on the side of the existing names.
    EXPECT_EQ(outcome(draft, {named("Home"), named("  OFFICE ")}), duplicateError);
    // The same holds for the name in the draft.
    draft.name = " office\t";
    EXPECT_EQ(outcome(draft, {named("Office")}), duplicateError);
    // Whole names are compared; a longer name that begins with the same letters is no duplicate.
    EXPECT_EQ(outcome(draft, {named("Offices")}), "");
}

TEST(VPNCreationDraftValidation, CredentialLimits) {
    VPNCreationDraft draft = validDraft();
    // Both secrets sit exactly at their limit of 4096 bytes, and one more byte on the shared
    // secret is refused below.
    draft.sharedSecret = repeated("s", 4096);
    draft.password = repeated("p", 4096);
    EXPECT_EQ(outcome(draft), "");
    draft.sharedSecret += "s";
    EXPECT_EQ(outcome(draft), credentialError);
    // Passing false for requiresCredentials excuses missing credentials, not overlong ones.
    EXPECT_EQ(outcome(draft, {}, false), credentialError);

    VPNCreationDraft empty = validDraft();
    empty.username = empty.sharedSecret = empty.password = "";
    // With credentials required, on-demand without a password is refused. Here the flag lifts that
    // rule as well, together with those for the username and the shared secret.
    empty.onDemand = true;
    EXPECT_EQ(outcome(empty, {}, false), "");
    EXPECT_EQ(outcome(empty, {}, false, false), "");
}

TEST(VPNCreationDraftValidation, FreeTextAPropertyListCannotHoldIsRefusedNamingItsField) {
    // The setter places the given text at the start, in the middle or at the end of otherwise good
    // text, so the position of the character must not matter.
    struct Field {
        const char* label;
        std::function<void(VPNCreationDraft&, const std::string&)> set;
        std::string sentence;
    };
    // The name has no sentence of its own for control characters and answers with its general one;
    // the other fields each name themselves.
    const Field fields[] = {
        {"name", [](VPNCreationDraft& d, const std::string& t) { d.name = "Off" + t + "ice"; }, nameError},
        {"description", [](VPNCreationDraft& d, const std::string& t) { d.profileDescription = "Main" + t + "office"; },
         "Enter the VPN description without control characters."},
        {"organization", [](VPNCreationDraft& d, const std::string& t) { d.organization = "Example" + t + "Inc"; },
         "Enter the organization without control characters."},
        {"username", [](VPNCreationDraft& d, const std::string& t) { d.username = "ada" + t; },
         "Enter the username without control characters."},
        {"group", [](VPNCreationDraft& d, const std::string& t) { d.group = t + "staff"; },
         "Enter the group name without control characters."},
        {"password", [](VPNCreationDraft& d, const std::string& t) { d.password = "pass" + t + "word"; },
         "Enter the password without control characters."},
        {"WLAN name", [](VPNCreationDraft& d, const std::string& t) { d.excludedSSIDs = "Home\nCa" + t + "fe"; },
         "Enter WLAN names without control characters."},
    };
    for (const Field& f : fields) {
        // XML 1.0 cannot hold these even as character references. In the third string it is the
        // backspace that is impossible, since XML 1.0 does allow U+007F.
        for (const std::string& refused : {std::string("\x01"), std::string("\x1b"), std::string("\x7f\x08"),
                                          std::string("\uFFFE"), std::string("\uFFFF")}) {
            VPNCreationDraft draft = validDraft();
            f.set(draft, refused);
            EXPECT_EQ(outcome(draft), f.sentence) << f.label;
        }
    }
    // What XML can hold stays allowed: a tab, a next-line character, a noncharacter of another plane.
    for (const Field& f : fields) {
        // The name follows a stricter rule than XML does: the first table shows it refusing a
        // zero-width space, which XML can hold.
        if (f.sentence == nameError) continue;
        // In the WLAN field the next-line character also separates names, so "Ca" and "fe" become
        // two entries there. Both are distinct from "Home", and the draft still passes.
        for (const std::string& kept : {std::string("\t"), std::string("\u0085"), std::string("\U0001FFFE")}) {
            VPNCreationDraft draft = validDraft();
            f.set(draft, kept);
            EXPECT_EQ(outcome(draft), "") << f.label;
        }
    }
}

TEST(VPNCreationDraftValidation, ThirtyTwoWLANNamesOfThirtyTwoBytesPass) {
    VPNCreationDraft draft = validDraft();
    for (int i = 0; i < 32; ++i) {
        std::string name = "network-" + std::to_string(i);
        // Padding brings each name to exactly 32 bytes: "network-0" has 9 and gets 23,
        // "network-31" has 10 and gets 22. The number in front keeps the names distinct after
        // padding.
        draft.excludedSSIDs += name + repeated("x", 32 - name.size()) + "\r\n";
    }
    // The line ends of two characters, including the last one, must not produce empty names, or
    // the count would exceed 32.
    EXPECT_EQ(draft.wifiExclusions().size(), 32u);
    EXPECT_EQ(outcome(draft), "");
}

TEST(VPNCreationDraftValidation, OnDemandWithoutDomainsPassesWithoutDomainRule) {
    VPNCreationDraft draft = validDraft();
    draft.onDemand = true;
    draft.dnsServers = draft.domains = "";
    draft.splitEnabled = false;
    // The last argument is what lets this pass. With the domain rule on, the first table expects
    // an on-demand draft without domains to be refused.
    EXPECT_EQ(outcome(draft, {}, true, false), "");
}

TEST(VPNCreationDraftLists, SplitAtEverySeparator) {
    // Neighbouring separators, such as a comma followed by a blank or a line end followed by an
    // indent, count as one break and leave no empty entries.
    EXPECT_EQ(VPNCreationDraft::list("a.example, b.example;c.example\r\n  d.example  "),
              (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
    EXPECT_TRUE(VPNCreationDraft::list(",; \r\n\t").empty());
    // Splitting keeps the order and the duplicates. Refusing duplicates is left to prepare, which
    // could not see them if they were dropped here.
    EXPECT_EQ(VPNCreationDraft::list("b a b"), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(VPNCreationDraftLists, WLANNamesSplitAtLineBreaksOnly) {
    VPNCreationDraft draft;
    // Blanks belong to a WLAN name, so the line of two blanks survives as a name and "Cafe Wifi"
    // stays whole. Only lines with nothing in them disappear, among them the one after the final
    // vertical tab.
    draft.excludedSSIDs = "Home\r\n  \n\nCafe Wifi\u2028Train\u0085Office\x0b";
    EXPECT_EQ(draft.wifiExclusions(), (std::vector<std::string>{"Home", "  ", "Cafe Wifi", "Train", "Office"}));
}

TEST(VPNCreationDraftLists, ExclusionAccessorsKeepTheFieldAbsentWhenEmpty) {
    VPNCreationDraft draft;
    draft.setExcludeTargetDNS(true);
    draft.setExclusionProbeURL(" https://probe.example ");
    // The probe address is stored as typed, with its blanks.
    EXPECT_EQ(draft.onDemandExclusions, (OnDemandExclusions{true, " https://probe.example "}));
    // The probe address is still set, so the exclusions stay present. They become absent once the
    // switch is off and the address is empty, as happens two steps further on.
    draft.setExcludeTargetDNS(false);
    EXPECT_EQ(draft.exclusionProbeURL(), " https://probe.example ");
    draft.setExclusionProbeURL("");
    EXPECT_FALSE(draft.onDemandExclusions.has_value());
    // Reading from absent exclusions gives the default and does not create them again.
    EXPECT_FALSE(draft.excludeTargetDNS());
}

TEST(VPNCreationDraftCoding, RoundTripOmitsAbsentOptionals) {
    VPNCreationDraft draft = validDraft();
    nlohmann::json json = draft;
    EXPECT_FALSE(json.contains("disconnectOnSleep"));
    EXPECT_FALSE(json.contains("onDemandExclusions"));
    // Fourteen keys are written whatever their values; the two optional ones come on top when they
    // are set.
    EXPECT_EQ(json.size(), 14u);
    EXPECT_EQ(json.get<VPNCreationDraft>(), draft);

    // False is a value of its own here: it must come back as false and not as absent, which the
    // comparison of the whole drafts below would show.
    draft.disconnectOnSleep = false;
    draft.setExclusionProbeURL("http://probe.example");
    json = draft;
    // Once the exclusions exist, both of their keys are written, including a switch that is off.
    EXPECT_EQ(json["onDemandExclusions"], (nlohmann::json{{"targetDNS", false}, {"probeURL", "http://probe.example"}}));
    EXPECT_EQ(json.get<VPNCreationDraft>(), draft);

    // Unknown keys are ignored on reading, unlike missing ones, which the next test expects to
    // fail.
    json["unknown"] = 1;
    EXPECT_EQ(json.get<VPNCreationDraft>(), draft);
}

TEST(VPNCreationDraftCoding, MissingOrMistypedKeysFail) {
    const nlohmann::json json = validDraft();
    // A sample of the required keys. Reading must throw instead of filling in a default, so
    // incomplete JSON never turns into a draft with silently empty fields.
    for (const char* key : {"name", "password", "splitEnabled", "profileDescription"}) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<VPNCreationDraft>(), nlohmann::json::exception) << key;
    }
    nlohmann::json mistyped = json;
    mistyped["onDemand"] = "yes";
    EXPECT_THROW(mistyped.get<VPNCreationDraft>(), nlohmann::json::exception);
    mistyped = json;
    // The exclusions as a whole may be absent, but if present they need both keys; here probeURL
    // is missing.
    mistyped["onDemandExclusions"] = {{"targetDNS", true}};
    EXPECT_THROW(mistyped.get<VPNCreationDraft>(), nlohmann::json::exception);
}

} // namespace
} // namespace tarnvik
