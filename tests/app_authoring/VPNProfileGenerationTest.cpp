/*
 * Checks the configuration profile made from a VPN creation draft, the metadata that ties the
 * profile to an installed VPN, and the staging of profiles on disk. The generation tests start
 * from one minimal draft, adjust it, call prepare() and read the resulting plist back, either with
 * Python's plistlib or with the project's own parser. The metadata from prepare() is then compared
 * with hand-built VPN records. The staging tests work on real folders below the fixture's dir_,
 * and the last one lowers a process-wide limit that it must restore.
 */
#include "AuthoringTesting.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <regex>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

// Only name, server, group, user name and shared secret.
VPNCreationDraft minimalDraft() {
    VPNCreationDraft draft = testing::officeDraft();
    // The spaces test trimming: both the profile and the metadata are expected to say "Office".
    draft.name = " Office ";
    draft.sharedSecret = "s3cret";
    // With an empty password the profile asks the user instead: XAuthPasswordEncryption is
    // "Prompt" and there is no XAuthPassword key.
    draft.password = "";
    return draft;
}

// The result refers into the given profile, so that profile must outlive it. Nothing is checked on
// the way down: use it only on a profile with an IPSec payload.
const PlistDict& ipsecOf(const PlistValue& profile) {
    return *profile.find("PayloadContent")->asArray()->at(0).find("IPSec")->asDictionary();
}

// Captures standard output only and drops the exit status, so callers judge a command by its text
// and add 2>&1 to see errors.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

using Profiles = testing::TemporaryDirectory;

TEST_F(Profiles, MinimalDraftHasExactlyTheProfileKeysForAnIndependentReader) {
    const PreparedVPNProfile prepared = minimalDraft().prepare({}, true, true);
    const fs::path file = dir_ / "profile.mobileconfig";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(file, std::ios::binary) << prepared.data;
    // The script compares whole key lists and the whole IPSec dictionary, so an unexpected extra
    // key fails just like a missing one. Its last line hands two identifiers back for comparison
    // with the metadata.
    const std::string script = R"(
import plistlib, sys
p = plistlib.load(open(sys.argv[1], 'rb'))
assert sorted(p) == ['PayloadContent', 'PayloadDisplayName', 'PayloadIdentifier', 'PayloadScope', 'PayloadType', 'PayloadUUID', 'PayloadVersion'], sorted(p)
assert p['PayloadType'] == 'Configuration' and p['PayloadVersion'] == 1 and p['PayloadScope'] == 'User'
assert p['PayloadDisplayName'] == 'Office'
assert len(p['PayloadContent']) == 1
v = p['PayloadContent'][0]
assert sorted(v) == ['IPSec', 'PayloadDisplayName', 'PayloadIdentifier', 'PayloadType', 'PayloadUUID', 'PayloadVersion', 'UserDefinedName', 'VPNType'], sorted(v)
assert v['PayloadType'] == 'com.apple.vpn.managed' and v['VPNType'] == 'IPSec' and v['UserDefinedName'] == 'Office'
assert v['PayloadIdentifier'] == p['PayloadIdentifier'] + '.vpn'
assert v['PayloadUUID'] != p['PayloadUUID']
i = v['IPSec']
assert i == {'RemoteAddress': 'vpn.example.com', 'AuthenticationMethod': 'SharedSecret', 'LocalIdentifierType': 'KeyID',
             'XAuthEnabled': 1, 'SharedSecret': b's3cret', 'XAuthName': 'ada', 'LocalIdentifier': 'staff',
             'XAuthPasswordEncryption': 'Prompt'}, i
print(p['PayloadIdentifier'], v['PayloadUUID'])
)";
    std::ofstream(dir_ / "check.py") << script;
    const std::string printed = run("python3 " + (dir_ / "check.py").string() + " " + file.string() + " 2>&1");
    // A failed assertion in the script prints a traceback instead of this line, so the one
    // comparison covers every check in it.
    EXPECT_EQ(printed, prepared.metadata.profileIdentifier + " " + prepared.metadata.payloadUUID + "\n");
    EXPECT_EQ(prepared.metadata.name, "Office");
    EXPECT_FALSE(prepared.metadata.subnet);
    EXPECT_FALSE(prepared.metadata.dns);
}

