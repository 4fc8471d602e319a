// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/client/NativeVPNReader.h"
#include "control/RuntimeProcess.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/VPNConfigurationFile.h"
#include "routing/HelperError.h"
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;
using platform::KeyedArchiveBuilder;
using platform::VPNServiceDefinition;

// The letters in these IDs are upper case on purpose: NativeCopy asks for this service in lower
// case and must still find it. The four service IDs all differ, so each test picks out exactly one
// archive entry.
const std::string nativeID = "6C8E1D4A-1111-2222-3333-444455556666";
const std::string profileID = "0B9A8C7D-AAAA-BBBB-CCCC-DDDDEEEEFFFF";
const std::string ikeID = "11111111-2222-3333-4444-555555555555";
const std::string certificateID = "22222222-3333-4444-5555-666666666666";
// Lower case here, while officeProfile lists the same UUID in upper case, so matching a service to
// its installing profile has to ignore case.
const std::string payloadUUID = "a1b2c3d4-0000-1111-2222-333344445555";
// Every secret planted in the fixture or in payload must also stand in this list, because
// readDocument searches only for these strings.
const std::vector<std::string> secrets = {"s3cret-NATIVE", "pa55-NATIVE", "s3cret-PROFILE", "pa55-PROFILE"};

// Follows a UID to the dictionary it names and returns it for editing in place. Nothing is
// checked: the reference must be a UID and its target a dictionary, otherwise an empty result is
// dereferenced.
PlistDict& fields(KeyedArchiveBuilder& b, const PlistValue& reference) {
    return *b.objectAt(reference.asUID()->value).asDictionary();
}

// The service's protocol object inside the builder.
PlistDict& protocolOf(KeyedArchiveBuilder& b, PlistUID configuration) {
    // Two hops are needed because the archive stores nested objects as UIDs: the service's VPN
    // entry leads to one object, and that object's Protocol entry leads to the next.
    PlistDict& vpn = fields(b, fields(b, configuration)["VPN"]);
    return fields(b, vpn["Protocol"]);
}

// Builds an archive with one service of its own, one installed by a profile and two that the
// reader refuses. Each test constructs its own copy, so edits made before binary() or xml() do not
// reach other tests.
struct Fixture {
    KeyedArchiveBuilder builder;
    // UIDs of the two services whose protocol objects are edited after archiving; the refused ones
    // need no handle.
    PlistUID native, profiled;

