/*
 * Builds configuration profiles in memory and runs them through VPNDefinition: importing into a
 * draft, merging an edited draft back into its source profile, and coding to JSON. ipsecPayload
 * supplies a small payload the importer accepts, tests alter parts of it, and profileOf wraps
 * payloads in a root dictionary and serialises them to XML bytes. Results are read back with
 * VPNDefinition::dictionary, so the checks look at parsed keys and not at XML text. Failures are
 * compared by their exact sentence, with an empty string where the call must succeed, so rewording
 * a message in the importer breaks these tests.
 */
#include "AuthoringTesting.h"
#include "app/authoring/VPNDefinition.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnvik {
namespace {

// Expected when the outer structure is wrong: the root, its PayloadType, or the number and kind of
// its payloads. The next constant is for readable profiles that exceed a limit or hold VPN
// settings that cannot be taken over.
const std::string notProfile = "This file does not contain a configuration profile.";
const std::string unsupported = "This file contains unsupported VPN settings.";
const std::string excluded = "Only selected Cisco IPsec VPN settings are imported. Other profile payloads are excluded.";

// Returns a fresh dictionary on every call, so a test can erase or overwrite keys without touching
// another case. XAuthEnabled has to be present and non-zero here, or the importer finds no
// supported VPN.
PlistDict ipsecPayload(const std::string& name = "Office") {
    return {{"PayloadType", "com.apple.vpn.managed"},
            {"PayloadIdentifier", "com.example.vpn"},
            {"PayloadUUID", "A1B2C3D4-0000-1111-2222-333344445555"},
            {"UserDefinedName", name},
            {"VPNType", "IPSec"},
            {"IPSec", PlistDict{{"RemoteAddress", "vpn.example.com"},
                                {"AuthenticationMethod", "SharedSecret"},
                                {"XAuthEnabled", 1},
                                {"LocalIdentifier", "staff"},
                                {"XAuthName", "ada"}}}};
}

// Entries in extra are assigned last and so replace the standard root keys as well as adding new
// ones. That is how a case swaps "Configuration" for "configuration" without a second builder.
std::string profileOf(PlistArray payloads, PlistDict extra = {}) {
    PlistDict root{{"PayloadType", "Configuration"}, {"PayloadIdentifier", "com.example"}, {"PayloadContent", std::move(payloads)}};
    for (auto& [key, value] : extra) root[key] = value;
    return plist::toXML(PlistValue(std::move(root)));
}

using testing::failure;

// Discards the returned definitions and notices; only the failure sentence matters to callers.
std::string readFailure(const std::string& bytes) {
    return failure([&] { VPNDefinition::readProfile(bytes); });
}

// Wraps the leaf once per level: nested(0) is the bare string and nested(2) is [["leaf"]]. The
// leaf therefore sits exactly `levels` steps below the value returned.
PlistValue nested(int levels) {
    PlistValue value("leaf");
    for (int i = 0; i < levels; ++i) value = PlistArray{value};
    return value;
}

TEST(ProfileImportLimits, PayloadCountDepthAndValues) {
    // 64 payloads is the largest accepted count, and identical payloads are not folded together:
    // all 64 copies come back as definitions. One more turns the whole file away instead of
    // truncating the list.
    EXPECT_EQ(VPNDefinition::readProfile(profileOf(PlistArray(64, PlistValue(ipsecPayload())))).first.size(), 64u);
    EXPECT_EQ(readFailure(profileOf(PlistArray(65, PlistValue(ipsecPayload())))), notProfile);

    // The root is depth 0; "Extra" is 1, so 31 arrays put the leaf at 32.
    EXPECT_EQ(readFailure(profileOf({PlistValue(ipsecPayload())}, {{"Extra", nested(31)}})), "");
    // One more array pushes the leaf to depth 33, past the limit of 32.
    EXPECT_EQ(readFailure(profileOf({PlistValue(ipsecPayload())}, {{"Extra", nested(32)}})), unsupported);

    PlistDict flat{{"PayloadType", "Configuration"}, {"PayloadContent", PlistArray{}}};
    // Parentheses matter: they pick the count constructor and give 65,532 equal elements, where
    // braces would make a list of two values.
    PlistArray many(65536 - 4, PlistValue(1));
    flat["Many"] = many; // root, two values, the array and its elements: 65,536 values
    EXPECT_EQ(failure([&] { VPNDefinition::dictionary(plist::toXML(PlistValue(flat))); }), "");
    // The 65,537th value, one over the limit. flat holds a copy of the array, so it has to be
    // assigned again.
    many.push_back(1);
    flat["Many"] = many;
    EXPECT_EQ(failure([&] { VPNDefinition::dictionary(plist::toXML(PlistValue(flat))); }), unsupported);

    // A well-formed property list whose root is not a dictionary gets the profile sentence, while
    // bytes that do not parse at all keep the codec's own error.
    EXPECT_EQ(failure([] { VPNDefinition::dictionary(plist::toXML(PlistValue(PlistArray{}))); }), notProfile);
    EXPECT_EQ(failure([] { VPNDefinition::dictionary("not a property list"); }), plist::kParseError);
}

// Checks that the value limit also counts values reached repeatedly through references. Counting
// the 61 stored objects would let this file pass, and expanding it before counting would exhaust
// time or memory.
TEST(ProfileImportLimits, BinaryReferenceBombIsRefusedQuickly) {
    // Each array refers twice to the next: 2^60 values once expanded, a few hundred bytes on disk.
    const int levels = 60;
    std::string objects;
    std::vector<std::size_t> offsets;
    for (int i = 0; i < levels; ++i) {
        // Offsets count from the start of the file, so the 8 bytes of "bplist00" are added. Each
        // array takes 3 bytes, which puts the first at 8, the second at 11 and the final object at
        // 188.
        offsets.push_back(8 + objects.size());
        // The marker's high half means array and its low half is the element count, here 2. Two
        // one-byte references to object i + 1 follow.
        objects += static_cast<char>(0xA2);
        objects += static_cast<char>(i + 1);
        objects += static_cast<char>(i + 1);
    }
    // Object 60, the target of the last array's references; without it they would point past the
    // table and the file would fail as malformed.
    offsets.push_back(8 + objects.size());
    objects += static_cast<char>(0x09); // true
    std::string bytes = "bplist00" + objects;
    const std::size_t table = bytes.size();
    // Binary property lists store integers big-endian, so the high byte of each two-byte offset
    // goes first.
    for (std::size_t offset : offsets) {
        bytes += static_cast<char>(offset >> 8);
        bytes += static_cast<char>(offset & 0xFF);
    }
    // The trailer is a fixed 32 bytes. The fields left at zero include the index of the top
    // object, which makes array 0 the root.
    std::string trailer(32, '\0');
    trailer[6] = 2; // offset size
    trailer[7] = 1; // reference size
    // Object count and table position are 8-byte big-endian fields, of which only the last byte is
    // set. Both fit: there are 61 objects, and the table starts at 8 + 60 * 3 + 1 = 189. Past 255,
    // more bytes would have to be written.
    trailer[15] = static_cast<char>(offsets.size());
    trailer[31] = static_cast<char>(table);
    bytes += trailer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { VPNDefinition::dictionary(bytes); }), unsupported);
    // The right error alone is not enough; a refusal reached after long expansion must fail too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProfileImport, NoticesAndFailures) {
    // Has the same name as the default payload but another VPN type, so the notice can be matched
    // to the payload that was skipped.
    PlistDict other = ipsecPayload("Office");
    other["VPNType"] = "L2TP";
    const PlistDict certificate{{"PayloadType", "com.apple.security.pkcs1"}, {"PayloadUUID", "X"}};
    auto [definitions, notices] =
        VPNDefinition::readProfile(profileOf({PlistValue(other), PlistValue(ipsecPayload("Main"))}));
    ASSERT_EQ(definitions.size(), 1u);
    // The comparison covers order as well: the notice naming the skipped VPN comes before the
    // general one about exclusions.
    EXPECT_EQ(notices, (std::vector<std::string>{"Unsupported VPN skipped: Office", excluded}));

    // A payload that is no VPN at all yields just the general notice, with no line of its own.
    std::tie(definitions, notices) = VPNDefinition::readProfile(profileOf({PlistValue(ipsecPayload()), PlistValue(certificate)}));
    EXPECT_EQ(notices, std::vector<std::string>{excluded});
    // The definition's profile keeps the root keys and only its own payload.
    const PlistDict root = VPNDefinition::dictionary(*definitions[0].profile);
    EXPECT_EQ(*root.at("PayloadIdentifier").asString(), "com.example");
    // The certificate payload is gone from the stored profile, while the VPN payload is carried
    // over unchanged.
    EXPECT_EQ(*root.at("PayloadContent").asArray(), PlistArray{PlistValue(ipsecPayload())});
    EXPECT_FALSE(definitions[0].includesRouting);

    PlistDict noXAuth = ipsecPayload();
    // A missing XAuthEnabled and a zero one must end the same way: the payload counts as
    // unsupported and is not treated as malformed.
    noXAuth["IPSec"].asDictionary()->erase("XAuthEnabled");
    PlistDict zeroXAuth = ipsecPayload();
    (*zeroXAuth["IPSec"].asDictionary())["XAuthEnabled"] = 0;
    // A supported VPN without a name is an error, not something to skip: in the table it is paired
    // with a good payload and still fails the whole import.
    PlistDict nameless = ipsecPayload();
    nameless.erase("UserDefinedName");
    PlistDict https = ipsecPayload();
    https["DNS"] = PlistDict{{"DNSProtocol", "HTTPS"}};
    // 0xFF cannot occur in UTF-8, so the secret's data has no text form for the draft to hold.
    PlistDict badSecret = ipsecPayload();
    (*badSecret["IPSec"].asDictionary())["SharedSecret"] = PlistValue::data("\xff");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {profileOf({PlistValue(other)}), "No supported Cisco IPsec VPN was found in this file."},
        {profileOf({PlistValue(noXAuth)}), "No supported Cisco IPsec VPN was found in this file."},
        {profileOf({PlistValue(zeroXAuth)}), "No supported Cisco IPsec VPN was found in this file."},
        {profileOf({PlistValue(ipsecPayload()), PlistValue(nameless)}), unsupported},
        {profileOf({PlistValue(https)}), unsupported},
        {profileOf({PlistValue(badSecret)}), "The shared secret is not valid UTF-8 text."},
        {profileOf({PlistValue(ipsecPayload())}, {{"EncryptedPayloadContent", PlistValue::data("x")}}),
         "Certificate-encrypted mobileconfig profiles are not supported. Import a decrypted profile instead."},
        {profileOf({PlistValue(ipsecPayload())}, {{"PayloadType", "configuration"}}), notProfile},
        {profileOf({PlistValue(1)}), notProfile},
    };
    // Every case goes through readProfile, so the sentence checked is the one an import reports.
    for (const auto& [bytes, sentence] : cases) EXPECT_EQ(readFailure(bytes), sentence);
}

