// A profile that an ordinary user opens is installed by the system services once the user
// approves it, and reads back through the native reader as the definition that was saved.

#include "app/authoring/VPNDefinition.h"
#include "app/authoring/VPNDefinitionReader.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/client/NativeVPNReader.h"
#include "app_authoring/AuthoringTesting.h"
#include "platform/AuthorizationAgent.h"
#include "platform/FileContents.h"
#include "platform/Keychain.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"
#include "platform/ProfileInstallation.h"
#include "platform/ProfileStore.h"
#include "platform/RootLock.h"
#include "platform/ServicesFixture.h"
#include "platform/VPNConfigurationFile.h"
#include "platform/VPNSimulation.h"
#include "support/BinaryPlist.h"
#include "support/Descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

namespace tarnvik::testing {
namespace {

namespace install = platform::ProfileInstallation;

// Takes a profile along the path a user's would go: definition() is prepared into bytes, stage()
// puts them in a file, open() hands it over as the user, an agent answers, and readBack() shows
// what came of it. The install goes on after open() has returned, so tests poll with waitUntil()
// before they look at results. Tests take services() beforehand, so that newService() can tell the
// new one from those already there.
class ProfileInstallation : public ServicesRoot {
protected:
    // Fills in split tunnelling, DNS, domains and on-demand on top of the office draft, so that a
    // field lost on the way through the profile shows up when the result is compared.
    VPNDefinition definition() const {
        VPNCreationDraft draft = officeDraft();
        draft.splitEnabled = true;
        draft.subnet = "10.20.0.0/16";
        draft.dnsServers = "10.20.0.53";
        draft.domains = "corp.example, .lab.example"; // as the reader joins them
        draft.onDemand = true;
        draft.disconnectOnSleep = true;
        draft.organization = "Example";
        return VPNDefinition{draft, std::nullopt, true};
    }

    // The profile in a file of `owner` that only that user reads.
    std::string stage(const std::string& bytes, const Account& owner, const std::string& name = "VPN.mobileconfig") {
        // The user's name in front keeps two users' files apart. Staging the same name twice for
        // one user overwrites the first file, so tests that need both pass their own names.
        const fs::path file = root / "tmp" / (platform::userName(owner.uid) + "-" + name);
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so it is closed, and the bytes written out, before the owner
        // and mode change and before anyone opens the file.
        std::ofstream(file, std::ios::binary) << bytes;
        EXPECT_EQ(::chown(file.c_str(), owner.uid, 0), 0);
        EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        return "file://" + file.string();
    }

    // "opened" means that the request was taken, not that the profile was installed: a profile the
    // user later declines gives the same answer.
    Ran open(const std::string& url, const Account& as) { return runProgram({kBin + "/workspace-open", url}, as); }

    // One directory for each user and one file for each profile identifier. Tests take the file's
    // presence as the sign that an install reached the store.
    fs::path storeFile(const Account& owner, const std::string& identifier) {
        return root / "var/db/platform/profiles" / platform::userName(owner.uid) / (identifier + ".plist");
    }

    // The condition is checked before the deadline, so it is tried at least once even with zero
    // seconds. An exception from it ends the wait and reaches the test. The steady clock keeps the
    // limit right when the system time is changed.
    static bool waitUntil(const std::function<bool()>& done, double seconds = 15) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The user's listing, as the profiles stand-in prints it for them.
    PlistDict listing(const Account& as) {
        // Run as the user, because the listing depends on who asks. A failed run is noted but does
        // not stop the test here, and output that is not a dictionary counts as an empty listing.
        const Ran listed =
            runProgram({(root / "usr/bin/profiles").string(), "show", "-type", "configuration", "-output", "stdout-xml"}, as);
        EXPECT_EQ(listed.status, 0) << listed.err;
        const PlistValue value = plist::parse(listed.out);
        return value.asDictionary() ? *value.asDictionary() : PlistDict{};
    }

    // The configuration file is read by the test process itself, while the listing is fetched
    // through the callback as the user. The reader joins the two into JSON, which is then decoded
    // like any installed VPN.
    VPNDefinitionSource readBack(const std::string& service, const Account& as) {
        const std::string json = NativeVPNReader::read(
            service, platform::readFile(platform::VPNConfigurationFile::path()), [&] { return listing(as); });
        return VPNDefinitionReader::decodeInstalled(json, std::nullopt);
    }

    std::set<std::string> services() { return platform::VPNConfigurationFile::serviceIdentifiers(); }

    // Returns the first identifier that is not in `before`, or an empty string while there is
    // none. It would not notice a second new service, so tests that care also compare the number
    // of services.
    std::string newService(const std::set<std::string>& before) {
        for (const auto& s : services())
            if (!before.count(s)) return s;
        return "";
    }

