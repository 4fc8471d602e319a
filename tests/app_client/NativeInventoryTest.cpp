// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/client/NativeInventory.h"
#include "app/client/Inventory.h"
#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/VPNConfigurationFile.h"
#include "routing/HelperError.h"
#include "TestBundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;
using platform::KeyedArchiveBuilder;
using platform::VPNServiceDefinition;

// The client identity that the fixture both writes to control.plist and passes to the reader; a
// mismatch between the two counts as stale.
const std::string requirement = "cdhash H\"0123456789abcdef0123456789abcdef01234567\"";
// The Office VPN is known by this service identifier and also by its profile and payload UUID, so
// one VPN can be matched in either way.
const std::string officeID = "6C8E1D4A-1111-2222-3333-444455556666";
const std::string payloadUUID = "A1B2C3D4-0000-1111-2222-333344445555";

PlistDict subnet(const std::string& address, const std::string& mask) { return {{"address", address}, {"mask", mask}}; }

// Settings that name the VPN by profile and payload. Leaving out native gives settings whose
// service identifier the reader has to add itself.
PlistDict profileConnection(std::optional<std::string> native = std::nullopt) {
    PlistDict configuration{{"profileIdentifier", "com.example.office"},
                            {"vpnPayloadUUID", payloadUUID},
                            {"protectedSubnets", PlistArray{subnet("10.0.0.0", "255.0.0.0")}}};
    if (native) configuration["nativeServiceIdentifier"] = *native;
    PlistDict connection;
    connection.emplace("configuration", std::move(configuration));
    connection.emplace("enabled", true);
    return connection;
}

PlistDict settingsWith(PlistDict connection) { return {{"connections", PlistArray{PlistValue(std::move(connection))}}}; }

// A platform tree with a current installation of the helper, and the launchctl answers.
class InventoryFixture : public ::testing::Test {
public:
    // Builds an installation that counts as current: the installed program has the bytes of the
    // bundled one, control.plist names this client and this user, the job file has KeepAlive and
    // RunAtLoad false, and the settings already hold the native identifier. A test then changes
    // what it is about, so a different result comes from that change.
    void SetUp() override {
        paths = InstallationPaths::under(dir.path());
        bundleBinary = dir.path() / "Tarnvik.app/Contents/Library/LaunchServices/tarnix_splitd";
        test::writeFile(bundleBinary, "helper build 1");
        fs::create_directories(paths.destination);
        fs::create_directories(paths.jobs);
        test::writeFile(paths.destination / "tarnix_splitd", "helper build 1");
        writePlist(paths.destination / "config.plist", settingsWith(profileConnection(officeID)));
        // The user is the one running the tests, stored as a 64-bit integer, because the
        // comparison depends on both value and type.
        writePlist(paths.destination / "control.plist",
                   PlistDict{{"clientRequirement", requirement}, {"userID", static_cast<std::int64_t>(::getuid())}});
        writePlist(paths.job(), PlistDict{{"Label", "net.morvell.util.tarnvik.splitd"},
                                          {"KeepAlive", false},
                                          {"RunAtLoad", false}});
        VPNServiceDefinition office{officeID, "Office", "vpn.example.com", "staff", "alice"};
        // The same profile and payload as in the settings, which is how the reader connects them
        // with this service.
        office.profileIdentifier = "com.example.office";
        office.payloadUUID = payloadUUID;
        builder.setRoot(builder.array({platform::VPNConfigurationFile::archiveService(builder, office)}));
    }

    static void writePlist(const fs::path& file, const PlistDict& value) { test::writeFile(file, plist::toXML(value)); }

