/*
 * Tests how the JSON document about an installed VPN, together with the saved routing setting,
 * becomes the source that the editor opens. One document comes from the native reader, fed with a
 * service archive and a matching profile; the others are built by hand to reach single rules.
 * Decoding takes secrets out of the draft and the profile and leaves flags that say which ones are
 * stored. Subnet, DNS servers and domains come from the setting, so without one they stay empty.
 */
#include "app/authoring/Base64.h"
#include "app/authoring/VPNDefinitionReader.h"
#include "app/client/NativeVPNReader.h"
#include "platform/PlistCodec.h"
#include "platform/VPNConfigurationFile.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// The same id keys the service in the archive, selects it in the native reader and binds the saved
// setting.
const std::string serviceID = "0B9A8C7D-AAAA-BBBB-CCCC-DDDDEEEEFFFF";
const std::string payloadUUID = "A1B2C3D4-0000-1111-2222-333344445555";

// A VPN installed from a profile, as the landed native reader reports it from the system's stores.
std::string installedDocument() {
    platform::KeyedArchiveBuilder builder;
    platform::VPNServiceDefinition service{serviceID, "Office", "vpn.example.com", "staff", "ada"};
    // The profile identifier and payload UUID repeat those of the profile built below, which ties
    // the service to its payload. The two references are what the decoded source must return.
    service.profileIdentifier = "com.example.office";
    service.payloadUUID = payloadUUID;
    service.sharedSecretReference = "ref-shared";
    service.passwordReference = "ref-password";
    const PlistUID uid = platform::VPNConfigurationFile::archiveService(builder, service);
    builder.setRoot(builder.dictionary({{serviceID, uid}}));
    // The secrets carry a PROFILE marker to tell them apart from the Keychain references.
    // PromptForVPNPIN is no secret and has to survive the stripping.
    const PlistDict payload{
        {"PayloadType", "com.apple.vpn.managed"},
        {"PayloadUUID", payloadUUID},
        {"PayloadIdentifier", "com.example.office.vpn"},
        {"PayloadContent",
         PlistDict{{"UserDefinedName", "Office"},
                   {"VPNType", "IPSec"},
                   {"IPSec", PlistDict{{"RemoteAddress", "vpn.example.com"},
                                       {"AuthenticationMethod", "SharedSecret"},
                                       {"XAuthEnabled", 1},
                                       {"XAuthName", "ada"},
                                       {"LocalIdentifier", "staff"},
                                       {"SharedSecret", PlistValue::data("s3cret-PROFILE")},
                                       {"XAuthPassword", "pa55-PROFILE"},
                                       {"PromptForVPNPIN", false}}}}}};
    const PlistDict profile{{"ProfileIdentifier", "com.example.office"},
                            {"ProfileUUID", "99999999-8888-7777-6666-555555555555"},
                            {"ProfileDisplayName", "Office"},
                            {"ProfileItems", PlistArray{PlistValue(payload)}}};
    // The installed profiles are passed as a callback, grouped in lists under a user name.
    return NativeVPNReader::read(serviceID, builder.binary(),
                                 [&] { return PlistDict{{"tester", PlistArray{PlistValue(profile)}}}; });
}

VPNSetting savedSetting(std::vector<Subnet> subnets, std::optional<SplitDNS> dns) {
    Configuration configuration;
    configuration.serviceIdentifier = serviceID;
    configuration.protectedSubnets = std::move(subnets);
    configuration.dns = std::move(dns);
    return VPNSetting{configuration, true};
}

TEST(InstalledReader, FromTheNativeReadersDocument) {
    const VPNSetting setting = savedSetting({{"10.1.0.0", "255.255.0.0"}, {"10.2.0.0", "255.255.0.0"}},
                                            SplitDNS{{"10.1.0.53", "10.1.0.54"}, {"corp.example", "lab.example"}});
    const VPNDefinitionSource source = VPNDefinitionReader::decodeInstalled(installedDocument(), setting);
    EXPECT_EQ(source.credentials, (VPNStoredCredentials{true, true}));
    EXPECT_EQ(source.credentialReferences.sharedSecret, "ref-shared");
    EXPECT_EQ(source.credentialReferences.password, "ref-password");
    ASSERT_TRUE(source.identity);
    EXPECT_EQ(source.identity->payloadUUID, payloadUUID);
    const VPNCreationDraft& draft = source.definition.draft;
    // The draft's secrets are empty although both are stored; the credentials flags above carry
    // that fact instead.
    EXPECT_EQ(draft.sharedSecret, "");
    EXPECT_EQ(draft.password, "");
    EXPECT_EQ(draft.name, "Office");
    EXPECT_EQ(draft.username, "ada");
    EXPECT_EQ(draft.subnet, "10.1.0.0/16");
    EXPECT_TRUE(draft.splitEnabled);
    EXPECT_EQ(draft.dnsServers, "10.1.0.53, 10.1.0.54");
    EXPECT_EQ(draft.domains, "corp.example, lab.example");
    EXPECT_TRUE(source.definition.includesRouting);
    ASSERT_TRUE(source.definition.profile);
    EXPECT_EQ(source.definition.profile->find("s3cret"), std::string::npos);
    EXPECT_EQ(source.definition.profile->find("pa55"), std::string::npos);
    // Stripping must take out single keys and keep the rest, or saving the profile again would
    // lose settings the editor does not show.
    EXPECT_NE(source.definition.profile->find("PromptForVPNPIN"), std::string::npos);

    // The same document without a saved setting: includesRouting is false and the routing fields
    // are empty.
    const VPNDefinitionSource bare = VPNDefinitionReader::decodeInstalled(installedDocument(), std::nullopt);
    EXPECT_FALSE(bare.definition.includesRouting);
    EXPECT_EQ(bare.definition.draft.subnet, "");
    EXPECT_EQ(bare.definition.draft.dnsServers, "");
}

