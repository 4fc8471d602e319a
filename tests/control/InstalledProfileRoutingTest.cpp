/*
 * Checks how a VPN profile installed on the machine is tied to a routing setting, from the binding
 * check, through the match against a listing, down to the child process that prints the listing.
 * validate and applying run on values built here, installedProfiles runs on a fake source that
 * records what it is asked, and listProfiles and runListing start a shell script from a temporary
 * directory. Failures are compared as exact sentences through failure(), with the empty string for
 * a call that succeeds. The default arguments of the builders give a profile that matches
 * someProfileRouting(), so a test spells out only what it changes.
 */
#include "control/InstalledProfileRouting.h"

#include "ControlFixtures.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"
#include "routing/HelperError.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/stat.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

const std::string kBindingError = "Invalid profile binding or protected subnet list";
const std::string kMismatch = "The installed VPN does not match the new profile.";
const std::string kUnreadable = "The installed VPN profile could not be read.";

// The defaults form the one kind of payload that applying accepts. PayloadIdentifier and
// RemoteAddress are there as extra keys, which the compact form made by installedProfiles has to
// drop.
PlistDict vpnPayload(const std::string& uuid = kPayload, const std::string& type = "com.apple.vpn.managed",
                     const std::string& vpnType = "IPSec") {
    return {{"PayloadUUID", uuid},
            {"PayloadType", type},
            {"PayloadIdentifier", kProfile + ".vpn"},
            {"PayloadContent", PlistDict{{"VPNType", vpnType}, {"IPSec", PlistDict{{"RemoteAddress", "vpn.example"}}}}}};
}

// By default the profile holds one matching payload; passing {} gives a profile with no payloads.
// ProfileDisplayName is another key that the compact form leaves out.
PlistDict installedProfile(PlistArray items = {vpnPayload()}, const std::string& revision = kRevision,
                           const std::string& identifier = kProfile) {
    return {{"ProfileIdentifier", identifier},
            {"ProfileUUID", revision},
            {"ProfileDisplayName", "Example"},
            {"ProfileItems", std::move(items)}};
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, so it goes through unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(InstalledProfileRoutingValidate, ChecksTheBindingThenTheSetting) {
    struct Case {
        const char* name;
        std::function<void(InstalledProfileRouting&)> change;
        std::string sentence;
    };
    // The limit on the identifier is inclusive: 1024 bytes pass and 1025 fail. Both rows drop the
    // setting, because its configuration still names the old identifier, and that mismatch would
    // fail the 1024 row with "Invalid configuration request".
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, ""},
        {"identifier of 1024 bytes", [](auto& r) { r.profileIdentifier = std::string(1024, 'a'), r.setting.reset(); }, ""},
        {"identifier of 1025 bytes", [](auto& r) { r.profileIdentifier = std::string(1025, 'a'), r.setting.reset(); },
         kBindingError},
        {"empty identifier", [](auto& r) { r.profileIdentifier.clear(); }, kBindingError},
        {"identifier with a tab", [](auto& r) { r.profileIdentifier = "net.example\tvpn"; }, kBindingError},
        {"identifier with a line feed", [](auto& r) { r.profileIdentifier = "net.example\nvpn"; }, kBindingError},
        {"payload UUID that is no UUID", [](auto& r) { r.payloadUUID = "payload"; }, kBindingError},
        {"revision that is no UUID", [](auto& r) { r.revision = kRevision.substr(1); }, kBindingError},
        {"lower-case payload UUID on both sides", [](auto& r) {
             // Both copies of the UUID change together, so the row tests the letter case alone and
             // does not depend on how a difference between the two is judged.
             r.payloadUUID = lower(kPayload);
             r.setting->configuration.vpnPayloadUUID = lower(kPayload);
         }, ""},
        {"no setting", [](auto& r) { r.setting.reset(); }, ""},
        {"setting bound to a service", [](auto& r) {
             // A service binding takes the place of the profile binding, so both profile fields
             // have to go. kRevision is used here only because it has the form of a UUID.
             auto& c = r.setting->configuration;
             c.profileIdentifier.reset();
             c.vpnPayloadUUID.reset();
             c.serviceIdentifier = kRevision;
         }, "Invalid configuration request"},
        {"setting of another profile",
         [](auto& r) { r.setting->configuration.profileIdentifier = "net.example.other"; },
         "Invalid configuration request"},
        {"setting that fails its own validation",
         [](auto& r) { r.setting->configuration.protectedSubnets.clear(); }, kBindingError},
        {"setting with a non-canonical subnet",
         [](auto& r) { r.setting->configuration.protectedSubnets = {{"10.1.0.1", "255.255.0.0"}}; },
         "Invalid or non-canonical protected subnet"},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh routing, so a change made by one row cannot reach the next.
        auto routing = someProfileRouting();
        c.change(routing);
        EXPECT_EQ(failure([&] { routing.validate(); }), c.sentence) << c.name;
    }
    auto routing = someProfileRouting();
    // binding() gives the UUID in the spelling of kPayload although the field was lower-cased. Two
    // spellings of one UUID therefore give the same binding string.
    routing.payloadUUID = lower(kPayload);
    EXPECT_EQ(routing.binding(), "profile:" + kProfile + ":" + kPayload);
}