TEST(ProfileImport, FieldMapping) {
    PlistDict payload = ipsecPayload();
    PlistDict& ipsec = *payload["IPSec"].asDictionary();
    // The literal is split because a hex escape takes in every hex digit that follows, and the "c"
    // of "cret" is one. The trailing space must survive, since trimming would change the secret.
    ipsec["SharedSecret"] = PlistValue::data("s\xc3\xa9" "cret ");
    ipsec["XAuthPassword"] = "pw";
    ipsec["OnDemandEnabled"] = 1;
    ipsec["DisconnectOnSleep"] = false;
    // Each rule feeds a different draft field: the SSIDs of the Disconnect rule become
    // excludedSSIDs, one per line, the probe of the Ignore rule goes to onDemandExclusions, and
    // the EvaluateConnection domains fill domains.
    ipsec["OnDemandRules"] = PlistArray{
        PlistDict{{"Action", "Disconnect"}, {"InterfaceTypeMatch", "WiFi"}, {"SSIDMatch", PlistArray{"Home", "Cafe"}}},
        PlistDict{{"Action", "Ignore"}, {"URLStringProbe", "https://probe.example"}},
        PlistDict{{"Action", "EvaluateConnection"},
                  {"ActionParameters", PlistArray{PlistDict{{"DomainAction", "ConnectIfNeeded"},
                                                            {"Domains", PlistArray{".Corp.example"}}}}}}};
    // "corp.example" names the same domain as ".Corp.example" in the rule above. The draft ends up
    // with one entry, in the rule's spelling, with its dot and capital kept.
    payload["DNS"] = PlistDict{{"DNSProtocol", "Cleartext"},
                               {"ServerAddresses", PlistArray{"10.0.0.53"}},
                               {"SupplementalMatchDomains", PlistArray{"corp.example"}}};
    const auto [definitions, notices] = VPNDefinition::readProfile(
        profileOf({PlistValue(payload)}, {{"PayloadOrganization", "Org"}, {"PayloadDescription", "Desc"}}));
    EXPECT_TRUE(notices.empty());
    const VPNCreationDraft& d = definitions.at(0).draft;
    EXPECT_EQ(d.name, "Office");
    EXPECT_EQ(d.server, "vpn.example.com");
    EXPECT_EQ(d.group, "staff");
    EXPECT_EQ(d.username, "ada");
    EXPECT_EQ(d.sharedSecret, "s\xc3\xa9" "cret ");
    EXPECT_EQ(d.password, "pw");
    EXPECT_TRUE(d.onDemand);
    EXPECT_EQ(d.disconnectOnSleep, false);
    EXPECT_EQ(d.excludedSSIDs, "Home\nCafe");
    EXPECT_EQ(d.dnsServers, "10.0.0.53");
    EXPECT_EQ(d.domains, ".Corp.example");
    EXPECT_EQ(d.onDemandExclusions, (OnDemandExclusions{false, "https://probe.example"}));
    EXPECT_EQ(d.organization, "Org");
    EXPECT_EQ(d.profileDescription, "Desc");
    EXPECT_FALSE(d.splitEnabled);

    // The fallback fills DNS servers and domains for a profile that has neither. Without one, the
    // same profile leaves both fields empty.
    const SplitDNS fallback{{"10.9.0.1"}, {"lab.example"}};
    const std::string plain = profileOf({PlistValue(ipsecPayload())});
    const VPNCreationDraft withFallback = VPNDefinition::readProfile(plain, fallback).first.at(0).draft;
    EXPECT_EQ(withFallback.dnsServers, "10.9.0.1");
    EXPECT_EQ(withFallback.domains, "lab.example");
    const VPNCreationDraft without = VPNDefinition::readProfile(plain).first.at(0).draft;
    EXPECT_EQ(without.dnsServers, "");
    EXPECT_EQ(without.domains, "");
    EXPECT_FALSE(without.disconnectOnSleep);
}