TEST(ProfileGeneration, IdentifierShapesAndFreshness) {
    // The identifier carries a lower-case UUID, the payload UUID is upper-case. regex_match needs
    // the whole string to fit, so no anchors are required.
    const std::regex lower("net\\.morvell\\.util\\.tarnvik\\.vpn\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    const VPNCreationMetadata first = minimalDraft().prepare({}, true, true).metadata;
    const VPNCreationMetadata second = minimalDraft().prepare({}, true, true).metadata;
    EXPECT_TRUE(std::regex_match(first.profileIdentifier, lower)) << first.profileIdentifier;
    EXPECT_TRUE(std::regex_match(first.payloadUUID, upper)) << first.payloadUUID;
    // Equal drafts must still get new identifiers on each call to prepare().
    EXPECT_NE(first.profileIdentifier, second.profileIdentifier);
    EXPECT_NE(first.payloadUUID, second.payloadUUID);
}

TEST(ProfileGeneration, ConditionalKeys) {
    VPNCreationDraft draft = minimalDraft();
    draft.group = "";
    draft.password = "pw";
    draft.disconnectOnSleep = false;
    draft.excludedSSIDs = "Home";
    // The same domain twice, with and without the leading dot: the DNS payload is expected to list
    // "corp.example" once.
    draft.domains = ".corp.example corp.example";
    draft.dnsServers = "10.1.0.53";
    draft.organization = "Org";
    PlistValue profile = plist::parse(draft.prepare({}, true, true).data);
    const PlistDict& ipsec = ipsecOf(profile);
    // Without a group the user name becomes the local identifier, "ada" rather than "staff".
    EXPECT_EQ(*ipsec.at("LocalIdentifier").asString(), "ada");
    EXPECT_EQ(*ipsec.at("XAuthPassword").asString(), "pw");
    EXPECT_FALSE(ipsec.count("XAuthPasswordEncryption"));
    // An explicit false is written as 0, while the minimal profile has no such key.
    EXPECT_EQ(*ipsec.at("DisconnectOnSleep").asInteger(), 0);
    EXPECT_EQ(*ipsec.at("OnDemandEnabled").asInteger(), 0);
    // The rules are written even though on-demand connection is off.
    EXPECT_EQ(ipsec.at("OnDemandRules").asArray()->size(), 2u);
    const PlistValue& dns = *profile.find("PayloadContent")->asArray()->at(0).find("DNS");
    EXPECT_EQ(dns, (PlistValue(PlistDict{{"DNSProtocol", "Cleartext"},
                                         {"ServerAddresses", PlistArray{"10.1.0.53"}},
                                         {"SupplementalMatchDomains", PlistArray{"corp.example"}},
                                         {"SupplementalMatchDomainsNoSearch", 1}})));
    EXPECT_EQ(*profile.find("PayloadOrganization")->asString(), "Org");
    EXPECT_FALSE(profile.find("PayloadDescription"));

    VPNCreationDraft onDemand = minimalDraft();
    // With the user name gone too there is nothing to fall back on, so both XAuthName and
    // LocalIdentifier must be absent.
    onDemand.group = onDemand.username = "";
    onDemand.onDemand = true;
    // This replaces the tree that ipsec and dns refer to, so the checks below fetch the dictionary
    // again.
    profile = plist::parse(onDemand.prepare({}, false, false).data);
    EXPECT_EQ(*ipsecOf(profile).at("OnDemandEnabled").asInteger(), 1);
    EXPECT_TRUE(ipsecOf(profile).at("OnDemandRules").asArray()->empty());
    EXPECT_FALSE(ipsecOf(profile).count("XAuthName"));
    EXPECT_FALSE(ipsecOf(profile).count("LocalIdentifier"));
}

TEST(ProfileGeneration, MatchesAndSetting) {
    VPNCreationDraft draft = minimalDraft();
    draft.subnet = "10.1.0.0/16";
    draft.splitEnabled = true;
    const VPNCreationMetadata metadata = draft.prepare({}, true, true).metadata;
    VPNRecord record;
    record.supported = true;
    record.binding.profileIdentifier = metadata.profileIdentifier;
    std::string lowerUUID = metadata.payloadUUID;
    // The record holds the UUID in lower case and the metadata in upper case, so a match shows
    // that case is ignored. The cast matters because tolower is undefined for negative char
    // values.
    for (char& c : lowerUUID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    record.binding.vpnPayloadUUID = lowerUUID;
    EXPECT_TRUE(metadata.matches(record));
    const std::optional<VPNSetting> setting = metadata.setting(record);
    ASSERT_TRUE(setting);
    EXPECT_TRUE(setting->enabled);
    EXPECT_EQ(setting->configuration.protectedSubnets, (std::vector<Subnet>{{"10.1.0.0", "255.255.0.0"}}));

    VPNCreationMetadata withoutSubnet = metadata;
    // The record still matches, but without a subnet there is nothing to split: the result is
    // empty, not an exception.
    withoutSubnet.subnet.reset();
    EXPECT_FALSE(withoutSubnet.setting(record));

    VPNRecord unsupported = record;
    unsupported.supported = false;
    VPNRecord unbound = record;
    // Each of the two records differs from the matching one in a single field.
    unbound.binding.profileIdentifier.reset();
    for (const VPNRecord& other : {unsupported, unbound}) {
        EXPECT_FALSE(metadata.matches(other));
        EXPECT_THROW(
            {
                try {
                    metadata.setting(other);
                } catch (const HelperError& e) {
                    EXPECT_STREQ(e.what(), "The installed VPN does not match the new profile.");
                    // Rethrown so that EXPECT_THROW can check the type after the message has been
                    // compared.
                    throw;
                }
            },
            HelperError);
    }
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type and keeps the permission, set-ID and sticky bits.
    return st.st_mode & 07777;
}

TEST_F(Profiles, StageAndRemoveOnlyItsOwnFolders) {
    const fs::path first = VPNProfileFiles::stage("<plist/>", dir_);
    const fs::path second = VPNProfileFiles::stage("<plist/>", dir_);
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.filename(), "VPN.mobileconfig");
    EXPECT_EQ(first.parent_path().parent_path(), dir_);
    EXPECT_TRUE(std::regex_match(first.parent_path().filename().string(),
                                 std::regex("Tarnvik-VPN-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    // The profile contains the shared secret in the clear, so folder and file are open to the
    // owner only.
    EXPECT_EQ(modeOf(first.parent_path()), 0700u);
    EXPECT_EQ(modeOf(first), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(first.parent_path()), fs::directory_iterator()), 1);

    // Not its own: another name, another prefix, another parent (also through a link to the same folder).
    const fs::path foreign = dir_ / "Other-VPN" / "VPN.mobileconfig";
    fs::create_directory(foreign.parent_path());
    std::ofstream(foreign) << "x";
    std::ofstream(first.parent_path() / "other.mobileconfig") << "x";
    const fs::path outside = dir_ / "outside";
    // The right prefix and file name, but the folder does not lie directly in dir_.
    fs::create_directories(outside / "Tarnvik-VPN-X");
    std::ofstream(outside / "Tarnvik-VPN-X" / "VPN.mobileconfig") << "x";
    VPNProfileFiles::remove(foreign, dir_);
    VPNProfileFiles::remove(first.parent_path() / "other.mobileconfig", dir_);
    VPNProfileFiles::remove(outside / "Tarnvik-VPN-X" / "VPN.mobileconfig", dir_);
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(outside / "Tarnvik-VPN-X" / "VPN.mobileconfig"));

    fs::create_directory_symlink(dir_, outside / "link");
    // The parent is compared by the folder it leads to, not by its spelling. The staged folder
    // goes as a whole, including the other.mobileconfig added above.
    VPNProfileFiles::remove(outside / "link" / first.parent_path().filename() / "VPN.mobileconfig", dir_);
    EXPECT_FALSE(fs::exists(first.parent_path()));
    // Already removed through the link: a second removal must pass quietly.
    VPNProfileFiles::remove(first, dir_);
    VPNProfileFiles::remove(second, dir_);
    EXPECT_FALSE(fs::exists(second.parent_path()));
}

TEST_F(Profiles, FailedStageLeavesNothing) {
    EXPECT_THROW(VPNProfileFiles::stage("x", dir_ / "missing"), PlatformError);
    // A file-size limit makes the write itself fail once the folder exists.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. When it is ignored, the write returns an error that
    // stage() can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops, so the saved value can be set again without privileges. 1024 is
    // below the 4096 bytes written next, so the file cannot be completed.
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(VPNProfileFiles::stage(std::string(4096, 'x'), dir_), PlatformError);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored after the limit, so the default action never applies while the limit is small.
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(fs::is_empty(dir_));
}

} // namespace
} // namespace tarnvik