struct Applying : ::testing::Test {
    // A second VPN that stays where it is.
    VPNSetting other{profileConfiguration("net.example.other", "11111111-2222-4333-8444-555555555555", "10.2.0.0"), true};

    // Turns each connection into its binding followed by + when enabled or - when disabled, in
    // list order. One vector comparison then covers which VPNs are present, their order and their
    // state.
    std::vector<std::string> bindings(const Preferences& p) {
        std::vector<std::string> out;
        for (const auto& s : p.connections) out.push_back(s.configuration.binding() + (s.enabled ? "+" : "-"));
        return out;
    }
};

TEST_F(Applying, RequiresExactlyOneMatchingInstalledVPN) {
    // The preferences hold only the unrelated VPN, so the outcome of a row depends on its listing
    // and not on an older setting of the same profile.
    const Preferences current{{other}};
    struct Case {
        const char* name;
        PlistDict listing;
        std::string sentence;
    };
    // Matches are counted over all the lists together, so one under the user and one under the
    // computer make two and fail just like two in one list. Revision and payload UUID match in
    // either letter case, but the identifier must match exactly. Values of an unexpected type,
    // such as a string where a list belongs, are passed over and do not fail the call. kPayload
    // and kRevision also stand in for each other as UUIDs that are well formed but wrong.
    const std::vector<Case> cases{
        {"under the user", {{"alice", PlistArray{installedProfile()}}}, ""},
        {"under the computer", {{"_computerlevel", PlistArray{installedProfile()}}}, ""},
        {"revision in lower case", {{"alice", PlistArray{installedProfile({vpnPayload()}, lower(kRevision))}}}, ""},
        {"payload UUID in lower case", {{"alice", PlistArray{installedProfile({vpnPayload(lower(kPayload))})}}}, ""},
        {"among other profiles and values",
         {{"alice", PlistArray{installedProfile({vpnPayload()}, kPayload, "net.example.other"), installedProfile()}},
          {"_computerlevel", "not a list"},
          {"bob", PlistArray{"not a profile"}}},
         ""},
        {"in both listings", {{"alice", PlistArray{installedProfile()}}, {"_computerlevel", PlistArray{installedProfile()}}},
         kMismatch},
        {"twice in one listing", {{"alice", PlistArray{installedProfile(), installedProfile()}}}, kMismatch},
        {"nothing installed", {}, kMismatch},
        {"another revision", {{"alice", PlistArray{installedProfile({vpnPayload()}, kPayload)}}}, kMismatch},
        {"identifier in another case",
         {{"alice", PlistArray{installedProfile({vpnPayload()}, kRevision, "Net.Example.VPN")}}}, kMismatch},
        {"two payloads", {{"alice", PlistArray{installedProfile({vpnPayload(), vpnPayload()})}}}, kMismatch},
        {"no payloads", {{"alice", PlistArray{installedProfile({})}}}, kMismatch},
        {"another payload type",
         {{"alice", PlistArray{installedProfile({vpnPayload(kPayload, "com.apple.wifi.managed")})}}}, kMismatch},
        {"another VPN type", {{"alice", PlistArray{installedProfile({vpnPayload(kPayload, "com.apple.vpn.managed", "L2TP")})}}},
         kMismatch},
        {"another payload UUID", {{"alice", PlistArray{installedProfile({vpnPayload(kRevision)})}}}, kMismatch},
    };
    for (const auto& c : cases) {
        // The returned preferences are dropped here: a passing row shows only that nothing was
        // thrown. What applying returns is checked in the next test.
        EXPECT_EQ(failure([&] { someProfileRouting().applying(current, c.listing); }), c.sentence) << c.name;
    }
}