    // An agent that notes each question in a file and answers `status`; a held one answers only once
    // release() was called (or after 60 s, so that no agent outlives a failed test for long).
    void agent(int status, bool held = false) {
        // Replaces the agent with a shell script. It appends one line for each question, which
        // questions() counts, and its exit status is the answer. A held one polls for the release
        // file 1200 times at 0.05 s, which makes the 60 s.
        const fs::path program = install::agentProgram();
        std::ofstream(program) << "#!/bin/sh\necho \"$1 $3\" >> " << (root / "tmp/agent.log").string() << "\n"
                               << (held ? "i=0\nwhile [ ! -e " + released().string() +
                                              " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                        : std::string())
                               << "exit " << status << "\n";
        ::chmod(program.c_str(), 0755);
        // The script runs as the user who sent the profile, so that user must be able to create
        // the log here.
        fs::create_directories(root / "tmp");
        ::chmod((root / "tmp").c_str(), 01777);
    }

    fs::path released() const { return root / "tmp/agent-released"; }
    // The file stays, so a held agent started after this call answers at once.
    void release() { std::ofstream(released()) << ""; }

    // What a failed wait needs: what the reader returns for the service now and what platformd logged.
    std::string evidence(const std::string& service, const Account& as) {
        // A read that throws becomes part of the text, so that describing one failure does not
        // cause another. Callers stream this into an assertion, which evaluates it just when the
        // assertion fails, so the text shows the state at that moment. The service may be empty
        // where none was found.
        std::string read;
        try {
            const VPNDefinitionSource source = readBack(service, as);
            read = "name \"" + source.definition.draft.name + "\", server \"" + source.definition.draft.server +
                   "\", identity " + (source.identity ? source.identity->profileIdentifier : std::string("none"));
        } catch (const std::exception& e) {
            read = std::string("failed: ") + e.what();
        }
        std::ifstream log(root / "var/run/platform/platformd.log");
        return "\nread back: " + read +
               "\nplatformd log: " + std::string(std::istreambuf_iterator<char>(log), {});
    }

    // Counts lines over the whole test, across changes of agent; a log that does not exist yet
    // gives 0. Tests with several rounds compare with an earlier count.
    std::size_t questions() {
        std::ifstream in(root / "tmp/agent.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

TEST_F(ProfileInstallation, AnApprovedProfileIsInstalledAsTheUserWouldAndReadsBackUnchanged) {
    startServices();
    // Lets the installed agent say yes by itself, so that the install goes through without a
    // script from agent().
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    const VPNDefinition saved = definition();
    const PreparedVPNProfile prepared = saved.prepared({});
    const std::string identifier = prepared.metadata.profileIdentifier;
    const auto before = services();

    // The prepared bytes are all that the system gets. The test keeps the metadata, which tells it
    // what identifiers to look for afterwards.
    EXPECT_EQ(open(stage(prepared.data, alice), alice).out, "opened\n");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(storeFile(alice, identifier)); }));
    // A second wait, because the profile's file and its service are separate results and the first
    // does not prove the other.
    ASSERT_TRUE(waitUntil([&] { return !newService(before).empty(); }));
    const std::string service = newService(before);

    // The store keeps every identifier but no secret.
    const std::string stored = platform::readFile(storeFile(alice, identifier));
    EXPECT_NE(stored.find(prepared.metadata.payloadUUID), std::string::npos);
    EXPECT_EQ(stored.find("<key>SharedSecret</key>"), std::string::npos);
    EXPECT_EQ(stored.find("<key>XAuthPassword</key>"), std::string::npos);

    // The secrets are the user's Keychain items, which the configuration file refers to.
    const auto items = platform::KeychainFile::read(platform::KeychainFile::path(root, platform::userName(alice.uid)), alice.uid);
    // One item for the shared secret and one for the password; a third would mean that something
    // else was stored too.
    ASSERT_EQ(items.size(), 2u);
    const VPNDefinitionSource source = readBack(service, alice);
    for (const auto& item : items) {
        // Each item is matched by its account name with the reference read from the configuration
        // file, so swapped references would fail here as well as missing ones.
        const auto& reference = item.account == "SharedSecret" ? source.credentialReferences.sharedSecret
                                                               : source.credentialReferences.password;
        ASSERT_TRUE(reference) << item.account;
        EXPECT_EQ(*reference, std::string(item.reference.begin(), item.reference.end()));
        EXPECT_EQ(std::string(item.data.begin(), item.data.end()), item.account == "SharedSecret" ? "secret" : "pw");
    }
    EXPECT_TRUE(source.credentials.sharedSecret && source.credentials.password);

    // The whole dictionary is compared, so a further key beside the name would fail too.
    EXPECT_EQ(store->copyValue("Setup:/Network/Service/" + service),
              PlistValue(PlistDict{{"UserDefinedName", PlistValue("Office")}}));
    EXPECT_TRUE(store->copyValue("Setup:/Network/Service/" + service + "/Interface"));

    // The subnet and the split default are the helper's setting, not the profile's.
    VPNCreationDraft expected = saved.draft;
    expected.clearSecrets();
    expected.subnet.clear();
    expected.splitEnabled = false;
    // Comparing the JSON text covers all fields that the draft serializes, and a mismatch prints
    // both texts. The secrets were cleared from the expected draft because they come back as
    // references, not as text.
    EXPECT_EQ(nlohmann::json(source.definition.draft).dump(), nlohmann::json(expected).dump());
    ASSERT_TRUE(source.identity);
    EXPECT_EQ(source.identity->profileIdentifier, prepared.metadata.profileIdentifier);
    EXPECT_EQ(source.identity->payloadUUID, prepared.metadata.payloadUUID);
    EXPECT_TRUE(source.canUpdate);
}

TEST_F(ProfileInstallation, InstallingAgainUpdatesTheServiceInPlaceAndOtherOwnersAreRefused) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    VPNDefinition saved = definition();
    const PreparedVPNProfile first = saved.prepared({});
    const auto before = services();
    EXPECT_EQ(open(stage(first.data, alice), alice).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !newService(before).empty(); }));
    // Kept for the rest of the test: the update must show up under this same identifier.
    const std::string service = newService(before);