    Fixture() {
        std::vector<std::pair<std::string, PlistValue>> services;
        VPNServiceDefinition n{nativeID, "Native Office", "vpn.example.com", "staff", "alice"};
        n.onDemand = true;
        // No profile identifier or payload UUID is set for this service, which is why NativeCopy
        // can expect the profile listing never to be asked for.
        native = platform::VPNConfigurationFile::archiveService(builder, n);
        // This reference is held while builder.object adds more objects below, so it relies on the
        // builder keeping earlier dictionaries in place.
        PlistDict& protocol = protocolOf(builder, native);
        // The item carries the secret itself but no PersistentReference, which leaves
        // SharedSecretReference as the only reference to report. The password item below has both,
        // so its own reference is the one expected.
        protocol["SharedSecret"] = builder.object("NEKeychainItem", {{"Data", PlistValue::data("s3cret-NATIVE")}});
        protocol["SharedSecretReference"] = PlistValue::data("ref-shared");
        protocol["Password"] = builder.object(
            "NEKeychainItem", {{"PersistentReference", PlistValue::data("ref-password")},
                               {"Data", PlistValue::data("pa55-NATIVE")}});
        // NativeCopy expects this rule to come out in profile form: InterfaceTypeMatch 2 becomes
        // "WiFi", and the connect rule with Action 1 becomes "Connect".
        PlistUID rule = builder.object("NEOnDemandRuleConnect", {{"Action", 1}, {"InterfaceTypeMatch", 2}});
        fields(builder, fields(builder, native)["VPN"])["OnDemandRules"] = builder.array({rule});

        VPNServiceDefinition p{profileID, "Profiled Office", "vpn2.example.com", "staff", "bob"};
        p.profileIdentifier = "com.example.office";
        // Together with the profile identifier this ties the service to one payload of one
        // profile. InstallingProfileMissing shows that a matching identifier alone is not enough.
        p.payloadUUID = payloadUUID;
        profiled = platform::VPNConfigurationFile::archiveService(builder, p);
        // With the key gone the draft must leave out disconnectOnSleep altogether, whereas the
        // native service, which keeps it, reports false.
        protocolOf(builder, profiled).erase("DisconnectOnSleep");

        VPNServiceDefinition ike{ikeID, "IKE", "ike.example.com", "", ""};
        // This service and the certificate one below are well formed but unsupported, each for a
        // different reason: here the type is wrong, there the authentication method.
        ike.ipsec = false;
        PlistUID ikeService = platform::VPNConfigurationFile::archiveService(builder, ike);
        VPNServiceDefinition certificate{certificateID, "Certificate", "c.example.com", "", ""};
        certificate.authenticationMethod = 1;
        PlistUID certificateService = platform::VPNConfigurationFile::archiveService(builder, certificate);
        // The root can be set only now, since it refers to the UIDs of all four services. It is
        // keyed by identifier, so it cannot hold duplicates; FirstServiceWithTheIdentifierWins
        // uses an array root for that.
        builder.setRoot(builder.dictionary({{nativeID, native}, {profileID, profiled}, {ikeID, ikeService},
                                            {certificateID, certificateService}}));
    }
};

// A VPN payload in the shape of a profile listing, where the settings sit one level down under
// PayloadContent. In the profile that the reader produces, UserDefinedName and IPSec are direct
// members of the payload instead. Both secrets are filled in so that the tests can prove they are
// removed.
PlistDict payload(const std::string& uuid) {
    return {{"PayloadType", "com.apple.vpn.managed"},
            {"PayloadUUID", uuid},
            {"PayloadIdentifier", "com.example.office.vpn"},
            {"PayloadDisplayName", "Office VPN"},
            {"PayloadContent",
             PlistDict{{"UserDefinedName", "Office"},
                       {"IPSec", PlistDict{{"RemoteAddress", "vpn2.example.com"},
                                           {"SharedSecret", PlistValue::data("s3cret-PROFILE")},
                                           {"SharedSecretEncryption", "Keychain"},
                                           {"XAuthPassword", "pa55-PROFILE"},
                                           {"XAuthPasswordEncryption", "Keychain"}}}}}};
}

// The owner key decides the scope of the copied profile: "_computerLevel" gives PayloadScope
// "System", and a user name such as "alice" gives "User".
PlistDict listing(PlistDict profile, const std::string& owner = "_computerLevel") {
    return {{owner, PlistArray{PlistValue(std::move(profile))}}};
}