TEST(ProfileImport, NeedsDNSProfileUpdate) {
    // The draft stays at its defaults in each case, so the answer can depend only on the domain
    // list inside the profile.
    auto definitionWith = [](PlistArray domains) {
        PlistDict payload = ipsecPayload();
        payload["DNS"] = PlistDict{{"SupplementalMatchDomains", std::move(domains)}};
        return VPNDefinition{VPNCreationDraft{}, profileOf({PlistValue(payload)}), false};
    };
    // Three kinds of list need rewriting: duplicates that differ only in case, a leading dot, and
    // an empty entry. Two distinct plain names do not, and neither does a definition without a
    // profile.
    EXPECT_TRUE(definitionWith({"corp.example", "CORP.example"}).needsDNSProfileUpdate());
    EXPECT_TRUE(definitionWith({".corp.example"}).needsDNSProfileUpdate());
    EXPECT_TRUE(definitionWith({""}).needsDNSProfileUpdate());
    EXPECT_FALSE(definitionWith({"corp.example", "lab.example"}).needsDNSProfileUpdate());
    EXPECT_FALSE(VPNDefinition{}.needsDNSProfileUpdate());
}

VPNCreationDraft editedDraft() {
    VPNCreationDraft draft = testing::officeDraft();
    draft.domains = "corp.example";
    draft.dnsServers = "10.0.0.53";
    return draft;
}