    // The service shows only once its profile is listed, so the update keeps the identifiers.
    const auto identity = readBack(service, alice).identity;
    ASSERT_TRUE(identity) << evidence(service, alice);
    EXPECT_EQ(identity->profileIdentifier, first.metadata.profileIdentifier);

    saved.draft.name = "Office renamed";
    saved.draft.server = "198.51.100.9";
    // Passing the identity read back makes the new profile carry the old identifiers. This is what
    // turns the second install into an update.
    const PreparedVPNProfile second = saved.prepared({}, identity);
    EXPECT_EQ(open(stage(second.data, alice, "again.mobileconfig"), alice).status, 0);
    // The service exists already, so its appearance says nothing. The new name is the first sign
    // that the update has arrived.
    ASSERT_TRUE(waitUntil([&] { return readBack(service, alice).definition.draft.name == "Office renamed"; }))
        << evidence(service, alice);
    EXPECT_EQ(services().size(), before.size() + 1) << "the same service, not another one";
    EXPECT_EQ(readBack(service, alice).definition.draft.server, "198.51.100.9");
    // Two items, not four: an update must not leave the first install's secrets behind.
    EXPECT_EQ(platform::KeychainFile::read(platform::KeychainFile::path(root, platform::userName(alice.uid)), alice.uid).size(), 2u)
        << "the old items are replaced";

    // Another user's installation of the same identifier or VPN payload is refused as a whole, and
    // so is the VPN payload moved into another of the user's own profiles.
    const auto profile = install::acceptable(second.data);
    ASSERT_TRUE(profile);
    // From here the test calls install() itself instead of going through platformd, and it holds
    // the VPN lock for that until the test ends.
    platform::VPNSimulation::Lock lock;
    // Gives the user a second profile without any payload. It has no service, hence the empty
    // result, and its identifier is the one that the last case below tries to move the VPN into.
    PlistDict lab = *profile;
    lab["PayloadIdentifier"] = PlistValue("com.example.lab");
    lab["PayloadContent"] = PlistValue(PlistArray{});
    ASSERT_EQ(install::install(alice.uid, lab), "") << "a profile without a VPN";
    struct Case {
        const char* what;
        std::uint32_t user;
        std::function<PlistDict(PlistDict)> change;
    };
    // The first case keeps both identifiers and changes the user, the second also changes the
    // profile's identifier, and the third keeps the user but moves the payload. Together they show
    // that the profile and its VPN payload are each tied to their owner.
    const std::vector<Case> cases{
        {"same identifier", bob.uid, [](PlistDict p) { return p; }},
        {"same VPN payload", bob.uid,
         [](PlistDict p) {
             p["PayloadIdentifier"] = PlistValue("com.example.other");
             return p;
         }},
        {"same VPN payload in the user's other profile", alice.uid, [](PlistDict p) {
             p["PayloadIdentifier"] = PlistValue("com.example.lab");
             return p;
         }}};
    for (const auto& c : cases) {
        EXPECT_NE(failure([&] { install::install(c.user, c.change(*profile)); }).find("Profile refused"),
                  std::string::npos)
            << c.what;
    }
    // Refused as a whole means no store directory, no further service and no Keychain items, so
    // the check must come before the first write.
    EXPECT_FALSE(fs::exists(root / "var/db/platform/profiles" / platform::userName(bob.uid)));
    EXPECT_EQ(services().size(), before.size() + 1);
    EXPECT_TRUE(platform::KeychainFile::read(platform::KeychainFile::path(root, platform::userName(bob.uid)), bob.uid).empty());
}