// Has no description and no verification state. The first must become an empty PayloadDescription,
// and the second leaves the profile open to updates.
PlistDict officeProfile() {
    return {{"ProfileIdentifier", "com.example.office"},
            {"ProfileUUID", "99999999-8888-7777-6666-555555555555"},
            {"ProfileDisplayName", "Office"},
            {"ProfileOrganization", "Example Ltd"},
            {"ProfileItems", PlistArray{PlistValue(payload("A1B2C3D4-0000-1111-2222-333344445555"))}}};
}

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
// "ref-shared" has 10 bytes, so its 16 characters decode to 12, and the two trailing zeros are
// stripped afterwards. Data that really ends in zero bytes would lose them too, which does not
// matter for the text decoded here.
std::string decodeBase64(const std::string& text) {
    // Decoded data takes at most three quarters of the input length, so a buffer as long as the
    // text is large enough.
    std::string out(text.size(), '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(length, 0);
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// Reads a service and checks that no secret of the fixture reached the document or its profile.
nlohmann::json readDocument(const std::string& service, const std::string& archive,
                            const NativeVPNReader::ProfilesSource& profiles) {
    std::string text = NativeVPNReader::read(service, archive, profiles);
    nlohmann::json document = nlohmann::json::parse(text);
    std::string profile;
    // The profile is optional and Base64 encoded, so a secret inside it would not show up in a
    // search of the document text. It is decoded here and searched separately.
    if (document["definition"].contains("profile")) profile = decodeBase64(document["definition"]["profile"]);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(profile.find(secret), std::string::npos) << secret;
    }
    return document;
}

// Stands for a machine without profiles and counts how often it is asked. The counter is reached
// through a pointer, so it must outlive the returned function.
NativeVPNReader::ProfilesSource noProfiles(int* calls) {
    return [calls]() -> PlistDict {
        ++*calls;
        return {};
    };
}

TEST(NativeVPNReader, UnknownServices) {
    Fixture f;
    int calls = 0;
    const std::string unavailable = "The selected VPN is no longer available.";
    // Not a UUID: nothing is read, not even the (missing) file.
    EXPECT_EQ(test::helperError([&] { NativeVPNReader::read("office", std::nullopt, noProfiles(&calls)); }), unavailable);
    // A valid UUID that is not in the archive gets the same message as malformed input.
    EXPECT_EQ(test::helperError([&] {
                  NativeVPNReader::read("33333333-2222-3333-4444-555555555555", f.builder.binary(), noProfiles(&calls));
              }),
              unavailable);
    // Neither failure may get as far as listing the profiles.
    EXPECT_EQ(calls, 0);
}

TEST(NativeVPNReader, OnlySharedSecretIPsec) {
    Fixture f;
    int calls = 0;
    // Both IDs are present in the archive, so the error concerns the kind of VPN and not a failed
    // lookup.
    for (const std::string& service : {ikeID, certificateID})
        EXPECT_EQ(test::helperError([&] { NativeVPNReader::read(service, f.builder.binary(), noProfiles(&calls)); }),
                  "Only Cisco IPsec VPNs with shared-secret authentication are supported.");
}

TEST(NativeVPNReader, NativeCopy) {
    Fixture f;
    int calls = 0;
    // The same ID as nativeID but in lower case.
    nlohmann::json doc = readDocument("6c8e1d4a-1111-2222-3333-444455556666", f.builder.binary(), noProfiles(&calls));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(doc["canUpdate"], false);
    EXPECT_EQ(doc["note"], "This VPN will be copied into a new profile. The original VPN remains unchanged.");
    EXPECT_FALSE(doc.contains("identity"));
    // The flags tell that a secret is stored, while the draft below leaves both fields empty; the
    // secret values themselves never appear.
    EXPECT_EQ(doc["credentials"], (nlohmann::json{{"sharedSecret", true}, {"password", true}}));
    // The shared secret's keychain item has no persistent reference: the separate reference is used.
    EXPECT_EQ(decodeBase64(doc["credentialReferences"]["sharedSecret"]), "ref-shared");
    EXPECT_EQ(decodeBase64(doc["credentialReferences"]["password"]), "ref-password");
    const nlohmann::json& draft = doc["definition"]["draft"];
    EXPECT_EQ(draft["name"], "Native Office");
    EXPECT_EQ(draft["server"], "vpn.example.com");
    EXPECT_EQ(draft["group"], "staff");
    EXPECT_EQ(draft["username"], "alice");
    EXPECT_EQ(draft["sharedSecret"], "");
    EXPECT_EQ(draft["password"], "");
    EXPECT_EQ(draft["onDemand"], true);
    EXPECT_EQ(draft["disconnectOnSleep"], false);
    EXPECT_EQ(doc["definition"]["includesRouting"], false);

    // The native service has an on-demand rule, which the draft reduces to a single flag, so a
    // generated profile carries the full rule.
    PlistValue profile = plist::parse(decodeBase64(doc["definition"]["profile"]));
    EXPECT_EQ(*profile.find("PayloadIdentifier")->asString(), "net.morvell.util.tarnvik.native-copy");
    EXPECT_EQ(*profile.find("PayloadScope")->asString(), "User");
    const PlistValue& vpn = profile.find("PayloadContent")->asArray()->at(0);
    const PlistValue& ipsec = *vpn.find("IPSec");
    EXPECT_EQ(*ipsec.find("RemoteAddress")->asString(), "vpn.example.com");
    EXPECT_EQ(*ipsec.find("XAuthName")->asString(), "alice");
    EXPECT_EQ(*ipsec.find("OnDemandEnabled")->asInteger(), 1);
    EXPECT_TRUE(*ipsec.find("OnDemandRules") ==
                PlistValue(PlistArray{PlistDict{{"Action", "Connect"}, {"InterfaceTypeMatch", "WiFi"}}}));
    // The profile and the VPN payload inside it need separate UUIDs.
    EXPECT_NE(*profile.find("PayloadUUID")->asString(), *vpn.find("PayloadUUID")->asString());

    // A second read of unchanged input must produce a new profile UUID. BinaryAndXMLArchivesAgree
    // removes the profile before comparing for this reason.
    nlohmann::json again = readDocument(nativeID, f.builder.binary(), noProfiles(&calls));
    PlistValue second = plist::parse(decodeBase64(again["definition"]["profile"]));
    EXPECT_NE(*profile.find("PayloadUUID")->asString(), *second.find("PayloadUUID")->asString());
}

TEST(NativeVPNReader, InstallingProfileFound) {
    Fixture f;
    int calls = 0;
    auto profiles = [&]() -> PlistDict {
        ++calls;
        return listing(officeProfile());
    };
    nlohmann::json doc = readDocument(profileID, f.builder.binary(), profiles);
    // One read asks for the listing exactly once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(doc["canUpdate"], true);
    EXPECT_TRUE(doc["note"].is_null());
    // The identity repeats the listing's own values: payloadUUID is in upper case as listed, not
    // in lower case as archived.
    EXPECT_EQ(doc["identity"], (nlohmann::json{{"profileIdentifier", "com.example.office"},
                                               {"profileUUID", "99999999-8888-7777-6666-555555555555"},
                                               {"payloadIdentifier", "com.example.office.vpn"},
                                               {"payloadUUID", "A1B2C3D4-0000-1111-2222-333344445555"}}));
    // Nothing stored natively; the profile's own secrets raise the flags.
    EXPECT_EQ(doc["credentials"], (nlohmann::json{{"sharedSecret", true}, {"password", true}}));
    EXPECT_TRUE(doc["credentialReferences"]["sharedSecret"].is_null());
    EXPECT_FALSE(doc["definition"]["draft"].contains("disconnectOnSleep"));
    EXPECT_EQ(doc["definition"]["draft"]["onDemand"], false);

    PlistValue profile = plist::parse(decodeBase64(doc["definition"]["profile"]));
    EXPECT_EQ(*profile.find("PayloadScope")->asString(), "System");
    EXPECT_EQ(*profile.find("PayloadDisplayName")->asString(), "Office");
    // The listing has no description, and the copy gets an empty string instead of leaving the key
    // out.
    EXPECT_EQ(*profile.find("PayloadDescription")->asString(), "");
    EXPECT_EQ(*profile.find("PayloadOrganization")->asString(), "Example Ltd");
    const PlistValue& content = profile.find("PayloadContent")->asArray()->at(0);
    EXPECT_EQ(*content.find("PayloadDisplayName")->asString(), "Office VPN");
    EXPECT_EQ(*content.find("UserDefinedName")->asString(), "Office");
    // Compares the whole dictionary, so the encryption keys must go along with the secrets they
    // describe; only RemoteAddress remains of the five entries.
    EXPECT_TRUE(*content.find("IPSec") == PlistValue(PlistDict{{"RemoteAddress", "vpn2.example.com"}}));
}

// The listing still contains XAuthPassword here, but "Prompt" means the user types it at
// connection time. The flag must therefore stay false, and the encryption key survives in the
// copy, unlike "Keychain" in InstallingProfileFound.
TEST(NativeVPNReader, PromptedPasswordStaysPrompted) {
    Fixture f;
    PlistDict profile = officeProfile();
    PlistDict item = payload("A1B2C3D4-0000-1111-2222-333344445555");
    (*(*item["PayloadContent"].asDictionary())["IPSec"].asDictionary())["XAuthPasswordEncryption"] = "Prompt";
    profile["ProfileItems"] = PlistArray{PlistValue(item)};
    // Listing the profile under a user name also covers the "User" scope.
    nlohmann::json doc = readDocument(profileID, f.builder.binary(), [&] { return listing(profile, "alice"); });
    EXPECT_EQ(doc["credentials"]["password"], false);
    PlistValue copy = plist::parse(decodeBase64(doc["definition"]["profile"]));
    EXPECT_EQ(*copy.find("PayloadScope")->asString(), "User");
    const PlistValue& ipsec = *copy.find("PayloadContent")->asArray()->at(0).find("IPSec");
    EXPECT_EQ(*ipsec.find("XAuthPasswordEncryption")->asString(), "Prompt");
}

TEST(NativeVPNReader, SignedOrMultiPayloadProfilesAreCopied) {
    Fixture f;
    const std::string note = "This signed or multi-payload profile can only be imported as a new VPN copy.";
    // Each case changes a fresh officeProfile in one way. A non-empty verification state or a
    // second payload, even one that is not a VPN, rules out an update. An empty string, false and
    // 0 all count as not verified.
    struct Case {
        std::string name;
        std::function<void(PlistDict&)> change;
        bool canUpdate;
    } cases[] = {
        {"verified", [](PlistDict& p) { p["ProfileVerificationState"] = "Verified"; }, false},
        {"two payloads",
         [](PlistDict& p) { p["ProfileItems"].asArray()->push_back(PlistDict{{"PayloadType", "com.apple.wifi"}}); },
         false},
        {"empty state", [](PlistDict& p) { p["ProfileVerificationState"] = ""; }, true},
        {"false state", [](PlistDict& p) { p["ProfileVerificationState"] = false; }, true},
        {"zero state", [](PlistDict& p) { p["ProfileVerificationState"] = 0; }, true},
    };
    for (const auto& c : cases) {
        PlistDict profile = officeProfile();
        c.change(profile);
        nlohmann::json doc = readDocument(profileID, f.builder.binary(), [&] { return listing(profile); });
        EXPECT_EQ(doc["canUpdate"], c.canUpdate) << c.name;
        // An updatable profile has a null note, so the key is expected in both outcomes.
        EXPECT_EQ(doc["note"], c.canUpdate ? nlohmann::json(nullptr) : nlohmann::json(note)) << c.name;
        // The identity is reported even when only a copy can be made, because the installing
        // profile was still found.
        EXPECT_TRUE(doc.contains("identity")) << c.name;
    }
}

TEST(NativeVPNReader, InstallingProfileMissing) {
    Fixture f;
    PlistDict other = officeProfile();
    // The profile identifier still matches the service, but the payload UUID does not, so this
    // profile must not be taken for the installing one.
    other["ProfileItems"] = PlistArray{PlistValue(payload("FFFFFFFF-0000-1111-2222-333344445555"))};
    // An empty listing and one without the right payload must give the same result.
    for (const PlistDict& list : {PlistDict{}, listing(other)}) {
        nlohmann::json doc = readDocument(profileID, f.builder.binary(), [&] { return list; });
        EXPECT_EQ(doc["note"],
                  "The original profile is unavailable. Review the native basic settings before creating a new VPN copy.");
        EXPECT_FALSE(doc.contains("identity"));
        EXPECT_EQ(doc["canUpdate"], false);
        EXPECT_FALSE(doc["definition"].contains("profile")); // no on-demand rules
        // The fixture stores secrets only for the native service, so without its profile this one
        // has none to report.
        EXPECT_EQ(doc["credentials"], (nlohmann::json{{"sharedSecret", false}, {"password", false}}));
    }
}

TEST(NativeVPNReader, BrokenListingsFailTheRead) {
    Fixture f;
    const std::string unreadable = "The installed VPN profile could not be read.";
    // A listing that fails is an error, unlike an empty one, which InstallingProfileMissing
    // accepts with a note. The platform error's own text is replaced by the fixed message.
    EXPECT_EQ(test::helperError([&] {
                  NativeVPNReader::read(profileID, f.builder.binary(), []() -> PlistDict {
                      throw PlatformError("profiles: command not found");
                  });
              }),
              unreadable);
    PlistDict profile = officeProfile();
    // The profile still matches by payload UUID but lacks a value the identity needs, so the whole
    // read fails instead of falling back to a native copy.
    profile.erase("ProfileUUID");
    EXPECT_EQ(test::helperError([&] { NativeVPNReader::read(profileID, f.builder.binary(), [&] { return listing(profile); }); }),
              unreadable);
}

TEST(NativeVPNReader, BinaryAndXMLArchivesAgree) {
    Fixture f;
    auto profiles = [] { return listing(officeProfile()); };
    // The raw strings can be compared here because a copy of an installed profile keeps its UUIDs
    // and is the same on each read.
    EXPECT_EQ(NativeVPNReader::read(profileID, f.builder.binary(), profiles),
              NativeVPNReader::read(profileID, f.builder.xml(), profiles));
    nlohmann::json fromBinary = nlohmann::json::parse(NativeVPNReader::read(nativeID, f.builder.binary(), profiles));
    nlohmann::json fromXML = nlohmann::json::parse(NativeVPNReader::read(nativeID, f.builder.xml(), profiles));
    fromBinary["definition"].erase("profile"); // fresh UUIDs each time
    fromXML["definition"].erase("profile");
    EXPECT_EQ(fromBinary, fromXML);
}

TEST(NativeVPNReader, CredentialEdgeCases) {
    Fixture f;
    // Edits the archive in place; this has to happen before binary() is called below.
    PlistDict& protocol = protocolOf(f.builder, f.native);
    // Only the key's reference is set: present, but the reference falls back to the separate one.
    protocol["SharedSecret"] = f.builder.object(
        "NEKeychainItem", {{"PersistentReference", PlistValue::data("")}, {"KeyPersistentReference", PlistValue::data("k")}});
    // Both password references are 4097 bytes long and are too long to be handed out, so the
    // result is null. The password still counts as present.
    protocol["Password"] = f.builder.object("NEKeychainItem", {{"PersistentReference", PlistValue::data(std::string(4097, 'r'))}});
    protocol["PasswordReference"] = PlistValue::data(std::string(4097, 'p'));
    // Points to an object far beyond the end of this small archive. The reader must treat it as
    // false and not fail.
    protocol["DisconnectOnSleep"] = PlistUID{9999};
    int calls = 0;
    nlohmann::json doc = readDocument(nativeID, f.builder.binary(), noProfiles(&calls));
    EXPECT_EQ(doc["credentials"], (nlohmann::json{{"sharedSecret", true}, {"password", true}}));
    EXPECT_EQ(decodeBase64(doc["credentialReferences"]["sharedSecret"]), "ref-shared");
    EXPECT_TRUE(doc["credentialReferences"]["password"].is_null());
    EXPECT_EQ(doc["definition"]["draft"]["disconnectOnSleep"], false);
}

TEST(NativeVPNReader, FirstServiceWithTheIdentifierWins) {
    KeyedArchiveBuilder builder;
    PlistUID first = platform::VPNConfigurationFile::archiveService(builder, {nativeID, "First", "a", "", ""});
    PlistUID second = platform::VPNConfigurationFile::archiveService(builder, {nativeID, "Second", "b", "", ""});
    // An array root can hold the same identifier twice and keeps the order, so "First" is the
    // entry that must be found.
    builder.setRoot(builder.array({first, second}));
    int calls = 0;
    EXPECT_EQ(readDocument(nativeID, builder.xml(), noProfiles(&calls))["definition"]["draft"]["name"], "First");
}

TEST(NativeVPNReader, ReadsTheSystemFile) {
    VPNServiceDefinition service{"44444444-2222-3333-4444-555555555555", "Simulated", "sim.example.com", "g", "u"};
    // Writes to the system's configuration file, which the reader opens when it is given
    // std::nullopt instead of an archive.
    platform::VPNConfigurationFile::addService(service);
    // Only the identifier and the name change, so the second service keeps the server
    // sim.example.com that is checked at the end.
    service.identifier = "55555555-2222-3333-4444-555555555555";
    service.name = "Second";
    platform::VPNConfigurationFile::addService(service);
    // The identifier is already in the file, so adding it again must throw. Tests that share this
    // file therefore need identifiers of their own.
    EXPECT_THROW(platform::VPNConfigurationFile::addService(service), PlatformError);
    int calls = 0;
    // Reading the first service after the second was added shows that adding one keeps the earlier
    // entries.
    nlohmann::json doc = nlohmann::json::parse(
        NativeVPNReader::read("44444444-2222-3333-4444-555555555555", std::nullopt, noProfiles(&calls)));
    EXPECT_EQ(doc["definition"]["draft"]["name"], "Simulated");
    doc = nlohmann::json::parse(NativeVPNReader::read(service.identifier, std::nullopt, noProfiles(&calls)));
    EXPECT_EQ(doc["definition"]["draft"]["server"], "sim.example.com");
}

} // namespace
} // namespace tarnvik

