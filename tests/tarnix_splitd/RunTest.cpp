// The daemon running against a fresh platform root: splitting, journalling, restoring on every way
// it can end.

#include "DaemonFixture.h"

#include "routing/ConnectionSession.h"
#include "routing/SessionOverrideStore.h"
#include "routing/SplitEngine.h"

#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using DaemonRun = DaemonRoot;
using DaemonWatchdog = DaemonRoot;

struct Process {
    char state = '?';
    pid_t parent = 0;
    pid_t session = 0;
    std::vector<std::string> arguments;
};

std::optional<Process> process(pid_t pid) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The command name in parentheses may hold blanks and parentheses of its own.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Process p;
    pid_t group = 0;
    std::istringstream fields(stat.substr(close + 1));
    if (!(fields >> p.state >> p.parent >> group >> p.session)) return std::nullopt;
    std::ifstream cmdline(dir / "cmdline");
    for (std::string argument; std::getline(cmdline, argument, '\0');) p.arguments.push_back(argument);
    return p;
}

// The watchdog child the daemon `daemon` started.
std::optional<pid_t> watchdogOf(pid_t daemon) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        auto p = process(pid);
        if (p && p->parent == daemon && p->arguments.size() > 1 && p->arguments[1] == "watchdog") return pid;
    }
    return std::nullopt;
}

// Orphaned descendants, the watchdog among them, become this process's children while it lives.
struct OrphanReaper {
    OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
};

TEST_F(DaemonRun, TimedRunSplitsJournalsAndPutsEverythingBack) {
    install();
    connectVpn();
    const auto seed = snapshot();
    OrphanReaper reaper;
    pid_t pid = startDaemon({"--seconds", "5"});
    ASSERT_TRUE(eventually([&] { return split() && journalled(); })) << daemonLog();
    const auto watchdog = watchdogOf(pid);
    ASSERT_TRUE(watchdog);
    started.push_back(*watchdog);
    // Only the internal domain goes to the tunnel's DNS.
    auto d = dns();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->find("SupplementalMatchDomains"));
    EXPECT_EQ(*d->find("SupplementalMatchDomains"), PlistValue(PlistArray{PlistValue("corp.example")}));
    EXPECT_EQ(reap(pid), 0) << daemonLog();
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());
    // The watchdog went with it, terminated rather than left to restore 40 seconds later.
    EXPECT_EQ(reap(*watchdog), 128 + SIGTERM);
}

// Slow by nature (45 seconds): ctest starts it first, beside the rest of the suite.
TEST_F(DaemonWatchdog, RestoresAfterTheKilledDaemonCouldNot) {
    install();
    connectVpn();
    const auto seed = snapshot();
    OrphanReaper reaper;
    const auto begun = std::chrono::steady_clock::now();
    pid_t pid = startDaemon({"--seconds", "30"});
    ASSERT_TRUE(eventually([&] { return split() && journalled(); })) << daemonLog();
    const auto watchdog = watchdogOf(pid);
    ASSERT_TRUE(watchdog);
    started.push_back(*watchdog);
    // Detached: a session of its own, so that nothing aimed at the daemon's session reaches it.
    EXPECT_TRUE(eventually([&] {
        auto p = process(*watchdog);
        return p && p->session == *watchdog;
    }));

    ::kill(pid, SIGKILL);
    EXPECT_EQ(reap(pid), 128 + SIGKILL);
    // It outlives its parent, and the split stays until it acts.
    auto orphan = process(*watchdog);
    ASSERT_TRUE(orphan);
    EXPECT_NE(orphan->state, 'Z');
    EXPECT_EQ(orphan->parent, ::getpid());
    EXPECT_TRUE(split());

    ASSERT_TRUE(eventually([&] { return !journalled(); }, 90)) << "no restore by the watchdog";
    const auto restored = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(reap(*watchdog), 0);
    EXPECT_EQ(snapshot(), seed);
    // Not before its 45 seconds: a 30-second run must be over by then.
    EXPECT_GE(restored, std::chrono::seconds(45));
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

// A SIGTERM while the daemon is still starting, before its signal sources exist, waits for them and
// restores. The daemon is held in its start by the store's lock, which this test takes: its journal is
// written, its first store write waits.
TEST_F(DaemonRun, ASigtermDuringTheStartRestores) {
    install();
    connectVpn();
    const auto seed = snapshot();
    const fs::path lockFile = root / "var/run/platform/dynamic-store.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    pid_t pid = startDaemon();
    const bool held = eventually([&] { return journalled(); });
    ::kill(pid, SIGTERM);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    ASSERT_TRUE(held) << daemonLog();
    EXPECT_EQ(reap(pid), 0) << daemonLog();
    EXPECT_EQ(snapshot(), seed);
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

// Temporary files a crash of a writer left behind go at the start, and only those: a link is removed
// itself, never what it points to.
TEST_F(DaemonRun, TheStartRemovesOnlyItsOwnStaleTemporaryFiles) {
    install();
    const fs::path outside = root / "outside.plist";
    writeFile(outside, "kept", 0600);
    const std::vector<fs::path> stale{
        runtimeDir / ("service-" + kVpn + ".plist.tmp.4242.0"),
        runtimeDir / ".sessions.plist.4242.3.123456",
        installDir / ".config.plist.Ab12Cd",
    };
    for (const auto& path : stale) writeFile(path, "partial", 0600);
    const fs::path link = runtimeDir / ("service-" + kOtherVpn + ".plist.tmp.4242.1");
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const std::vector<fs::path> kept{runtimeDir / "notes.tmp", runtimeDir / ("service-" + kVpn + ".plist.tmp.x.1"),
                                     installDir / ".config.plist.short", installDir / ".control.plist.Ab12Cd"};
    for (const auto& path : kept) writeFile(path, "mine", 0600);
    fs::create_directory(runtimeDir / "dir.tmp.1.2");

    pid_t pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return serving(); })) << daemonLog();
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::is_symlink(link));
    std::ifstream target(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept");
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(runtimeDir / "dir.tmp.1.2"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 0) << daemonLog();
}

} // namespace