TEST_F(ProfileInstallation, OnlyWhatTheUserCanReadAndApprovesIsInstalled) {
    startServices();
    // This agent would record a question if one came, so the count of 0 below shows that the
    // refusals happen before anyone is asked.
    agent(1);
    const PreparedVPNProfile prepared = definition().prepared({});
    const auto before = services();

    // A file the user cannot read, and bytes that are no profile, are refused at once.
    const std::string bobsFile = stage(prepared.data, bob, "bobs.mobileconfig");
    EXPECT_EQ(open(bobsFile, alice).out, "refused\n");
    EXPECT_EQ(open(stage("not a profile", alice, "junk.mobileconfig"), alice).out, "refused\n");
    // One byte over the limit, the smallest size that must be refused.
    EXPECT_EQ(open(stage(std::string(install::kProfileBytes + 1, ' '), alice, "big.mobileconfig"), alice).out,
              "refused\n");
    EXPECT_EQ(questions(), 0u);

    // A declined profile, and one the user never answers about, leave nothing behind.
    const std::pair<int, std::string> answers[] = {{1, "declined"}, {2, "ignored"}};
    for (const auto& [status, what] : answers) {
        // Both statuses must end without an install. The log is kept from round to round, so the
        // wait below looks for one more line than before.
        agent(status);
        const std::size_t asked = questions();
        EXPECT_EQ(open(stage(prepared.data, alice, what + ".mobileconfig"), alice).out, "opened\n") << what;
        ASSERT_TRUE(waitUntil([&] { return questions() == asked + 1; })) << what;
        // Something that must not happen cannot be waited for. The question has been logged by
        // now, and the pause gives platformd time to act on the answer before the test looks for
        // traces.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(services(), before) << what;
        EXPECT_FALSE(fs::exists(storeFile(alice, prepared.metadata.profileIdentifier))) << what;
        EXPECT_FALSE(fs::exists(platform::KeychainFile::path(root, platform::userName(alice.uid)))) << what;
    }
}

// Whoever reads the log must learn which file to mend: a damaged one is named in the line.
TEST_F(ProfileInstallation, ADamagedFileIsNamedInTheLog) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    // The order matters: the Keychain file is last, and the loop picks it by its index to give it
    // to the user instead of root.
    const std::vector<fs::path> damaged{
        install::ownersFile(),
        platform::VPNConfigurationFile::path(),
        platform::KeychainFile::path(root, platform::userName(alice.uid)),
    };
    for (const auto& file : damaged) {
        SCOPED_TRACE(file.string());
        // An empty text stands for a file that did not exist, which decides below whether the file
        // is given a mode and whether it is removed or restored.
        const std::string kept = fs::exists(file) ? platform::readFile(file) : std::string();
        fs::create_directories(file.parent_path());
        // Overwriting in place keeps the mode of a file that was there before, so what fails is
        // the content and not the permissions. A new file gets its mode below.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "damaged";
        EXPECT_EQ(::chown(file.c_str(), file == damaged[2] ? alice.uid : 0, 0), 0);
        if (kept.empty()) {
            EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        }
        // The line contains the path, so a line logged in an earlier round for another file cannot
        // satisfy the wait in this one.
        const std::string line = "failed: " + plist::formatError(file.string());
        const std::string identifier = definition().prepared({}).metadata.profileIdentifier;
        EXPECT_EQ(open(stage(definition().prepared({}).data, alice), alice).out, "opened\n");
        EXPECT_TRUE(waitUntil([&] {
            return platform::readFile(root / "var/run/platform/platformd.log").find(line) != std::string::npos;
        })) << evidence("", alice);
        EXPECT_FALSE(fs::exists(storeFile(alice, identifier)));
        // The next round must meet just its own damaged file; one still damaged from this round
        // could fail first and be named instead.
        if (kept.empty()) fs::remove(file);
        else std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
    }
}