TEST_F(Applying, ReplacesRemovesOrAppendsTheSetting) {
    const PlistDict listing{{"alice", PlistArray{installedProfile()}}};
    const std::string mine = "profile:" + kProfile + ":" + kPayload;
    const std::string others = other.configuration.binding();
    // The old setting is disabled while the new one is enabled, so the change from - to + below
    // proves that the entry was replaced and not merely kept.
    VPNSetting oldMine{profileConfiguration(), false};

    auto routing = someProfileRouting();
    EXPECT_EQ(bindings(routing.applying(Preferences{{oldMine, other}}, listing)),
              (std::vector<std::string>{mine + "+", others + "+"}))
        << "replaced in place";
    EXPECT_EQ(bindings(routing.applying(Preferences{{other}}, listing)), (std::vector<std::string>{others + "+", mine + "+"}))
        << "appended";

    // A routing without a setting asks for removal: the profile's own entry goes, the other VPN
    // stays, and having nothing to remove is no error.
    routing.setting.reset();
    EXPECT_EQ(bindings(routing.applying(Preferences{{oldMine, other}}, listing)), (std::vector<std::string>{others + "+"}))
        << "removed";
    EXPECT_EQ(bindings(routing.applying(Preferences{{other}}, listing)), (std::vector<std::string>{others + "+"}))
        << "unchanged";

    // The result is validated as a whole: a second VPN with the same payload UUID shares its journal.
    VPNSetting samePayload{profileConfiguration("net.example.third"), true};
    EXPECT_EQ(failure([&] { someProfileRouting().applying(Preferences{{samePayload}}, listing); }),
              "Duplicate VPN bindings or too many VPNs");
}

// A fake source for the listings. asked records every name that listProfiles is called with, in
// order, with nullopt for the computer's listing. The lambdas capture the fixture by pointer, so
// they see root and computerFails as they are at the time of the call, and a source must not
// outlive its fixture.
struct Listings : ::testing::Test {
    std::vector<std::optional<std::string>> asked;
    PlistDict userListing, computerListing;
    bool root = true;
    bool computerFails = false;

    ProfileListingSource source() {
        ProfileListingSource s;
        // User ID 501 is the only one with a name; any other plays an account that cannot be
        // looked up.
        s.userName = [](std::uint32_t uid) -> std::optional<std::string> {
            if (uid == 501) return std::string("alice");
            return std::nullopt;
        };
        s.runningAsRoot = [this] { return root; };
        s.listProfiles = [this](const std::optional<std::string>& name) {
            asked.push_back(name);
            // The name is recorded before the throw, so a listing that fails still counts as asked
            // for.
            if (!name && computerFails) throw HelperError(kUnreadable);
            return name ? userListing : computerListing;
        };
        return s;
    }
};