namespace tarnvik {
namespace {

TEST(NativeVPNReader, ServicesAddedWithPlatformctl) {
    const std::string platformctl = std::string(TARNVIK_BIN_DIR) + "/platformctl";
    const std::string service = "77777777-2222-3333-4444-555555555555";
    CommandResult added = RuntimeProcess::run({platformctl, "vpn", "add", service, "Branch", "--server", "branch.example.com",
                                               "--group", "staff", "--user", "carol", "--profile", "com.example.branch",
                                               "--payload", "88888888-2222-3333-4444-555555555555"});
    ASSERT_EQ(added.status, 0) << std::string(added.error.begin(), added.error.end());
    // A duplicate identifier ends with status 1. The next call gives --profile without --payload
    // and ends with status 2, so the two failures can be told apart.
    EXPECT_EQ(RuntimeProcess::run({platformctl, "vpn", "add", service, "Again"}).status, 1);
    EXPECT_EQ(RuntimeProcess::run({platformctl, "vpn", "add", "88888888-2222-3333-4444-555555555555", "X", "--profile", "p"}).status, 2);
    // The service names a profile that the empty listing does not contain, which leads to the note
    // checked at the end.
    nlohmann::json doc = nlohmann::json::parse(NativeVPNReader::read(service, std::nullopt, [] { return PlistDict{}; }));
    EXPECT_EQ(doc["definition"]["draft"]["server"], "branch.example.com");
    EXPECT_EQ(doc["definition"]["draft"]["group"], "staff");
    EXPECT_EQ(doc["definition"]["draft"]["username"], "carol");
    EXPECT_EQ(doc["note"], "The original profile is unavailable. Review the native basic settings before creating a new VPN copy.");
}

} // namespace
} // namespace tarnvik