TEST_F(ProfileInstallation, ANewerProfileReplacesTheOneTheUserIsStillAskedAbout) {
    startServices();
    // It approves, but not before the release. This keeps the first question open while the second
    // profile arrives.
    agent(0, true);
    VPNDefinition first = definition();
    const PreparedVPNProfile older = first.prepared({});
    first.draft.name = "Lab";
    const PreparedVPNProfile newer = first.prepared({});
    EXPECT_EQ(open(stage(older.data, alice, "older.mobileconfig"), alice).status, 0);
    // Without this wait the newer profile could arrive before the user was asked about the older
    // one, and the test would miss the case it is for.
    ASSERT_TRUE(waitUntil([&] { return questions() == 1; }));
    // The user has not answered about the older one yet when platformd takes the newer one.
    EXPECT_EQ(open(stage(newer.data, alice, "newer.mobileconfig"), alice).out, "opened\n");
    // Both questions can now be answered with yes. Just the newer profile may be installed,
    // although the older one's agent approves too.
    release();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(storeFile(alice, newer.metadata.profileIdentifier)); }));
    // The newer profile needs its own question; approval of the older one does not carry over.
    EXPECT_EQ(questions(), 2u);
    EXPECT_FALSE(fs::exists(storeFile(alice, older.metadata.profileIdentifier))) << "its answer came too late";
}

// The agent runs as the user who sent the profile: nothing of platformd's may reach it, not
// another peer's connection, nor what platformctl start had open.
TEST_F(ProfileInstallation, TheAgentGetsOnlyItsStandardDescriptors) {
    startServices();
    // Keeps a second connection open in platformd while it starts the agent, so there is a
    // descriptor that could be passed on by mistake.
    RawPeer other;
    ASSERT_TRUE(other.connect());
    const fs::path listing = root / "tmp/agent-descriptors";
    fs::create_directories(root / "tmp");
    ::chmod((root / "tmp").c_str(), 01777);
    const fs::path program = install::agentProgram();
    // The script writes down its open descriptors and then declines with status 1, so the test
    // needs no install to finish.
    std::ofstream(program) << "#!/bin/sh\n" << listDescriptorsInto(listing.string()) << "\nexit 1\n";
    ::chmod(program.c_str(), 0755);

    EXPECT_EQ(open(stage(definition().prepared({}).data, alice), alice).out, "opened\n");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(listing) && fs::file_size(listing) > 0; }));
    // A file with some bytes may still be half written. Waiting for descriptor 2 makes sure that
    // the standard ones have been listed before the exact comparison.
    ASSERT_TRUE(waitUntil([&] { return listedDescriptors(platform::readFile(listing)).count(2); }));
    EXPECT_EQ(listedDescriptors(platform::readFile(listing)), kStandardDescriptors) << platform::readFile(listing);
}