TEST_F(Listings, KeepTheUsersAndTheComputersProfilesInCompactForm) {
    // The identifier is a number, the revision is absent and the payload has nothing but a type.
    // In the compact form each missing or wrongly typed string becomes an empty one, as
    // compactBare spells out below.
    PlistDict bare{{"ProfileIdentifier", 7}, {"ProfileItems", PlistArray{PlistDict{{"PayloadType", "x"}}}}};
    // The same profile is listed twice and must come out once. The keys "Alice" and "bob" must be
    // dropped, since the user's key is compared with its letter case; their profiles carry another
    // revision, so they would show up in the result.
    userListing = {{"alice", PlistArray{installedProfile(), installedProfile(), bare}},
                   {"Alice", PlistArray{installedProfile({}, kPayload)}},
                   {"bob", PlistArray{installedProfile({}, kPayload)}}};
    // From the computer's listing only the computer-level key is kept, in the spelling it came
    // with. The "alice" entry in it is not added to the user's profiles.
    computerListing = {{"_ComputerLevel", PlistArray{installedProfile()}}, {"alice", PlistArray{installedProfile()}}};

    const PlistDict result = InstalledProfileRouting::installedProfiles(501, source());
    // User ID 501 is first turned into a name, then the user's listing is asked for, then the
    // computer's.
    ASSERT_EQ(asked, (std::vector<std::optional<std::string>>{"alice", std::nullopt}));

    const PlistDict compactPayload{{"PayloadUUID", kPayload},
                                   {"PayloadType", "com.apple.vpn.managed"},
                                   {"PayloadContent", PlistDict{{"VPNType", "IPSec"}}}};
    const PlistDict compact{{"ProfileIdentifier", kProfile}, {"ProfileUUID", kRevision},
                            {"ProfileItems", PlistArray{compactPayload}}};
    const PlistDict compactBare{
        {"ProfileIdentifier", ""},
        {"ProfileUUID", ""},
        {"ProfileItems",
         PlistArray{PlistDict{{"PayloadUUID", ""}, {"PayloadType", "x"}, {"PayloadContent", PlistDict{{"VPNType", ""}}}}}}};
    const PlistDict expected{{"alice", PlistArray{compact, compactBare}}, {"_ComputerLevel", PlistArray{compact}}};
    EXPECT_EQ(PlistValue(result), PlistValue(expected));
}

TEST_F(Listings, TheComputersListingIsAskedOnlyAsRootAndMayFail) {
    userListing = {{"alice", PlistArray{installedProfile()}}};
    // This listing is not empty, so a result of size 1 below shows that nothing from it came
    // through.
    computerListing = {{"_computerlevel", PlistArray{installedProfile({}, kPayload)}}};

    root = false;
    EXPECT_EQ(InstalledProfileRouting::installedProfiles(501, source()).size(), 1u);
    EXPECT_EQ(asked.size(), 1u);

    root = true;
    computerFails = true;
    // A failure of the computer's listing is swallowed and the user's profiles are still returned.
    EXPECT_EQ(InstalledProfileRouting::installedProfiles(501, source()).size(), 1u);

    // Without a name for the user ID there is no user's listing to ask for, and this failure does
    // reach the caller.
    EXPECT_EQ(failure([&] { InstalledProfileRouting::installedProfiles(502, source()); }), kUnreadable);
}

// A stand-in for the profiles program: a shell script in a fresh directory.
struct ProfilesProgram : TemporaryDirectory {
    ProfileListingOptions options;

    // Has to be called before a test runs anything, because it also points options.program at the
    // script. Every call overwrites the same path.
    void program(const std::string& body) {
        const auto path = dir_ / "profiles";
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement. A script still open for writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        options.program = path.string();
    }
};

TEST_F(ProfilesProgram, ListsWithTheFixedArgumentsAndParsesTheXML) {
    // The script prints its arguments as the one key of the listing.
    program(R"(printf '<plist version="1.0"><dict><key>%s</key><array/></dict></plist>' "$*")");
    const auto forUser = InstalledProfileRouting::listProfiles(std::string("alice"), options);
    // The user's name appears as its own pair of arguments; for the computer's listing the pair is
    // left out and the rest stays the same.
    EXPECT_EQ(forUser.begin()->first, "list -type configuration -user alice -output stdout-xml");
    const auto forComputer = InstalledProfileRouting::listProfiles(std::nullopt, options);
    EXPECT_EQ(forComputer.begin()->first, "list -type configuration -output stdout-xml");
}

