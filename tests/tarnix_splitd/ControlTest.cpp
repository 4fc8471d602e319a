// The control service of a running daemon, used over its socket by the installed client as the
// installing user.

#include "DaemonFixture.h"

#include "routing/ConnectionSession.h"
#include "routing/SplitEngine.h"

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// The name of the fixture's VPN in temporary requests and in the status output.
const std::string kBinding = "service:" + kVpn;

// Starts the installed daemon for each test and talks to it through the test client, so a request
// passes the peer check, the decoding and the real operations. Expected strings are the client's
// output, including its line feed.
class Control : public DaemonRoot {
protected:
    pid_t pid = 0;
    // The store's content before the daemon first touched it, for comparison after a shutdown.
    std::map<std::string, PlistValue> seed;

    void SetUp() override {
        DaemonRoot::SetUp();
        if (IsSkipped()) return;
        install();
        connectVpn();
        ASSERT_EQ(run({daemon.string(), "install-right"}).status, 0);
        // Must come after the VPN is connected and before the daemon starts, otherwise it would
        // lack the VPN's own state or already hold the split routing.
        seed = snapshot();
        pid = startDaemon();
        // The daemon splits before its control service listens: wait for both.
        ASSERT_TRUE(eventually([&] { return split() && serving(); })) << daemonLog();
    }

    // Writes an action, with one optional field stored under the given key, to a request file.
    // Every call writes the same file, so a path returned earlier then leads to the newer request:
    // use a request before building the next.
    fs::path requestFor(const std::string& action, std::optional<PlistValue> field = std::nullopt,
                        const std::string& key = "") {
        PlistDict r{{"action", PlistValue(action)}};
        if (field) r[key] = *field;
        return request(r);
    }

    // Returns the client's output, "ok" or "error: " with the reply text. The authorize flag
    // decides whether the client is told to supply a grant.
    std::string configure(const Preferences& p, bool authorize) {
        std::vector<std::string> args{"execute", requestFor("configure", p.toPlist(), "configuration").string()};
        if (authorize) args.push_back("--authorize");
        auto r = control(args);
        return r.out;
    }

    // Captures the session anew on each call, so the request names the connection that is live at
    // that moment. Without one it returns a text that no expectation matches.
    std::string temporary(bool enabled) {
        auto engine = SplitEngine::readOnly(settings().connections[0].configuration);
        auto session = ConnectionSession::capture(*engine);
        if (!session) return "no live session";
        PlistDict t{{"binding", PlistValue(kBinding)}, {"session", session->toPlist()}, {"enabled", PlistValue(enabled)}};
        return control({"execute", requestFor("temporary", PlistValue(t), "temporary").string()}).out;
    }

    std::string status() { return control({"status"}).out; }