// One rule referred to a thousand times is a few kilobytes that would become megabytes of
// configuration file, and the VPN lock held meanwhile.
TEST_F(ProfileInstallation, AProfileIsBoundedByWhatItBecomesAndEveryoneKeepsTheirVPNs) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    // The test starts from a profile that is accepted as it is, so the rules put in below are the
    // one difference.
    const auto parsed = install::acceptable(definition().prepared({}).data);
    ASSERT_TRUE(parsed);
    PlistValue profile(*parsed);
    PlistArray domains;
    for (int i = 0; i < 100; ++i) domains.emplace_back("host" + std::to_string(i) + ".corp.example");
    const PlistValue rule(PlistDict{
        {"Action", PlistValue("EvaluateConnection")},
        {"ActionParameters", PlistValue(PlistArray{PlistValue(PlistDict{{"DomainAction", PlistValue("ConnectIfNeeded")},
                                                                        {"Domains", PlistValue(domains)}})})}});
    // Points into `profile` itself. The cases further down change the rules through it, so the
    // payload must stay where it is for the rest of the test.
    PlistValue* rules = nullptr;
    // The VPN payload is recognized by having both an IPSec dictionary and a "VPNType"; other
    // payloads are passed over.
    for (PlistValue& payload : *(*profile.asDictionary())["PayloadContent"].asArray()) {
        PlistValue* ipsec = payload.asDictionary() ? &(*payload.asDictionary())["IPSec"] : nullptr;
        if (!ipsec || !ipsec->asDictionary() || !payload.find("VPNType")) continue;
        rules = &(*ipsec->asDictionary())["OnDemandRules"];
        *rules = PlistArray{rule};
    }
    ASSERT_TRUE(rules);
    // The array refers to the same rule 990 times instead of holding copies. Written out, that
    // would be 990 times 100, or 99,000 domain names of about 19 characters each, nearly 2 MB
    // before any markup.
    const std::string bytes = bplist::withSharedReferences(profile, {{rules, 990}});
    // Makes sure that the input really is small, so that the refusal is about what it expands to.
    ASSERT_LT(bytes.size(), 16u * 1024);
    const auto before = services();
    const std::string fileBefore = platform::readFile(platform::VPNConfigurationFile::path());

    EXPECT_EQ(open(stage(bytes, alice), alice).out, "refused\n");
    // Meanwhile nobody's VPN waits for it.
    const Ran started = session("start", kVpn, bob, platform::kVPNConnected);
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(services(), before);
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not two whole files.
    EXPECT_TRUE(platform::readFile(platform::VPNConfigurationFile::path()) == fileBefore) << "the file changed";

    // What the value budget lets through is bounded by its rules and lists.
    platform::VPNSimulation::Lock lock;
    // Both loops include the limit itself, so each list ends up one entry too long, the smallest
    // size that must be refused.
    PlistArray manyRules, longList;
    for (std::size_t i = 0; i <= install::kOnDemandRules; ++i)
        manyRules.emplace_back(PlistDict{{"Action", PlistValue("Connect")}});
    for (std::size_t i = 0; i <= install::kRuleListEntries; ++i) longList.emplace_back("net" + std::to_string(i));
    struct Case {
        const char* what;
        PlistArray rules;
    };
    const std::vector<Case> cases{
        {"too many rules", manyRules},
        {"a list too long",
         {PlistValue(PlistDict{{"Action", PlistValue("Disconnect")}, {"SSIDMatch", PlistValue(longList)}})}}};
    // The rules are swapped in place and the rest of the profile stays acceptable, so a refusal
    // can come just from the rules. These lists are small enough to pass by size, and install() is
    // called directly to reach its own limits.
    for (const auto& c : cases) {
        *rules = c.rules;
        EXPECT_NE(failure([&] { install::install(alice.uid, *profile.asDictionary()); }).find("Profile refused"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(services(), before) << c.what;
    }
    EXPECT_FALSE(fs::exists(storeFile(alice, *profile.find("PayloadIdentifier")->asString())));

    // A configuration file that its readers would refuse never replaces the one they read.
    platform::VPNServiceDefinition huge;
    huge.identifier = kUnlistedVpn;
    // The name alone is as long as the largest property list allowed, so the file around it must
    // exceed the limit. The size has to be checked before the old file is replaced, or all readers
    // would lose their VPNs.
    huge.name = std::string(plist::kMaxBytes, 'n');
    EXPECT_NE(failure([&] { platform::VPNConfigurationFile::replaceService(huge); }).find("too large"),
              std::string::npos);
    EXPECT_TRUE(platform::readFile(platform::VPNConfigurationFile::path()) == fileBefore) << "the file changed";
}

// A user's profiles are theirs alone, also from the users of their primary group, and what the
// user puts in their directory does not lead root's listing elsewhere.
TEST_F(ProfileInstallation, AUsersProfilesAreThatUsersAlone) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    // With different groups the other user would be kept out anyway, and the checks below would
    // say nothing about the group's permissions.
    ASSERT_EQ(alice.gid, bob.gid) << "the fixture's users share their primary group";
    const PreparedVPNProfile prepared = definition().prepared({});
    const fs::path file = storeFile(alice, prepared.metadata.profileIdentifier);
    EXPECT_EQ(open(stage(prepared.data, alice), alice).out, "opened\n");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(file); }));
    // The directory is closed as well as the file, so that others cannot even list which profiles
    // the user has.
    const std::vector<std::pair<fs::path, mode_t>> owned{{file.parent_path(), 0700}, {file, 0600}};
    for (const auto& [path, mode] : owned) {
        struct stat st {};
        // lstat looks at the entry itself, so a link put in place of the file would not pass with
        // its target's owner and mode.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, alice.uid) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    // Tries the read for real as the other user, in addition to the mode bits.
    EXPECT_NE(runProgram({"/bin/cat", file.string()}, bob).status, 0);
    EXPECT_EQ(listing(alice).size(), 1u);

    // Her profile replaced by a link to root's records, or by a FIFO: root's listing of her
    // profiles neither shows the records nor waits.
    const std::string profiles = (root / "usr/bin/profiles").string();
    // Both commands run as the user, who owns the directory and may therefore replace the file in
    // it. The second removes the link left by the first and puts a FIFO there; a plain open for
    // reading would block on it until a writer came.
    for (const std::vector<std::string>& plant :
         {std::vector<std::string>{"/bin/ln", "-sf", install::ownersFile().string(), file.string()},
          std::vector<std::string>{"/bin/sh", "-c", "rm -f '" + file.string() + "' && mkfifo -m 600 '" + file.string() + "'"}}) {
        ASSERT_EQ(runProgram(plant, alice).status, 0) << plant[0];
        const Ran listed = runProgram({profiles, "list", "-user", platform::userName(alice.uid), "-output", "stdout-xml"});
        // "Owner" is a key of the records that the link leads to, so finding it in the output
        // would mean that the link was followed.
        EXPECT_EQ(listed.out.find("Owner"), std::string::npos) << listed.out;
        // The entry is not passed over in silence: the error output names the file that was left
        // out.
        EXPECT_NE(listed.err.find(file.string()), std::string::npos) << listed.err;
    }
}