// The reference points into root, so callers keep root in a named variable; passing a temporary
// would leave it dangling. The first payload must exist and be a dictionary, because nothing is
// checked here.
const PlistDict& firstPayload(const PlistDict& root) { return *root.at("PayloadContent").asArray()->front().asDictionary(); }

TEST(DefinitionPreparation, MergeKeepsUnknownKeys) {
    PlistDict original = ipsecPayload();
    PlistDict& ipsec = *original["IPSec"].asDictionary();
    ipsec["SharedSecret"] = PlistValue::data("old");
    // PromptForVPNPIN, VendorConfig and PayloadScope have no field in the draft, so they can reach
    // the result only by being copied from the original.
    ipsec["PromptForVPNPIN"] = true;
    ipsec["OnDemandRules"] = PlistArray{PlistDict{{"Action", "Connect"}}};
    original["VendorConfig"] = PlistDict{{"Mode", "x"}};
    original["DNS"] = PlistDict{{"SearchDomains", PlistArray{"corp.example"}}, {"ServerAddresses", PlistArray{"10.0.0.1"}}};
    VPNDefinition definition{editedDraft(), profileOf({PlistValue(original)}, {{"PayloadScope", "System"}}), false};
    // Clearing both fields asks for DNS to be removed, which must differ from leaving the
    // original's DNS as it was.
    definition.draft.domains = definition.draft.dnsServers = "";
    definition.draft.onDemand = true; // allowed without domains: the original has a "Connect" rule

    // The payload UUID here differs from the one in ipsecPayload, so the checks can tell which
    // source the result took it from.
    const VPNProfileIdentity identity{"com.example", "PROFILE-UUID", "com.example.vpn", "PAYLOAD-UUID"};
    const PreparedVPNProfile prepared = definition.prepared({}, identity);
    const PlistDict root = VPNDefinition::dictionary(prepared.data);
    const PlistDict& payload = firstPayload(root);
    const PlistDict& merged = *payload.at("IPSec").asDictionary();
    EXPECT_EQ(merged.at("PromptForVPNPIN"), PlistValue(true));
    EXPECT_EQ(merged.at("SharedSecret"), PlistValue::data("secret"));
    // Written as the integer 1, not as a boolean, although the draft holds a truth value.
    EXPECT_EQ(*merged.at("OnDemandEnabled").asInteger(), 1);
    EXPECT_EQ(merged.at("OnDemandRules"), PlistValue(PlistArray{PlistDict{{"Action", "Connect"}}}));
    EXPECT_EQ(payload.at("VendorConfig"), PlistValue(PlistDict{{"Mode", "x"}}));
    // With neither servers nor domains in the draft the whole DNS dictionary goes, including its
    // SearchDomains.
    EXPECT_FALSE(payload.count("DNS"));
    EXPECT_EQ(*root.at("PayloadScope").asString(), "System");
    EXPECT_EQ(*root.at("PayloadIdentifier").asString(), "com.example");
    EXPECT_EQ(*payload.at("PayloadIdentifier").asString(), "com.example.vpn");
    EXPECT_EQ(*payload.at("PayloadUUID").asString(), "PAYLOAD-UUID");
    // The payload keeps the UUID it was given, but the enclosing profile gets a new one.
    EXPECT_NE(*root.at("PayloadUUID").asString(), "PROFILE-UUID");
    EXPECT_EQ(prepared.metadata.payloadUUID, "PAYLOAD-UUID");

    // The DNS keys the draft owns are replaced, others stay.
    definition.draft.domains = "corp.example";
    definition.draft.dnsServers = "10.0.0.53";
    definition.draft.onDemand = false;
    const PlistDict withDNS = VPNDefinition::dictionary(definition.prepared({}).data);
    const PlistDict& dns = *firstPayload(withDNS).at("DNS").asDictionary();
    EXPECT_EQ(dns.at("ServerAddresses"), PlistValue(PlistArray{"10.0.0.53"}));
    EXPECT_EQ(dns.at("SearchDomains"), PlistValue(PlistArray{"corp.example"}));
}