    // Raw bytes, so that even a rewrite with equal settings in another encoding is noticed.
    std::string configBytes() {
        std::ifstream in(config, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Counts the extra routes of the VPN; a missing value, a missing key and a value that is no
    // array all count as 0.
    std::size_t routes() {
        auto v = ipv4();
        const auto* r = v ? v->find("AdditionalRoutes") : nullptr;
        return r && r->asArray() ? r->asArray()->size() : 0;
    }
};

TEST_F(Control, ConfigureNeedsAGrantThenReplacesSettingsAndRestartsRouting) {
    Preferences one = settings();
    // One subnet in place of the fixture's two, so the number of routes tells the new settings
    // from the old.
    one.connections[0].configuration.protectedSubnets = {{"10.30.0.0", "255.255.0.0"}};
    one.connections[0].configuration.dns->serverAddresses = {"10.30.0.53"};
    const std::string before = configBytes();
    EXPECT_EQ(configure(one, false), "error: Invalid authorization token\n");
    // The refused request left the file untouched to the byte.
    EXPECT_EQ(configBytes(), before);

    EXPECT_EQ(configure(one, true), "ok\n");
    EXPECT_EQ(Preferences::load(config.string(), true).toPlist(), one.toPlist());
    // install() writes the settings in binary form, so an XML start shows that the daemon wrote
    // this file.
    EXPECT_EQ(configBytes().rfind("<?xml", 0), 0u);
    // Polled, since the routes may change only after the reply.
    EXPECT_TRUE(eventually([&] { return routes() == 1; }));
}

TEST_F(Control, AFailedStartOfTheNewMonitorPutsBackTheOldSettingsAndRouting) {
    // An override set beforehand makes it visible whether the return to the old settings keeps it:
    // the status below must still report 0.
    ASSERT_EQ(temporary(false), "ok\n");
    // The second VPN's journal cannot be read, so the new engines cannot start.
    writeFile(runtimeDir / ("service-" + kOtherVpn + ".plist"), "not a journal", 0600);
    // The first VPN stays as it was; only the added second one runs into the unreadable journal.
    Preferences two = settings();
    two.connections.push_back(settings(true, kOtherVpn).connections[0]);
    const std::string before = configBytes();
    EXPECT_EQ(configure(two, true), "error: Some VPN journals could not be restored; recovery files retained\n");
    EXPECT_EQ(configBytes(), before);
    EXPECT_EQ(status(), "status: " + kBinding + "=0\n");
    // waitpid() with WNOHANG returns 0 while the child is still running, so the daemon survived
    // the failed change.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    // Shows that the restored engines really work: they acknowledge a new request and bring back
    // both routes.
    ASSERT_EQ(temporary(true), "ok\n");
    EXPECT_TRUE(split());
}

TEST_F(Control, TemporaryOverrideSwitchesOneConnectionOffAndOn) {
    EXPECT_EQ(status(), "status:\n");
    EXPECT_EQ(temporary(false), "ok\n");
    EXPECT_FALSE(split());
    // split() is false for a missing value as well, so the exact state is checked: the VPN is
    // primary again and has no extra routes.
    EXPECT_EQ(ipv4()->find("OverridePrimary")->numeric(), 1.0);
    EXPECT_EQ(ipv4()->find("AdditionalRoutes"), nullptr);
    EXPECT_EQ(status(), "status: " + kBinding + "=0\n");

    EXPECT_EQ(temporary(true), "ok\n");
    EXPECT_TRUE(split());
    // Switching on replaces the override with one of value 1; it does not remove it.
    EXPECT_EQ(status(), "status: " + kBinding + "=1\n");

    // After a reconnection the override no longer belongs to the live connection.
    ASSERT_EQ(run({kBin + "/platformctl", "vpn", "disconnect", kVpn}).status, 0);
    ASSERT_EQ(run({kBin + "/platformctl", "vpn", "connect", kVpn, "--address", "10.8.0.9", "--server", "198.51.100.7",
                   "--dns", "10.8.0.1"})
                  .status,
              0);
    EXPECT_TRUE(eventually([&] { return split(); }));
    EXPECT_EQ(status(), "status:\n");
}

TEST_F(Control, ProfileRegistrationAddsTheInstalledProfilesVPNOnce) {
    // The revision is the UUID of the whole profile, the payload that of the VPN entry within it.
    // A registration has to name both as installed.
    const std::string revision = "0F0F0F0F-0000-4000-8000-000000000001";
    const std::string payload = "0E0E0E0E-0000-4000-8000-000000000002";
    PlistDict vpnPayload{{"PayloadType", PlistValue("com.apple.vpn.managed")},
                         {"PayloadUUID", PlistValue(payload)},
                         {"PayloadIdentifier", PlistValue("com.example.vpn.payload")},
                         {"PayloadVersion", PlistValue(1)},
                         {"VPNType", PlistValue("IPSec")}};
    PlistDict profile{{"PayloadType", PlistValue("Configuration")},
                      {"PayloadIdentifier", PlistValue("com.example.vpn")},
                      {"PayloadUUID", PlistValue(revision)},
                      {"PayloadVersion", PlistValue(1)},
                      {"PayloadDisplayName", PlistValue("Example VPN")},
                      {"PayloadContent", PlistValue(PlistArray{PlistValue(vpnPayload)})}};
    const fs::path file = root / "private/tmp/example.mobileconfig";
    writeFile(file, plist::toXML(profile), 0644);
    auto installed = run({kBin + "/platformctl", "profiles", "install", file.string(), "--user", "tv-splitd-admin"});
    ASSERT_EQ(installed.status, 0) << installed.err;

    Configuration c;
    c.profileIdentifier = "com.example.vpn";
    c.vpnPayloadUUID = payload;
    c.protectedSubnets = {{"10.40.0.0", "255.255.0.0"}};
    PlistDict routing{{"profileIdentifier", PlistValue("com.example.vpn")},
                      {"payloadUUID", PlistValue(payload)},
                      {"revision", PlistValue(revision)},
                      {"setting", VPNSetting{c, true}.toPlist()}};
    // This file is sent twice; the later requestFor() call overwrites it, so that call has to stay
    // last.
    const fs::path registration = requestFor("profile", PlistValue(routing), "profile");
    EXPECT_EQ(control({"execute", registration.string()}).out, "ok\n");
    const auto registered = Preferences::load(config.string(), true);
    // Fatal, because the next line reads the second element.
    ASSERT_EQ(registered.connections.size(), 2u);
    // A VPN from a profile is bound by profile identifier and payload UUID, not by a service
    // identifier.
    EXPECT_EQ(registered.connections[1].configuration.binding(), "profile:com.example.vpn:" + payload);

    // The same registration again changes nothing: the settings file is not even rewritten.
    struct stat before {}, after {};
    ::stat(config.c_str(), &before);
    EXPECT_EQ(control({"execute", registration.string()}).out, "ok\n");
    ::stat(config.c_str(), &after);
    // A settings file replaced by a new one would have another inode.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Another revision than the installed one is refused.
    routing["revision"] = PlistValue("0F0F0F0F-0000-4000-8000-000000000009");
    EXPECT_EQ(control({"execute", requestFor("profile", PlistValue(routing), "profile").string()}).out,
              "error: The installed VPN does not match the new profile.\n");
}

TEST_F(Control, ShutdownStopsTheHelperWithTheRoutingRestored) {
    EXPECT_EQ(control({"execute", requestFor("shutdown").string()}).out, "ok\n");
    // Waiting for the exit comes first, so that the snapshot cannot catch the restoration halfway.
    EXPECT_EQ(reap(pid), 0);
    // Equality covers every key: nothing changed, missing or left over.
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());
}

TEST_F(Control, PeersOtherThanTheInstalledClientOfTheInstallingUserAreRefused) {
    // A shutdown would have a visible effect if any of these peers were admitted.
    const fs::path shutdown = requestFor("shutdown");
    fs::path rebuilt = client.parent_path() / "Tarnvik-rebuilt";
    fs::copy_file(client, rebuilt);
    // One more byte at the end leaves the program runnable but no longer the file whose hash the
    // installation recorded.
    std::ofstream(rebuilt, std::ios::app) << '\0';
    ::chmod(rebuilt.c_str(), 0755);
    // Each call breaks one condition: first the right program run by another user, then the right
    // user with an altered program. The status query is refused just like a request.
    EXPECT_EQ(control({"execute", shutdown.string()}, plain).out, "invalidated\n");
    EXPECT_EQ(control({"execute", shutdown.string()}, admin, rebuilt).out, "invalidated\n");
    EXPECT_EQ(control({"status"}, plain).out, "invalidated\n");
    // Nothing reached the service: it still runs and routes.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_TRUE(split());
}

TEST_F(Control, MalformedRequestsGetTheirSentence) {
    // The action is a valid one, so the refusal is due to the padding field of 131073 characters.
    PlistDict big{{"action", PlistValue("shutdown")}, {"padding", PlistValue(std::string(131073, 'x'))}};
    EXPECT_EQ(control({"execute", request(big).string()}).out, "error: Invalid control request\n");
    // A shutdown request with a configuration attached is refused; the extra field is not ignored.
    EXPECT_EQ(control({"execute", requestFor("shutdown", settings().toPlist(), "configuration").string()}).out,
              "error: Invalid shutdown request\n");
    // Action names are case-sensitive: "configure" exists, "Configure" does not.
    EXPECT_EQ(control({"execute", requestFor("Configure").string()}).out, "error: Unknown control operation\n");
    // Two of the requests named the shutdown action, yet the daemon still runs.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
}

} // namespace