// A computer-level profile's VPN payload, installed by root, is not another user's to take.
TEST_F(ProfileInstallation, TheComputersProfilesAreRecordedAgainstUsers) {
    const PreparedVPNProfile prepared = definition().prepared({});
    const fs::path computers = root / "tmp/computer.mobileconfig";
    fs::create_directories(computers.parent_path());
    std::ofstream(computers, std::ios::binary) << prepared.data;
    // Installed for the computer, not for a user, and without the services running.
    ASSERT_EQ(ctl({"profiles", "install", computers.string()}).status, 0);
    const auto profile = install::acceptable(prepared.data);
    ASSERT_TRUE(profile);
    // A new profile identifier with the same VPN payload, so that just the payload can be the
    // reason for the refusal.
    PlistDict other = *profile;
    other["PayloadIdentifier"] = PlistValue("com.example.other");
    platform::VPNSimulation::Lock lock;
    EXPECT_NE(failure([&] { install::install(alice.uid, other); }).find("Profile refused"), std::string::npos);
    EXPECT_FALSE(fs::exists(storeFile(alice, "com.example.other")));
}

// platformd killed while it installs (held at the store's lock, after the Keychain items and the
// simulation's settings and before the profile): its next start undoes the install and the
// temporary files writers left, and the retry installs the profile once.
TEST_F(ProfileInstallation, AnInstallCutShortByAKillIsUndoneAndTheRetryReplacesIt) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    VPNDefinition withAddress = definition();
    withAddress.draft.server = "198.51.100.9"; // an address is also the simulation's server
    const PreparedVPNProfile prepared = withAddress.prepared({});
    const std::string identifier = prepared.metadata.profileIdentifier;
    const fs::path keychain = platform::KeychainFile::path(root, platform::userName(alice.uid));
    // Reads the file anew on each call, because the count changes while platformd works.
    auto items = [&] { return platform::KeychainFile::read(keychain, alice.uid).size(); };
    // The service of the pending install, once its simulation's settings are written.
    auto simulated = [&]() -> std::string {
        // Follows the profile's identifier through the ownership records to its service, and then
        // looks for that service in the simulation's settings. Any step that is not there yet
        // gives an empty string, so the wait below simply tries again.
        if (!fs::exists(platform::VPNSimulation::settingsFile())) return "";
        const PlistValue owners = plist::parse(platform::readFile(install::ownersFile()));
        const PlistValue* entry = owners.find(identifier);
        const PlistValue* service = entry ? entry->find("Service") : nullptr;
        if (!service || !service->asString()) return "";
        const PlistValue settings = plist::parse(platform::readFile(platform::VPNSimulation::settingsFile()));
        return settings.find(*service->asString()) ? *service->asString() : "";
    };
    const auto before = services();
    std::string service;
    {
        // While the test holds this lock, platformd stops at the store with the earlier steps done
        // and the profile not yet written. The inner block releases the lock before the services
        // start again.
        platform::RootLock store;
        std::string error;
        ASSERT_TRUE(store.acquire(root / "var/run/platform/dynamic-store.lock", error)) << error;
        EXPECT_EQ(open(stage(prepared.data, alice), alice).out, "opened\n");
        // Both signs are needed to know that platformd has got as far as the lock. The assignment
        // inside the condition also keeps the service's identifier, which is checked after the
        // restart.
        ASSERT_TRUE(waitUntil([&] { return items() == 2 && !(service = simulated()).empty(); }));
        const pid_t pid = static_cast<pid_t>(std::stol(platform::readFile(platform::services::pidFile())));
        // SIGKILL cannot be caught, so platformd has no chance to clean up after itself; whatever
        // is undone later is the work of its next start.
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The system drops a process's file lock when the process is gone, so being able to lock
        // the pid file shows that platformd has ended. A missing file counts as free, and closing
        // the descriptor gives up the test's own lock.
        ASSERT_TRUE(waitUntil([&] {
            const int fd = ::open(platform::services::pidFile().c_str(), O_RDONLY | O_CLOEXEC);
            const bool free = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) ::close(fd);
            return free;
        }));
    }
    // What writers killed midway leave: a copy of the Keychain, a profile, the records, the settings.
    const fs::path scope = root / "var/db/platform/profiles" / platform::userName(alice.uid);
    fs::create_directories(scope);
    // One leftover for each kind of file, each with its own pattern of name, since the cleanup has
    // to recognize them all by name.
    const std::vector<fs::path> temporaries{
        keychain.parent_path() / ("." + keychain.filename().string() + ".0123456789abcdef"),
        scope / (identifier + ".plist.new"), install::ownersFile().string() + ".tmp-12345",
        platform::VPNSimulation::settingsFile().parent_path() / ".vpn-simulation.plist.a1B2c3"};
    for (const auto& file : temporaries) std::ofstream(file) << "left";
    // An ordinary file beside the Keychain, to show that the cleanup goes by the names of
    // temporary files and does not empty the directory.
    const fs::path kept = keychain.parent_path() / "notes.txt";
    std::ofstream(kept) << "kept";

    ::unlink(platform::services::pidFile().c_str());
    startServices();
    // Checked without waiting, so the undo must be complete by the time startServices() returns.
    EXPECT_EQ(items(), 0u) << "the secrets of the install that never finished";
    for (const auto& file : temporaries) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(storeFile(alice, identifier)));
    // The settings file itself stays; just the entry for the unfinished service is gone.
    EXPECT_FALSE(plist::parse(platform::readFile(platform::VPNSimulation::settingsFile())).find(service))
        << "the simulation's settings of the service that never came";

    // The same bytes under another file name, so the retry carries the identifiers of the install
    // that was undone.
    EXPECT_EQ(open(stage(prepared.data, alice, "again.mobileconfig"), alice).out, "opened\n");
    ASSERT_TRUE(waitUntil([&] { return !newService(before).empty(); })) << evidence("", alice);
    // Two items and one more service: nothing from the first attempt is counted twice.
    EXPECT_EQ(items(), 2u);
    EXPECT_EQ(services().size(), before.size() + 1);
    // The listing is keyed by user name, so this shows that the profile is listed for the user
    // again.
    EXPECT_TRUE(listing(alice).count(platform::userName(alice.uid)));
}

