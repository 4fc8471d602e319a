// The daemon running against a fresh platform root: splitting, journalling, restoring on every way
// it can end.

#include "DaemonFixture.h"

#include "routing/ConnectionSession.h"
#include "routing/SessionOverrideStore.h"
#include "routing/SplitEngine.h"

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using DaemonRun = DaemonRoot;

TEST_F(DaemonRun, TimedRunSplitsJournalsAndPutsEverythingBack) {
    install();
    connectVpn();
    const auto seed = snapshot();
    pid_t pid = startDaemon({"--seconds", "5"});
    ASSERT_TRUE(eventually([&] { return split() && journalled(); })) << daemonLog();
    // Only the internal domain goes to the tunnel's DNS.
    auto d = dns();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->find("SupplementalMatchDomains"));
    EXPECT_EQ(*d->find("SupplementalMatchDomains"), PlistValue(PlistArray{PlistValue("corp.example")}));
    EXPECT_EQ(reap(pid), 0) << daemonLog();
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());
    // The watchdog went with it.
    EXPECT_EQ(run({"/usr/bin/pgrep", "-f", "tarnix_splitd watchdog --config " + config.string()}).status, 1);
}

TEST_F(DaemonRun, SigtermRestoresAtAnyTime) {
    install();
    connectVpn();
    const auto seed = snapshot();
    pid_t pid = startDaemon({"--seconds", "30"});
    ASSERT_TRUE(eventually([&] { return serving() && split(); })) << daemonLog();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 0) << daemonLog();
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());

    // Also for a VPN that connects while the daemon runs.
    ASSERT_EQ(run({kBin + "/platformctl", "vpn", "disconnect", kVpn}).status, 0);
    pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return serving(); })) << daemonLog();
    reconnectVpn();
    ASSERT_TRUE(eventually([&] { return split(); })) << daemonLog();
    ::kill(pid, SIGINT);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_TRUE(pristine());
    EXPECT_FALSE(journalled());
}

TEST_F(DaemonRun, AfterSigkillTheNextStartRestores) {
    install();
    connectVpn();
    const auto seed = snapshot();
    pid_t pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return split() && journalled(); })) << daemonLog();
    ::kill(pid, SIGKILL);
    reap(pid);
    EXPECT_TRUE(split());
    EXPECT_TRUE(journalled());

    auto r = run({daemon.string(), "restore", "--config", config.string(), "--journal", journal.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());

    // A new run after a kill restores first, then splits again; its stop puts the seed back.
    pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return split(); })) << daemonLog();
    ::kill(pid, SIGKILL);
    reap(pid);
    pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return serving() && split(); })) << daemonLog();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(snapshot(), seed);
}

TEST_F(DaemonRun, SigusrOneOnlyReevaluatesOverrides) {
    install();
    connectVpn();
    pid_t pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return serving() && split(); })) << daemonLog();
    const auto splitState = snapshot();
    for (int i = 0; i < 3; ++i) ::kill(pid, SIGUSR1);
    // Still serving, and with no override stored nothing changed.
    EXPECT_EQ(control({"status"}).out, "status:\n");
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(snapshot(), splitState);

    // An override stored behind the daemon's back takes effect at the next SIGUSR1.
    auto engine = SplitEngine::readOnly(settings().connections[0].configuration);
    auto session = ConnectionSession::capture(*engine);
    ASSERT_TRUE(session);
    SessionOverrideStore overrides(runtimeDir, true);
    const std::string binding = "service:" + kVpn;
    overrides.update([&](SessionOverrides& set) {
        set.records[binding] = SessionOverride{"5E551011-0000-4000-8000-000000000001", *session, false, false, std::nullopt};
    });
    ::kill(pid, SIGUSR1);
    // Off for this connection: the tunnel is the primary service again (split DNS stays).
    EXPECT_TRUE(eventually([&] {
        auto v = ipv4();
        return v && !v->find("AdditionalRoutes") && overrides.read().records.at(binding).acknowledged;
    }))
        << daemonLog();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 0);
}

} // namespace