    nlohmann::json read() { return read(builder.binary()); }
    // With no archive bytes, the VPN configuration file of the platform root is read.
    nlohmann::json read(const std::optional<std::string>& archive) {
        // Answers "print" with printOutput and printStatus; other subcommands get disabledOutput
        // and status 0.
        NativeInventory::Command command = [this](const std::vector<std::string>& args) -> CommandResult {
            ++commands;
            std::string out = args.at(1) == "print" ? printOutput : disabledOutput;
            return {args.at(1) == "print" ? printStatus : 0, std::vector<std::uint8_t>(out.begin(), out.end())};
        };
        // An empty optional stands for a listing that fails, while an empty dictionary is one
        // without profiles.
        NativeVPNReader::ProfilesSource source = [this]() -> PlistDict {
            ++profileCalls;
            if (!listing) throw PlatformError("profiles failed");
            return *listing;
        };
        std::string document = NativeInventory::read(bundleBinary, requirement, paths, archive, command, source);
        // Whatever the reader writes must be accepted by the client's decoder, so each test that
        // reads successfully also checks that the two agree on the format.
        EXPECT_NO_THROW(Inventory::decode(document));
        return nlohmann::json::parse(document);
    }

    test::TempDir dir;
    InstallationPaths paths;
    fs::path bundleBinary;
    KeyedArchiveBuilder builder;
    std::string printOutput = "system/net.morvell.util.tarnvik.splitd = {\n\tstate = running\n}\n";
    int printStatus = 0;
    // Another service is listed as disabled here, which must not switch off this one.
    std::string disabledOutput = "disabled services = {\n\t\"com.example.other\" => disabled\n}\n";
    std::optional<PlistDict> listing = PlistDict{};
    int commands = 0;
    int profileCalls = 0;
};

TEST_F(InventoryFixture, CurrentInstallation) {
    nlohmann::json doc = read();
    EXPECT_EQ(doc["installed"], true);
    EXPECT_EQ(doc["enabled"], true);
    EXPECT_EQ(doc["running"], true);
    EXPECT_EQ(doc["needsUpdate"], false);
    EXPECT_EQ(doc["metadataUpdateOnly"], false);
    // One command asks for the job's state and one for the disabled services.
    EXPECT_EQ(commands, 2);
    ASSERT_EQ(doc["vpns"].size(), 1u);
    // A VPN that has a profile and a payload is identified by them; its service identifier stays
    // available in the binding.
    EXPECT_EQ(doc["vpns"][0]["id"], "profile:com.example.office:" + payloadUUID);
    EXPECT_EQ(doc["vpns"][0]["binding"]["nativeServiceIdentifier"], officeID);
    EXPECT_EQ(doc["configuration"]["connections"][0]["configuration"]["nativeServiceIdentifier"], officeID);
}