// A merge needs exactly one payload to write into, and it must be one the importer would accept.
// Two VPNs, or one with XAuth off, are refused instead of being guessed at.
TEST(DefinitionPreparation, RefusesOriginalsItCannotMerge) {
    PlistDict noXAuth = ipsecPayload();
    (*noXAuth["IPSec"].asDictionary())["XAuthEnabled"] = false;
    for (const std::string& profile : {profileOf({PlistValue(ipsecPayload()), PlistValue(ipsecPayload("Two"))}),
                                       profileOf({PlistValue(noXAuth)})}) {
        const VPNDefinition definition{editedDraft(), profile, false};
        EXPECT_EQ(failure([&] { definition.prepared({}); }), unsupported);
    }
    // With no original there is nothing to merge, and a profile is built from the draft alone.
    EXPECT_EQ(failure([] { VPNDefinition{editedDraft(), std::nullopt, true}.prepared({}); }), "");
}

// Searches keys at every depth and ignores values, returning true at the first hit. Empty
// containers and scalars give false.
bool hasCredentialKey(const PlistValue& value) {
    if (const PlistDict* dict = value.asDictionary()) {
        for (const auto& [key, child] : *dict) {
            std::string lower = key;
            // The cast to unsigned char is required: std::tolower is undefined for negative
            // values, which a plain char can hold for non-ASCII bytes.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const char* part : {"password", "secret", "credential", "username"})
                if (lower.find(part) != std::string::npos) return true;
            // These are matched whole, not as substrings. LocalIdentifierType contains
            // "localidentifier" but is no credential, and the template is expected to keep it.
            if (lower == "xauthname" || lower == "localidentifier" || lower == "payloadcertificateuuid") return true;
            if (hasCredentialKey(child)) return true;
        }
    }
    if (const PlistArray* array = value.asArray())
        for (const PlistValue& child : *array)
            if (hasCredentialKey(child)) return true;
    return false;
}