// Builds the smallest document the reader accepts, with the profile as Base64 of its XML. Both
// credential flags are false and the draft holds a secret, so a flag that is true after decoding
// was set by the reader. There is no identity or note, and both must stay absent.
nlohmann::json handMade(const PlistDict& ipsec) {
    PlistDict payload{{"PayloadType", "com.apple.vpn.managed"}, {"VPNType", "IPSec"}, {"UserDefinedName", "Lab"},
                      {"IPSec", ipsec}};
    PlistDict root{{"PayloadType", "Configuration"}, {"PayloadContent", PlistArray{PlistValue(payload)}}};
    VPNCreationDraft draft;
    draft.name = "Lab";
    draft.sharedSecret = "typed";
    return nlohmann::json{
        {"definition", {{"draft", draft}, {"includesRouting", false}, {"profile", Base64::encode(plist::toXML(PlistValue(root)))}}},
        {"canUpdate", true},
        {"credentials", {{"sharedSecret", false}, {"password", false}}},
        {"credentialReferences", nlohmann::json::object()}};
}

// Secret values leave the profile, and so does a "Keychain" encryption marker. A "Prompt" marker
// stays, because it tells that the password is asked for at connection time and not stored.
// Unrelated keys are kept.
TEST(InstalledReader, StripsTheProfileAndSetsTheStoredFlags) {
    const PlistDict ipsec{{"RemoteAddress", "lab.example.com"}, {"AuthenticationMethod", "SharedSecret"},
                          {"XAuthEnabled", true},
                          {"SharedSecretEncryption", "Keychain"},
                          {"XAuthPassword", "pw"},
                          {"XAuthPasswordEncryption", "Prompt"},
                          {"Other", "kept"}};
    const VPNDefinitionSource source = VPNDefinitionReader::decodeInstalled(handMade(ipsec).dump(), std::nullopt);
    // The draft's own secret marks it; the prompted password is not stored.
    EXPECT_EQ(source.credentials, (VPNStoredCredentials{true, false}));
    EXPECT_FALSE(source.identity);
    EXPECT_FALSE(source.note);
    const PlistDict root = VPNDefinition::dictionary(*source.definition.profile);
    // This refers into root, so root has to be a named local that lives as long as the checks
    // below.
    const PlistValue& stripped = *root.at("PayloadContent").asArray()->front().find("IPSec");
    EXPECT_FALSE(stripped.find("XAuthPassword"));
    EXPECT_FALSE(stripped.find("SharedSecretEncryption"));
    EXPECT_EQ(*stripped.find("XAuthPasswordEncryption")->asString(), "Prompt");
    EXPECT_EQ(*stripped.find("Other")->asString(), "kept");
    EXPECT_EQ(source.definition.draft.server, "lab.example.com");

    // Now the password is marked as kept in the Keychain, so its flag turns true and the marker is
    // stripped along with the value.
    PlistDict keychained = ipsec;
    keychained["XAuthPasswordEncryption"] = "Keychain";
    keychained["SharedSecret"] = PlistValue::data("x");
    nlohmann::json json = handMade(keychained);
    // With the draft's secret emptied, the shared secret's flag can only come from the entries in
    // the profile.
    json["definition"]["draft"]["sharedSecret"] = "";
    const VPNDefinitionSource other = VPNDefinitionReader::decodeInstalled(json.dump(), std::nullopt);
    EXPECT_EQ(other.credentials, (VPNStoredCredentials{true, true}));
    const PlistDict otherRoot = VPNDefinition::dictionary(*other.definition.profile);
    EXPECT_FALSE(otherRoot.at("PayloadContent").asArray()->front().find("IPSec")->find("XAuthPasswordEncryption"));
    EXPECT_FALSE(otherRoot.at("PayloadContent").asArray()->front().find("IPSec")->find("SharedSecret"));
}

// A document without a profile still decodes, and a setting with DNS but no subnets fills only the
// DNS fields. The draft's secret, "typed" in the document, is cleared in this case too.
TEST(InstalledReader, SettingWithoutProfileAndDecodingRules) {
    nlohmann::json json = handMade({});
    json["definition"].erase("profile");
    const VPNDefinitionSource source = VPNDefinitionReader::decodeInstalled(
        json.dump(), savedSetting({}, SplitDNS{{"10.0.0.1"}, {"corp.example"}}));
    EXPECT_EQ(source.definition.draft.subnet, "");
    EXPECT_EQ(source.definition.draft.dnsServers, "10.0.0.1");
    EXPECT_EQ(source.definition.draft.sharedSecret, "");

    // Unlike the profile, the credentials object is required, so a document without it is rejected
    // and not read as having no stored secrets.
    json.erase("credentials");
    EXPECT_THROW(VPNDefinitionReader::decodeInstalled(json.dump(), std::nullopt), nlohmann::json::exception);
}

} // namespace
} // namespace tarnvik