TEST_F(InventoryFixture, Staleness) {
    // Installed takes both the directory and a job file. Once installed, a leftover of an earlier
    // installation, a missing or different control file, other job flags or another program make
    // it stale. The rows end with metadataUpdateOnly false, since hints added to the settings are
    // not what they change.
    struct Case {
        std::string name;
        std::function<void(InventoryFixture&)> change;
        bool installed;
        bool needsUpdate;
    } cases[] = {
        {"no installation", [](InventoryFixture& f) { fs::remove_all(f.paths.destination); }, false, false},
        {"no job files", [](InventoryFixture& f) { fs::remove(f.paths.job()); }, false, false},
        {"only the earlier job file",
         [](InventoryFixture& f) { fs::rename(f.paths.job(), f.paths.services()[1].job); }, true, true},
        {"earlier job left over",
         [](InventoryFixture& f) { fs::copy_file(f.paths.job(), f.paths.services()[1].job); }, true, true},
        {"old control job left over",
         [](InventoryFixture& f) { fs::copy_file(f.paths.job(), f.paths.services()[3].job); }, true, true},
        {"old file in the directory",
         [](InventoryFixture& f) { test::writeFile(f.paths.destination / "manage.py", ""); }, true, true},
        {"control file missing", [](InventoryFixture& f) { fs::remove(f.paths.destination / "control.plist"); }, true,
         true},
        {"KeepAlive missing",
         [](InventoryFixture& f) { writePlist(f.paths.job(), PlistDict{{"RunAtLoad", false}}); }, true, true},
        {"RunAtLoad true",
         [](InventoryFixture& f) { writePlist(f.paths.job(), PlistDict{{"KeepAlive", false}, {"RunAtLoad", true}}); },
         true, true},
        {"KeepAlive 0 counts as false",
         [](InventoryFixture& f) { writePlist(f.paths.job(), PlistDict{{"KeepAlive", 0}, {"RunAtLoad", false}}); },
         true, false},
        {"another client",
         [](InventoryFixture& f) {
             // Well formed, but the hash belongs to another client.
             writePlist(f.paths.destination / "control.plist",
                        PlistDict{{"clientRequirement", "cdhash H\"ffffffffffffffffffffffffffffffffffffffff\""},
                                  {"userID", static_cast<std::int64_t>(::getuid())}});
         },
         true, true},
        {"another user",
         [](InventoryFixture& f) {
             writePlist(f.paths.destination / "control.plist",
                        PlistDict{{"clientRequirement", requirement}, {"userID", static_cast<std::int64_t>(::getuid()) + 1}});
         },
         true, true},
        {"user beyond 32 bits",
         [](InventoryFixture& f) {
             // The value must be compared in 64 bits: for user 1000 it is 4294968296, which cut
             // down to 32 bits would be 1000 again and pass as the right user.
             writePlist(f.paths.destination / "control.plist",
                        PlistDict{{"clientRequirement", requirement},
                                  {"userID", static_cast<std::int64_t>(::getuid()) + (std::int64_t{1} << 32)}});
         },
         true, true},
        {"user as text",
         [](InventoryFixture& f) {
             // The right number as text does not count, because the type has to be an integer.
             writePlist(f.paths.destination / "control.plist",
                        PlistDict{{"clientRequirement", requirement}, {"userID", std::to_string(::getuid())}});
         },
         true, true},
        {"another program", [](InventoryFixture& f) { test::writeFile(f.paths.destination / "tarnix_splitd", "helper build 2"); },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one test, so the tree is removed and SetUp run again for each; otherwise
        // the changes of earlier rows would add up.
        InventoryFixture::TearDown();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        // SetUp adds a service to the builder, so without a new one the archive would also carry
        // the objects of earlier rows.
        builder = KeyedArchiveBuilder();
        SetUp();
        // Has to come after SetUp, which would otherwise write the current state over the change.
        c.change(*this);
        nlohmann::json doc = read();
        EXPECT_EQ(doc["installed"], c.installed);
        EXPECT_EQ(doc["needsUpdate"], c.needsUpdate);
        EXPECT_EQ(doc["metadataUpdateOnly"], false);
    }
}

TEST_F(InventoryFixture, PreviousGeneration) {
    fs::remove_all(paths.destination);
    fs::create_directories(paths.oldDestination);
    // This is not a property list, and reading still succeeds, so the settings of this generation
    // are not parsed.
    test::writeFile(paths.oldDestination / "config.plist", "not even read");
    test::writeFile(paths.oldDestination / "routeward-helper", "old");
    nlohmann::json doc = read();
    // The old directory alone calls for an update, but without a job file it is not an
    // installation.
    EXPECT_EQ(doc["installed"], false);
    EXPECT_EQ(doc["needsUpdate"], true);
    // With the old job file the same directory counts as installed. The settings come out as an
    // empty connection list, not as null.
    writePlist(paths.services()[2].job, PlistDict{{"Label", "local.quillon.routeward-helper"}});
    doc = read();
    EXPECT_EQ(doc["installed"], true);
    EXPECT_EQ(doc["needsUpdate"], true);
    EXPECT_EQ(doc["metadataUpdateOnly"], false);
    EXPECT_EQ(doc["configuration"], (nlohmann::json{{"connections", nlohmann::json::array()}}));
    // With both directories present the reader does not choose one; it fails and asks for
    // recovery.
    fs::create_directories(paths.destination);
    try {
        read();
        ADD_FAILURE() << "read with both directories";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Both installation directories exist; recovery is required before updating");
    }
}

TEST_F(InventoryFixture, SettingsOfTheOldForm) {
    // The old form has the binding and the subnets at the top level, without a connection list or
    // an enabled flag.
    writePlist(paths.destination / "config.plist",
               PlistDict{{"serviceIdentifier", officeID}, {"protectedSubnets", PlistArray{subnet("10.0.0.0", "255.0.0.0")}}});
    for (bool disabled : {false, true}) {
        // The spaces around the arrow are doubled, which must still match.
        disabledOutput = disabled ? "\t\"net.morvell.util.tarnvik.splitd\"  =>  disabled\n" : "";
        nlohmann::json doc = read();
        EXPECT_EQ(doc["enabled"], !disabled);
        EXPECT_EQ(doc["needsUpdate"], true);
        EXPECT_EQ(doc["metadataUpdateOnly"], false);
        // The flag that the old form lacks is taken from launchd: a disabled service gives a
        // disabled connection. Changing the form takes a full update, not one of metadata only.
        EXPECT_EQ(doc["configuration"]["connections"][0]["enabled"], !disabled);
        EXPECT_EQ(doc["configuration"]["connections"][0]["configuration"]["serviceIdentifier"], officeID);
    }
}

TEST_F(InventoryFixture, LaunchdAnswers) {
    // The first row leaves printOutput saying running, so the failed status alone decides. The
    // label must match in full up to its closing quote, its dots stand for dots, and "disabled"
    // must be a whole word. White space after the arrow may include a line break.
    struct Case {
        int printStatus;
        std::string disabled;
        bool running, enabled;
    } cases[] = {
        {1, "", false, true},
        {0, "\"net.morvell.util.tarnvik.splitd\" => enabled", true, true},
        {0, "\"net.morvell.util.tarnvik.splitd.extra\" => disabled", true, true},
        {0, "\"net.morvell.util.tarnvik.splitd\" => disabledness", true, true},
        {0, "\"net.morvell.util.tarnvik.splitd\" =>\n\tdisabled,", true, false},
        {0, "\"netXmorvell.util.tarnvik.splitd\" => disabled", true, true},
    };
    for (const auto& c : cases) {
        printStatus = c.printStatus;
        disabledOutput = c.disabled;
        nlohmann::json doc = read();
        EXPECT_EQ(doc["running"], c.running) << c.disabled;
        EXPECT_EQ(doc["enabled"], c.enabled) << c.disabled;
    }
}

TEST_F(InventoryFixture, ServiceHintsAreMetadataUpdates) {
    // The settings lack the native identifier. The reader fills it in from the VPN list and
    // reports the difference as an update of metadata only, which leaves configuring possible.
    writePlist(paths.destination / "config.plist", settingsWith(profileConnection()));
    nlohmann::json doc = read();
    EXPECT_EQ(doc["needsUpdate"], true);
    EXPECT_EQ(doc["metadataUpdateOnly"], true);
    EXPECT_EQ(doc["configuration"]["connections"][0]["configuration"]["nativeServiceIdentifier"], officeID);
}

PlistDict profileListing(PlistArray servers, PlistArray domains) {
    PlistDict dns{{"DNSProtocol", "Cleartext"}, {"ServerAddresses", servers}, {"SupplementalMatchDomains", domains}};
    PlistDict content;
    content.emplace("DNS", std::move(dns));
    // The UUID is in lower case here and in upper case in the settings, so the takeover only works
    // if the comparison ignores case.
    PlistDict item{{"PayloadType", "com.apple.vpn.managed"}, {"PayloadUUID", "a1b2c3d4-0000-1111-2222-333344445555"}};
    item.emplace("PayloadContent", std::move(content));
    PlistDict profile{{"ProfileIdentifier", "com.example.office"}};
    profile.emplace("ProfileItems", PlistArray{PlistValue(std::move(item))});
    // The listing is grouped by user name, each with an array of profiles.
    return {{"alice", PlistArray{PlistValue(std::move(profile))}}};
}

TEST_F(InventoryFixture, ProfileDNSTakeover) {
    nlohmann::json corp = {{"serverAddresses", {"10.0.0.53"}}, {"matchDomains", {"corp.example"}}};
    // In the first row ".Corp.example." loses its outer dots and capital and becomes
    // "corp.example". In the row with two spellings both come down to that one name, so nothing
    // differs from the stored settings. A server outside the protected subnets, a ninth server or
    // a wildcard domain leaves the settings as they were, and so does a failed listing.
    struct Case {
        std::string name;
        std::optional<PlistDict> listing;
        std::optional<PlistDict> existing;
        bool changed;
    } cases[] = {
        {"taken over", profileListing({"10.0.0.53"}, {".Corp.example."}), std::nullopt, true},
        {"listing fails", std::nullopt, std::nullopt, false},
        {"server outside the subnets", profileListing({"192.168.1.53"}, {"corp.example"}), std::nullopt, false},
        {"nine servers",
         profileListing({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
                         "10.0.0.9"},
                        {"corp.example"}),
         std::nullopt, false},
        {"wildcard domain", profileListing({"10.0.0.53"}, {"*.corp"}), std::nullopt, false},
        {"same after normalising", profileListing({"10.0.0.53"}, {".Corp.example.", "corp.example"}),
         PlistDict{{"serverAddresses", PlistArray{"10.0.0.53"}}, {"matchDomains", PlistArray{"corp.example"}}}, false},
        {"other servers", profileListing({"10.0.0.54"}, {"corp.example"}),
         PlistDict{{"serverAddresses", PlistArray{"10.0.0.53"}}, {"matchDomains", PlistArray{"corp.example"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlistDict connection = profileConnection(officeID);
        // Changes the nested dictionary in place, so the connection written next already has DNS
        // settings.
        if (c.existing) (*connection["configuration"].asDictionary())["dns"] = *c.existing;
        writePlist(paths.destination / "config.plist", settingsWith(connection));
        listing = c.listing;
        // The count belongs to the fixture and would otherwise run on from row to row.
        profileCalls = 0;
        nlohmann::json doc = read();
        // One listing for each read, also when it fails: there is no second try.
        EXPECT_EQ(profileCalls, 1);
        EXPECT_EQ(doc["needsUpdate"], c.changed);
        // Taking over DNS counts as metadata, so both flags move together.
        EXPECT_EQ(doc["metadataUpdateOnly"], c.changed);
        Inventory inventory = Inventory::decode(doc.dump());
        // Settings with DNS taken over have to be valid as a whole, not merely decodable.
        EXPECT_NO_THROW(inventory.configuration->validate());
    }
}

TEST_F(InventoryFixture, ProfilesAreListedOnlyForProfileBindings) {
    // This connection names its VPN by service identifier, so a profile listing could add nothing
    // and is not asked for.
    writePlist(paths.destination / "config.plist",
               settingsWith(PlistDict{{"configuration", PlistDict{{"serviceIdentifier", officeID},
                                                                  {"protectedSubnets", PlistArray{subnet("10.0.0.0", "255.0.0.0")}}}},
                                      {"enabled", true}}));
    read();
    EXPECT_EQ(profileCalls, 0);
}

TEST_F(InventoryFixture, SettingsJSONCannotCarryFail) {
    PlistDict connection = profileConnection(officeID);
    // A property list can hold raw bytes but JSON has no type for them, so the read fails instead
    // of dropping the value.
    connection["note"] = PlistValue::data("bytes");
    writePlist(paths.destination / "config.plist", settingsWith(connection));
    EXPECT_THROW(read(), PlatformError);
}

TEST_F(InventoryFixture, VPNList) {
    // Starts without the Office service that SetUp archived.
    builder = KeyedArchiveBuilder();
    std::vector<PlistValue> services;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"00000000-0000-0000-0000-000000000001", "gamma"},
             {"00000000-0000-0000-0000-000000000002", "office"},
             {"00000000-0000-0000-0000-000000000003", "Beta"},
             {"00000000-0000-0000-0000-000000000004", "Office"},
             {"00000000-0000-0000-0000-000000000005", "alpha"}})
        services.push_back(platform::VPNConfigurationFile::archiveService(builder, {id, name, "s", "", ""}));
    VPNServiceDefinition other{"00000000-0000-0000-0000-000000000006", "Other", "", "", ""};
    other.ipsec = false;
    // An empty profile identifier does not count as one, so despite its payload UUID this VPN is
    // identified by its service.
    other.profileIdentifier = "";
    other.payloadUUID = payloadUUID;
    services.push_back(platform::VPNConfigurationFile::archiveService(builder, other));
    VPNServiceDefinition badUUID{"00000000-0000-0000-0000-000000000007", "Bad payload", "", "", ""};
    badUUID.profileIdentifier = "com.example";
    // A payload that is not a UUID rules out the profile form as well; only the service identifier
    // is left in the binding.
    badUUID.payloadUUID = "not-a-uuid";
    services.push_back(platform::VPNConfigurationFile::archiveService(builder, badUUID));
    // Its name is then replaced by a number, which leaves the service out of the list: eight are
    // archived, seven listed.
    PlistUID unnamed = platform::VPNConfigurationFile::archiveService(builder, {"00000000-0000-0000-0000-000000000008", "x", "", "", ""});
    (*builder.objectAt(unnamed.value).asDictionary())["Name"] = 5;
    builder.setRoot(builder.array(services));

    nlohmann::json doc = read();
    std::vector<std::string> names;
    for (const auto& vpn : doc["vpns"]) names.push_back(vpn["name"]);
    // Sorted without regard to case: "Bad payload" stands between alpha and Beta. The names office
    // and Office are equal in that order and appear here as they do in the archive.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Bad payload", "Beta", "gamma", "office", "Office", "Other"}));
    const nlohmann::json& otherRecord = doc["vpns"][6];
    EXPECT_EQ(otherRecord["supported"], false);
    EXPECT_EQ(otherRecord["protocol"], "Other VPN");
    EXPECT_EQ(otherRecord["server"], "");
    EXPECT_EQ(otherRecord["id"], "service:00000000-0000-0000-0000-000000000006");
    EXPECT_EQ(doc["vpns"][1]["binding"], (nlohmann::json{{"serviceIdentifier", "00000000-0000-0000-0000-000000000007"}}));

    builder = KeyedArchiveBuilder();
    // An archive without services gives an empty array, not null or an error.
    builder.setRoot(builder.array({}));
    EXPECT_EQ(read()["vpns"], nlohmann::json::array());
}

// Each save of an edited VPN replaces its service in the configuration file: the file keeps one
// configuration per service, and one that an older writer left holding replaced objects is cleaned
// by its next write.
TEST_F(InventoryFixture, AnEditedVPNIsListedOnce) {
    namespace file = platform::VPNConfigurationFile;
    // This file belongs to the platform root, not to the fixture's own directory, so the test has
    // to remove it at the end.
    const fs::path path = file::path();
    fs::create_directories(path.parent_path());
    const std::string labID = "6C8E1D4A-1111-2222-3333-444455557777";
    // Reads without archive bytes, so the names come from the file as it is at that moment.
    const auto names = [&] {
        std::vector<std::string> listed;
        const nlohmann::json doc = read(std::nullopt);
        for (const auto& vpn : doc["vpns"]) listed.push_back(vpn["name"]);
        return listed;
    };
    // Counts the stored configurations, whether or not the root refers to them. The $class of an
    // object is an index into $objects, and the entry found there holds the class name.
    const auto configurations = [&] {
        const PlistValue archive = plist::parse(platform::readFile(path));
        const PlistArray& objects = *archive.find("$objects")->asArray();
        std::size_t n = 0;
        for (const PlistValue& object : objects) {
            const PlistValue* cls = object.find("$class");
            n += cls && cls->asUID() && *objects.at(cls->asUID()->value).find("$classname") == PlistValue("NEConfiguration");
        }
        return n;
    };

    // Two services are archived under one identifier, but the root refers only to the edited one.
    // The reader lists both, which is the state the next write has to clean up.
    KeyedArchiveBuilder left;
    file::archiveService(left, {officeID, "Office", "vpn.example.com", "", ""});
    const PlistUID edited = file::archiveService(left, {officeID, "Office edited", "vpn.example.com", "", ""});
    left.setRoot(left.dictionary({{officeID, edited}}));
    test::writeFile(path, left.binary());
    ASSERT_EQ(names(), (std::vector<std::string>{"Office", "Office edited"})) << "the file as it was left";

    // The steps build on each other: each one writes to the file that the step before it left.
    struct Step {
        const char* what;
        std::function<void()> write;
        std::vector<std::string> listed;
    };
    const Step steps[] = {
        {"another VPN added", [&] { file::addService({labID, "Lab", "vpn.lab.example", "", ""}); }, {"Lab", "Office edited"}},
        {"edited", [&] { file::replaceService({officeID, "Office 3", "vpn.example.com", "", ""}); }, {"Lab", "Office 3"}},
        {"edited again", [&] { file::replaceService({officeID, "Office 4", "vpn2.example.com", "staff", ""}); },
         {"Lab", "Office 4"}},
        {"the other edited", [&] { file::replaceService({labID, "Lab 2", "vpn.lab.example", "", ""}); }, {"Lab 2", "Office 4"}},
    };
    for (const Step& step : steps) {
        step.write();
        // The first write drops the unreferenced Office and adds Lab, which makes two. Each later
        // step replaces one configuration, so the number must stay the same.
        EXPECT_EQ(configurations(), 2u) << step.what;
        EXPECT_EQ(names(), step.listed) << step.what;
        // Edits change names and servers, never the identifiers.
        EXPECT_EQ(file::serviceIdentifiers(), (std::set<std::string>{officeID, labID})) << step.what;
    }

    // A reference past the objects is damage, not something to drop: the file stays as it is.
    KeyedArchiveBuilder damaged;
    const PlistUID office = file::archiveService(damaged, {officeID, "Office", "vpn.example.com", "", ""});
    // The archive holds one service and far fewer than 99 objects, so the entry for the second
    // identifier points past the end.
    damaged.setRoot(damaged.dictionary({{officeID, office}, {labID, PlistUID{99}}}));
    test::writeFile(path, damaged.binary());
    EXPECT_THROW(file::replaceService({officeID, "Office", "vpn.example.com", "", ""}), PlatformError);
    // Compared byte for byte: the failure has to come before anything is written.
    EXPECT_EQ(platform::readFile(path), damaged.binary());
    // Without this, later tests that read the platform root would find the damaged file.
    fs::remove(path);
}

TEST_F(InventoryFixture, FreshPlatformRootListsNoVPNs) {
    // Runs the real tool to initialise the platform root; its error output becomes the message if
    // it fails.
    const CommandResult init =
        RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/platformctl", "init", platform::path("/").string()});
    ASSERT_EQ(init.status, 0) << std::string(init.error.begin(), init.error.end());
    // A root that has just been set up must read as having no VPNs, not as an error.
    EXPECT_EQ(read(std::nullopt)["vpns"], nlohmann::json::array());
}

} // namespace
} // namespace tarnvik
