// An ordinary local user, and a careless client of the installing user, against the real daemon:
// neither may hold the store's locks or the control service. Every wait is bounded.

#include "DaemonFixture.h"

#include <cstring>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

class HostileUser : public DaemonRoot {
protected:
    pid_t pid = 0;

    void SetUp() override {
        DaemonRoot::SetUp();
        if (IsSkipped()) return;
        install();
        connectVpn();
        pid = startDaemon();
        ASSERT_TRUE(eventually([&] { return split(); })) << daemonLog();
        ASSERT_TRUE(eventually([&] { return serving(); }));
    }

    // The installed client's status call, given up after ten seconds.
    std::string boundedStatus() {
        return run({"/usr/bin/timeout", "10", client.string(), daemon.string(), "status"}, admin).out;
    }

    // Runs `body` as the ordinary user in a child process and returns its exit status.
    template <class F>
    int asPlainUser(F body) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(plain.gid, plain.gid, plain.gid) != 0 ||
                ::setresuid(plain.uid, plain.uid, plain.uid) != 0)
                ::_exit(100);
            ::_exit(body());
        }
        return waitFor(child);
    }

    // The daemon's resident memory in KiB.
    long residentKiB() {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

TEST_F(HostileUser, CannotHoldTheStoreOrInterfaceLocks) {
    const fs::path platformDir = root / "var/run/platform";
    const std::vector<fs::path> locks{platformDir / "dynamic-store.lock", platformDir / "interfaces.plist.lock"};
    // Locks left by an earlier version, open to everybody, are mended by the next write.
    for (const auto& lock : locks) {
        ASSERT_TRUE(fs::exists(lock)) << lock;
        ::chmod(lock.c_str(), 0666);
    }
    run({kBin + "/platformctl", "vpn", "disconnect", kVpn});
    reconnectVpn();
    ASSERT_TRUE(eventually([&] { return split(); })) << daemonLog();

    for (const auto& lock : locks) {
        const int status = asPlainUser([&] {
            const int fd = ::open(lock.c_str(), O_RDONLY);
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << "an ordinary user holds " << lock;
    }
    // The daemon still writes: its stop puts back what the VPN wrote.
    ::kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 0) << daemonLog();
    EXPECT_TRUE(pristine());
}

TEST_F(HostileUser, AStoreLockHeldAtTheStopFailsItWithTheJournalKept) {
    // A descriptor opened before the lock was root's alone still holds it: the stop's restore
    // gives up after its wait, and the journal stays for a later restore.
    const fs::path lock = root / "var/run/platform/dynamic-store.lock";
    const int held = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ::kill(pid, SIGTERM);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30)) << "the stop still waits";
    ::close(held);
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(daemonLog().find("Stop failed; rollback journal retained: "), std::string::npos) << daemonLog();
    EXPECT_TRUE(journalled());
    EXPECT_TRUE(split());

    auto restored = run({daemon.string(), "restore", "--config", config.string(), "--journal", journal.string()});
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_TRUE(pristine());
    EXPECT_FALSE(journalled());
}

TEST_F(HostileUser, AnotherUsersHugeClientOrConnectLoopDoesNotStallTheService) {
    // The installed client copied by another user and stretched to 64 GiB: the same program, far
    // too large to hash.
    const fs::path own = root / "private/hostile";
    fs::create_directories(own);
    ::chown(own.c_str(), plain.uid, plain.gid);
    ::chmod(own.c_str(), 0755);
    const fs::path huge = own / "Tarnvik";
    fs::copy_file(client, huge);
    fs::resize_file(huge, 64ull << 30);
    ::chown(huge.c_str(), plain.uid, plain.gid);
    ::chmod(huge.c_str(), 0755);
    std::vector<pid_t> hostile;
    for (int i = 0; i < 4; ++i) {
        const std::string out = (root / ("hostile-" + std::to_string(i))).string();
        hostile.push_back(start({huge.string(), daemon.string(), "status"}, out, out + ".err", plain));
        started.push_back(hostile.back());
    }
    // And a plain connect loop beside them.
    const std::string socket = (root / "var/run/platform/xpc/net.morvell.util.tarnvik.splitd").string();
    pid_t loop = ::fork();
    if (loop == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(plain.gid, plain.gid, plain.gid) != 0 ||
            ::setresuid(plain.uid, plain.uid, plain.uid) != 0)
            ::_exit(100);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            ::close(fd);
        }
        ::_exit(0);
    }
    started.push_back(loop);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(boundedStatus().rfind("status:", 0), 0u) << "call " << i;
    // The other user's clients were turned away, not kept waiting.
    for (pid_t h : hostile) {
        EXPECT_TRUE(eventually([&] { return ::waitpid(h, nullptr, WNOHANG) == h; }, 10)) << "a hostile client still waits";
        started.erase(std::remove(started.begin(), started.end(), h), started.end());
    }
    EXPECT_EQ(reap(loop), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back in its quarantine (256 MiB by default) with its shadow.
constexpr long kQuarantineKiB = (256 + 32) * 1024;
#else
constexpr long kQuarantineKiB = 0;
#endif

TEST_F(HostileUser, AClientThatNeverReadsItsRepliesLeavesTheServiceUsable) {
    const long before = residentKiB();
    const std::string out = (root / "flood").string();
    const pid_t flood = start({client.string(), daemon.string(), "flood", "200000", "20"}, out, out + ".err", admin);
    started.push_back(flood);
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(out);
            std::string line;
            return std::getline(in, line) && line.rfind("flooded ", 0) == 0;
        },
        15));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(boundedStatus().rfind("status:", 0), 0u) << "call " << i;
    // What the careless client sent waits in its socket, not in the daemon.
    EXPECT_LT(residentKiB() - before, 64 * 1024 + kQuarantineKiB) << "KiB resident before: " << before;
}

} // namespace