namespace tarnvik {
namespace {

// The installing profile as the profiles stand-in lists it, found through the listing program.
TEST(NativeVPNReader, InstallingProfileFromTheListingProgram) {
    const std::string bin = TARNVIK_BIN_DIR;
    const fs::path profiles = platform::path("/usr/bin/profiles");
    // copy_file does not create missing directories, so the parent must exist first. Overwriting
    // lets the test run again over an earlier copy.
    fs::create_directories(profiles.parent_path());
    fs::copy_file(bin + "/standin-profiles", profiles, fs::copy_options::overwrite_existing);
    fs::create_directories(platform::path("/var/db/platform"));
    test::TempDir dir;
    const fs::path file = dir.path() / "office.mobileconfig";
    // In a profile file the IPSec settings sit directly in the VPN payload, not under a nested
    // PayloadContent as in payload.
    PlistDict ipsec{{"RemoteAddress", "vpn.example.com"}, {"SharedSecret", PlistValue::data("s3cret-PROFILE")},
                    {"AuthenticationMethod", "SharedSecret"}};
    PlistDict vpn{{"PayloadType", "com.apple.vpn.managed"},
                  {"PayloadUUID", "A1B2C3D4-0000-1111-2222-333344445555"},
                  {"PayloadIdentifier", "com.example.listed.vpn"},
                  {"PayloadVersion", 1},
                  {"UserDefinedName", "Listed"},
                  {"VPNType", "IPSec"}};
    vpn.emplace("IPSec", std::move(ipsec));
    PlistDict profile{{"PayloadType", "Configuration"},
                      {"PayloadIdentifier", "com.example.listed"},
                      {"PayloadUUID", "99999999-8888-7777-6666-555555555555"},
                      {"PayloadDisplayName", "Listed"},
                      {"PayloadVersion", 1}};
    profile.emplace("PayloadContent", PlistArray{PlistValue(std::move(vpn))});
    test::writeFile(file, plist::toXML(profile));
    // Installing the profile makes it appear in the listing. The service added next is tied to it
    // by the same profile identifier and payload UUID.
    CommandResult installed = RuntimeProcess::run({bin + "/platformctl", "profiles", "install", file.string()});
    ASSERT_EQ(installed.status, 0) << std::string(installed.error.begin(), installed.error.end());
    const std::string service = "99999999-2222-3333-4444-555555555555";
    ASSERT_EQ(RuntimeProcess::run({bin + "/platformctl", "vpn", "add", service, "Listed", "--profile",
                                   "com.example.listed", "--payload", "A1B2C3D4-0000-1111-2222-333344445555"})
                  .status,
              0);
    // With only the service given, both the archive and the profile listing come from their
    // defaults, so the whole path is exercised without injected data.
    nlohmann::json doc = nlohmann::json::parse(NativeVPNReader::read(service));
    EXPECT_EQ(doc["canUpdate"], true);
    EXPECT_EQ(doc["identity"]["profileUUID"], "99999999-8888-7777-6666-555555555555");
    // The service was added without a secret, so this flag can only come from the installed
    // profile.
    EXPECT_EQ(doc["credentials"]["sharedSecret"], true);
    // readDocument is not used here, so the search for the secret is repeated by hand, once in the
    // document text and once in the decoded profile.
    EXPECT_EQ(doc.dump().find("s3cret-PROFILE"), std::string::npos);
    PlistValue copy = plist::parse(decodeBase64(doc["definition"]["profile"]));
    EXPECT_EQ(*copy.find("PayloadScope")->asString(), "System");
    EXPECT_EQ(decodeBase64(doc["definition"]["profile"]).find("s3cret-PROFILE"), std::string::npos);
}

} // namespace
} // namespace tarnvik
