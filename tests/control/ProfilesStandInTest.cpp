// The profiles stand-in of a platform root, filled by platformctl, read by the daemon's listing.

#include "control/InstalledProfileRouting.h"
#include "control/RuntimeProcess.h"

#include "ControlFixtures.h"
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// Fills a throwaway root directory through platformctl, then reads it back through the profiles
// program inside that root. The fixture prepares the account and the root; each test installs
// staged profiles and checks either the raw XML listing or what InstalledProfileRouting makes of
// it. The root has to be initialised before any install or listing.
const std::string kUser = "tv-profiles";

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct ProfilesStandIn : ::testing::Test {
    fs::path root;
    const passwd* user = nullptr;

    void SetUp() override {
        // A skip ends SetUp at once and the test body does not run, but TearDown still does, with
        // root empty.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // Ends as soon as the account exists or useradd reports success, else pauses 100 ms and
        // tries again, 50 times at most: about five seconds of pauses. TearDown leaves the account
        // in place, so a later run finds it without calling useradd.
        for (int attempt = 0; attempt < 50 && !getpwnam(kUser.c_str()); ++attempt) {
            if (std::system(("useradd -M -N -u 1703 -s /usr/sbin/nologin " + kUser + " >/dev/null 2>&1").c_str()) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        user = getpwnam(kUser.c_str());
        ASSERT_TRUE(user);
        char pattern[] = "/tmp/tarnvik-profiles-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        // Set only after mkdtemp succeeded, so TearDown deletes nothing unless a directory was
        // created. mkdtemp gives it mode 0700; the chmod to 0755 below lets the unprivileged user
        // reach the program inside.
        root = pattern;
        ::chmod(root.c_str(), 0755);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        ASSERT_EQ(platformctl({"init", root.string()}).status, 0);
    }

    void TearDown() override {
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        if (!root.empty()) fs::remove_all(root);
    }

    CommandResult platformctl(std::vector<std::string> args) {
        // Programs are started without a path search, so the full path goes first. Commands other
        // than init name no root and depend on TARNVIK_PLATFORM_ROOT from SetUp.
        args.insert(args.begin(), std::string(TARNVIK_BIN_DIR) + "/platformctl");
        return RuntimeProcess::run(args);
    }

    std::string program() const { return (root / "usr/bin/profiles").string(); }

    // A configuration profile as the application stages it: one IPsec VPN payload.
    fs::path mobileconfig(const std::string& identifier, const std::string& revision) {
        const PlistDict vpn{{"PayloadType", "com.apple.vpn.managed"},
                            {"PayloadUUID", kPayload},
                            {"PayloadIdentifier", identifier + ".vpn"},
                            {"PayloadVersion", 1},
                            {"UserDefinedName", "Example"},
                            {"VPNType", "IPSec"},
                            {"IPSec", PlistDict{{"RemoteAddress", "vpn.example"}, {"SharedSecret", "s3cret"}}}};
        // A listing returns the two parameters under other names: identifier as ProfileIdentifier
        // and revision as ProfileUUID. The VPN payload keeps kPayload whatever the revision.
        const PlistDict profile{{"PayloadType", "Configuration"},  {"PayloadVersion", 1},
                                {"PayloadIdentifier", identifier}, {"PayloadUUID", revision},
                                {"PayloadDisplayName", "Example"}, {"PayloadContent", PlistArray{vpn}}};
        const fs::path file = root / "private/tmp" / (identifier + ".mobileconfig");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is returned.
        std::ofstream(file) << plist::toXML(profile);
        return file;
    }
};

TEST_F(ProfilesStandIn, InstalledProfilesAreListedAsTheDaemonExpects) {
    ASSERT_EQ(platformctl({"profiles", "install", mobileconfig(kProfile, kRevision).string(), "--user", kUser}).status, 0);
    ASSERT_EQ(platformctl({"profiles", "install", mobileconfig("net.example.computer", kPayload).string()}).status, 0);

    ProfileListingOptions options;
    options.program = program();
    const PlistDict forUser = InstalledProfileRouting::listProfiles(kUser, options);
    ASSERT_EQ(forUser.size(), 1u);
    const PlistValue& profile = (*forUser.at(kUser).asArray())[0];
    EXPECT_EQ(*profile.find("ProfileIdentifier")->asString(), kProfile);
    EXPECT_EQ(*profile.find("ProfileUUID")->asString(), kRevision);
    const PlistValue& item = (*profile.find("ProfileItems")->asArray())[0];
    EXPECT_EQ(*item.find("PayloadType")->asString(), "com.apple.vpn.managed");
    EXPECT_EQ(*item.find("PayloadContent")->find("VPNType")->asString(), "IPSec");
    EXPECT_EQ(item.find("VPNType"), nullptr) << "the payload's own settings sit in PayloadContent";

    const PlistDict forComputer = InstalledProfileRouting::listProfiles(std::nullopt, options);
    EXPECT_EQ(forComputer.count("_computerlevel"), 1u);

    ProfileListingSource source = InstalledProfileRouting::systemListingSource();
    // Only the listing call is replaced, to start the program in the test root. It captures
    // options by reference, so source must not outlive it.
    source.listProfiles = [&](const std::optional<std::string>& name) {
        return InstalledProfileRouting::listProfiles(name, options);
    };
    const auto installed = InstalledProfileRouting::installedProfiles(user->pw_uid, source);
    auto routing = someProfileRouting();
    EXPECT_EQ(routing.applying(Preferences{}, installed).connections.size(), 1u);

    ASSERT_EQ(platformctl({"profiles", "remove", kProfile, "--user", kUser}).status, 0);
    // With the last user profile gone the user's key disappears too, rather than mapping to an
    // empty array.
    EXPECT_TRUE(InstalledProfileRouting::listProfiles(kUser, options).empty());
}

TEST_F(ProfilesStandIn, AUserListsOnlyTheirOwnProfiles) {
    ASSERT_EQ(platformctl({"profiles", "install", mobileconfig(kProfile, kRevision).string(), "--user", kUser}).status, 0);
    auto asUser = [&](std::vector<std::string> args) {
        // setpriv also drops root's supplementary groups, so the program runs with nothing but the
        // user's own identity.
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                         "--regid=" + std::to_string(user->pw_gid), "--clear-groups", program()};
        command.insert(command.end(), args.begin(), args.end());
        return RuntimeProcess::run(command);
    };
    const auto own = asUser({"show", "-type", "configuration", "-output", "stdout-xml"});
    ASSERT_EQ(own.status, 0) << text(own.error);
    const PlistValue listing = plist::parse(text(own.output));
    EXPECT_EQ(listing.asDictionary()->size(), 1u);
    EXPECT_NE(listing.find(kUser), nullptr);

    EXPECT_NE(asUser({"list", "-type", "configuration", "-user", "root", "-output", "stdout-xml"}).status, 0);

    // The store is root's: a profile file that someone else could have written is not listed.
    const fs::path file = root / "var/db/platform/profiles" / kUser / (kProfile + ".plist");
    ::chmod(file.c_str(), 0666);
    // Run as root, so the refusal comes from the file's mode 0666 and not from the caller. One
    // such file fails the whole listing, unlike damaged content, which leaves status 0.
    EXPECT_NE(RuntimeProcess::run({program(), "list", "-user", kUser, "-output", "stdout-xml"}).status, 0);
}

// A damaged profile file is named and left out; the user's other profiles are still listed.
TEST_F(ProfilesStandIn, ADamagedProfileIsNamedAndTheOthersAreListed) {
    ASSERT_EQ(platformctl({"profiles", "install", mobileconfig(kProfile, kRevision).string(), "--user", kUser}).status, 0);
    ASSERT_EQ(platformctl({"profiles", "install", mobileconfig("net.example.damaged", kPayload).string(), "--user", kUser})
                  .status,
              0);
    const fs::path damaged = root / "var/db/platform/profiles" / kUser / "net.example.damaged.plist";
    // The first text breaks off inside a key and cannot be parsed; the second is complete, but its
    // top level is a string where a profile needs a dictionary.
    for (const char* bytes : {"<?xml version=\"1.0\"?><plist><dict><key>", "<plist><string>x</string></plist>"}) {
        // Rewriting in place keeps the file's owner and mode, so its content is the only thing
        // that changes.
        std::ofstream(damaged, std::ios::trunc) << bytes;
        const auto listed = RuntimeProcess::run({program(), "list", "-user", kUser, "-output", "stdout-xml"});
        ASSERT_EQ(listed.status, 0) << bytes << ": " << text(listed.error);
        EXPECT_NE(text(listed.error).find(damaged.string()), std::string::npos) << text(listed.error);
        const PlistValue listing = plist::parse(text(listed.output));
        const PlistValue* profiles = listing.find(kUser);
        ASSERT_TRUE(profiles && profiles->asArray()) << bytes;
        ASSERT_EQ(profiles->asArray()->size(), 1u) << bytes;
        EXPECT_EQ(*(*profiles->asArray())[0].find("ProfileIdentifier"), PlistValue(kProfile)) << bytes;
    }
}

} // namespace