TEST_F(ProfilesProgram, AnythingButAFinishedRunWithADictionaryIsUnreadable) {
    struct Case {
        const char* name;
        std::string body;
        std::string sentence;
    };
    // The first row prints a good dictionary but exits with 1, so the exit status alone spoils the
    // run. In the last row the shell itself succeeds at once, but the sleeping child inherits its
    // standard output and keeps the pipe open, so the output never reaches its end in time.
    const std::vector<Case> cases{
        {"failed", "echo '<plist><dict/></plist>'; exit 1", kUnreadable},
        {"no dictionary", "echo '<plist><array/></plist>'", kUnreadable},
        {"no property list", "echo nothing", ""}, // names the program: see below
        {"too large", "head -c 5000 /dev/zero", kUnreadable},
        {"hangs ignoring SIGTERM", "trap '' TERM; while :; do :; done", kUnreadable},
        {"leaves a child holding the output", "sleep 30 & echo '<plist><dict/></plist>'", kUnreadable},
    };
    // The limit lies below the 5000 bytes of the "too large" row. The short time-out and grace
    // keep the rows that hang to a fraction of a second each.
    options.limit = 4096;
    options.timeout = 0.2;
    options.killAfter = 0.2;
    for (const auto& c : cases) {
        program(c.body);
        const auto start = std::chrono::steady_clock::now();
        // The message for output that is no property list contains the program's path, which is
        // known only after program() has run, so the table leaves that sentence empty.
        const std::string sentence = c.sentence.empty() ? plist::formatError(options.program) : c.sentence;
        EXPECT_EQ(failure([&] { InstalledProfileRouting::listProfiles(std::nullopt, options); }), sentence) << c.name;
        // Bounded: a run that waited for the 30 s child would still end unreadable.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(elapsed, 10.0) << c.name;
    }
}

// The kernel reaps the program itself: the run ends with it (not at the time-out) and counts as failed.
TEST_F(ProfilesProgram, ACallerIgnoringChildSignalsIsNotHeldUntilTheTimeOut) {
    program("echo '<plist><dict/></plist>'");
    // The script prints a good dictionary and ends at once. If the run waited for the time-out
    // instead of noticing the end, this test would hang for an hour.
    options.timeout = 3600;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    // The sentence is stored and checked only after the old action is back, so SIGCHLD is ignored
    // for this one call and later tests can still collect the status of their children.
    const auto message = failure([&] { InstalledProfileRouting::listProfiles(std::nullopt, options); });
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(message, kUnreadable);
}

TEST_F(ProfilesProgram, OutputPastTheLimitIsDrainedButNotKept) {
    // More than a pipe holds: the program finishes only because the reader keeps draining.
    program("head -c 1000000 /dev/zero");
    options.limit = 1024;
    options.timeout = 60;
    // runListing reports excess output without failing: outputBytes counts all 1000000 bytes read,
    // while output keeps the first 1024. Turning that into an error is left to listProfiles, as
    // the "too large" row above shows.
    const auto run = InstalledProfileRouting::runListing({options.program}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outputBytes, 1000000u);
    EXPECT_EQ(run.output.size(), 1024u);
}

TEST_F(ProfilesProgram, ATermIgnoringProgramIsKilledAfterTheGrace) {
    program("trap '' TERM; while :; do :; done");
    options.timeout = 0.1;
    options.killAfter = 0.1;
    const auto run = InstalledProfileRouting::runListing({options.program}, options);
    // A run that had to be killed comes back as status -1 and is not thrown. A program that cannot
    // be started at all does throw, which the next check covers.
    EXPECT_EQ(run.status, -1);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with these words, whatever follows them.
    EXPECT_EQ(failure([&] { InstalledProfileRouting::runListing({(dir_ / "missing").string()}, options); }).rfind("Could not launch", 0),
              0u);
}

} // namespace