TEST(DefinitionPreparation, TemplateHasNoCredentialLikeKeyAtAnyDepth) {
    PlistDict original = ipsecPayload();
    (*original["IPSec"].asDictionary())["Nested"] =
        PlistArray{PlistDict{{"UserPassword", "x"}, {"ClientCredential", "y"}, {"Kept", PlistDict{{"apiSecret", "z"}}}}};
    original["PayloadCertificateUUID"] = "C";
    VPNDefinition definition{editedDraft(), profileOf({PlistValue(original)}), false};
    const PlistDict root = VPNDefinition::dictionary(definition.prepared({}, std::nullopt, true).data);
    EXPECT_FALSE(hasCredentialKey(PlistValue(firstPayload(root))));
    // Removing a key does not remove its container: "Kept" loses apiSecret and stays behind as an
    // empty dictionary.
    EXPECT_EQ(firstPayload(root).at("IPSec").find("Nested")->asArray()->at(0), PlistValue(PlistDict{{"Kept", PlistDict{}}}));
    EXPECT_EQ(*firstPayload(root).at("IPSec").find("LocalIdentifierType")->asString(), "KeyID");

    VPNDefinition empty{editedDraft(), std::nullopt, true};
    // A template may lack the user name and shared secret, since it would drop them anyway.
    empty.draft.username = empty.draft.sharedSecret = "";
    EXPECT_EQ(failure([&] { empty.prepared({}, std::nullopt, true); }), "");
}

TEST(DefinitionCoding, RoundTripAndRequiredKeys) {
    // The control byte and the lone seventh byte make plain text unsuitable: "byt" gives Ynl0,
    // "es" with 0x01 gives ZXMB, and "/" is padded to Lw==.
    const VPNDefinition definition{editedDraft(), std::string("bytes\x01/"), false};
    const nlohmann::json json = definition;
    EXPECT_EQ(json["profile"], "Ynl0ZXMBLw==");
    EXPECT_EQ(json.get<VPNDefinition>(), definition);
    nlohmann::json missing = json;
    // includesRouting has no default when read, whereas a missing profile is allowed and leaves
    // the optional empty.
    missing.erase("includesRouting");
    EXPECT_THROW(missing.get<VPNDefinition>(), nlohmann::json::exception);
    nlohmann::json noProfile = json;
    noProfile.erase("profile");
    EXPECT_FALSE(noProfile.get<VPNDefinition>().profile);
    EXPECT_NE(noProfile.get<VPNDefinition>(), definition);
}

} // namespace
} // namespace tarnvik