// A profile file of the user's own scope without its record, as an install cut short between the
// two used to leave it, does not block that profile.
TEST_F(ProfileInstallation, AProfileFileWithoutItsRecordIsReplacedByTheUsersInstall) {
    startServices();
    ASSERT_EQ(ctl({"profiles", "agent", "approve"}).status, 0);
    const PreparedVPNProfile prepared = definition().prepared({});
    const auto parsed = install::acceptable(prepared.data);
    ASSERT_TRUE(parsed);
    // Writes the profile straight into the store, past install(), so that no ownership record is
    // made for it.
    platform::ProfileStore::write(platform::ProfileStore::ownerNamed(platform::userName(alice.uid)),
                                  prepared.metadata.profileIdentifier, platform::ProfileStore::listingForm(*parsed, false));
    // Taken after the file was written, so the service found below can come just from the install
    // that follows.
    const auto before = services();
    EXPECT_EQ(open(stage(prepared.data, alice), alice).out, "opened\n");
    ASSERT_TRUE(waitUntil([&] { return !newService(before).empty(); })) << evidence("", alice);
    // An identity is found when the service and the listed profile belong together, so the install
    // must have replaced the file as well as added the service.
    EXPECT_TRUE(readBack(newService(before), alice).identity) << evidence(newService(before), alice);
}

TEST_F(ProfileInstallation, OnlyTheSettingsPanesAreRecordedByWhoAsked) {
    startServices();
    // The last entry starts with an accepted address but has a line break in it. Since the log has
    // one line for each request, starting with the user's number, accepting it would add a second
    // line that seems to come from user 0.
    const std::vector<std::pair<std::string, bool>> cases{
        {"x-apple.systempreferences:com.apple.Profiles-Settings.extension", true},
        {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", true},
        {"x-apple.systempreferences:com.apple.Network-Settings.extension", false},
        {"https://example.com/", false},
        {"x-apple.systempreferences:com.apple.Profiles-Settings.extension\n0 forged", false}};
    std::string expected;
    for (const auto& [url, accepted] : cases) {
        EXPECT_EQ(open(url, alice).status, accepted ? 0 : 1) << url;
        if (accepted) expected += std::to_string(alice.uid) + " " + url + "\n";
    }
    // The whole log is compared, so the refused addresses must leave no line and the accepted ones
    // must appear in the order they were opened.
    EXPECT_EQ(platform::readFile(root / "var/log/platform/workspace.log"), expected);
}

} // namespace
} // namespace tarnvik::testing
