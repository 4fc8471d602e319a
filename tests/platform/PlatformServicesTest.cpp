// platformd against a fresh platform root: ordinary users start and stop listed VPNs through it,
// it refuses and drops what it should, holds its limits, and puts back what a crash left.

#include "ServicesFixture.h"
#include "CountingDelegate.h"
#include "platform/FileContents.h"
#include "platform/Location.h"
#include "platform/WLAN.h"
#include "support/BinaryPlist.h"

#include <atomic>
#include <thread>

#include <sys/file.h>
#include <sys/resource.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using PlatformServices = ServicesRoot;

TEST_F(PlatformServices, AnyUserStartsAndStopsAListedVPN) {
    startServices();
    Ran started = session("start", kVpn, alice, platform::kVPNConnected);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // The keys of a connected IPsec service, as `platformctl vpn connect` leaves them.
    auto ipv4 = key(kVpn, "IPv4");
    ASSERT_TRUE(ipv4);
    EXPECT_EQ(*ipv4->find("InterfaceName"), PlistValue("utun4"));
    EXPECT_EQ(*ipv4->find("ServerAddress"), PlistValue("198.51.100.7"));
    EXPECT_EQ(*ipv4->find("Addresses"), PlistValue(PlistArray{PlistValue("10.255.0.2")}));
    EXPECT_EQ(*key(kVpn, "IPSec"), PlistValue(PlistDict{{"Status", PlistValue(6)}}));
    EXPECT_TRUE(key(kVpn, "DNS"));
    EXPECT_EQ(platform::SystemInterfaceIndex().index("utun4"), 28u);
    auto state = platform::VPNSimulation::readState(kVpn);
    ASSERT_TRUE(state && state->connectTime);
    EXPECT_GT(*state->connectTime, 0);
    EXPECT_LE(*state->connectTime, platform::VPNSimulation::uptime());
    EXPECT_EQ(*platform::VPNSimulation::extendedStatus(kVpn),
              PlistValue(PlistDict{{"Status", PlistValue(std::int64_t{3})},
                                   {"IPSec", PlistValue(PlistDict{{"Status", PlistValue(std::int64_t{3})},
                                                                  {"ConnectTime", PlistValue(*state->connectTime)}})}}));

    // A second service gets the next tunnel; another user stops the first.
    ASSERT_EQ(session("start", kOtherVpn, bob, platform::kVPNConnected).status, 0);
    EXPECT_EQ(*key(kOtherVpn, "IPv4")->find("InterfaceName"), PlistValue("utun5"));
    Ran stopped = session("stop", kVpn, bob, platform::kVPNDisconnected);
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_FALSE(hasKeys(kVpn));
    EXPECT_EQ(platform::SystemInterfaceIndex().index("utun4"), 0u);
    EXPECT_TRUE(hasKeys(kOtherVpn));
    const PlistValue one(std::int64_t{1});
    EXPECT_EQ(*platform::VPNSimulation::extendedStatus(kVpn),
              PlistValue(PlistDict{{"Status", one}, {"IPSec", PlistValue(PlistDict{{"Status", one}})}}));
    EXPECT_FALSE(platform::VPNSimulation::extendedStatus(kUnlistedVpn));
}

TEST_F(PlatformServices, RefusesWhatItDoesNotKnowAndDropsMalformedRequests) {
    startServices();
    struct Refused {
        const char* what;
        PlistDict request;
    };
    const Refused refused[] = {
        {"unlisted service", RawPeer::request("vpn.start", kUnlistedVpn)},
        {"unlisted stop", RawPeer::request("vpn.stop", kUnlistedVpn)},
        {"unknown op", RawPeer::request("vpn.restart", kVpn)},
        {"op of another kind", RawPeer::request("profile.install", kVpn)},
        {"no op", PlistDict{{"service", PlistValue(kVpn)}}},
        {"op not text", PlistDict{{"op", PlistValue(1)}, {"service", PlistValue(kVpn)}}},
        {"no service", PlistDict{{"op", PlistValue("vpn.start")}}},
        {"service a path", RawPeer::request("vpn.start", "../../../../etc/passwd")},
        {"service not text", PlistDict{{"op", PlistValue("vpn.start")}, {"service", PlistValue(PlistData{1, 2})}}},
    };
    RawPeer peer;
    ASSERT_TRUE(peer.connect());
    for (const auto& r : refused) EXPECT_EQ(peer.ask(r.request), std::optional<bool>(false)) << r.what;
    EXPECT_FALSE(fs::exists(platform::VPNSimulation::stateFile(kUnlistedVpn)));
    EXPECT_EQ(status(kVpn), platform::kVPNDisconnected);

    // What does not fit the interface or the frame costs the sender its connection, nothing more.
    struct Dropped {
        const char* what;
        std::string bytes;
    };
    const std::string oversized(platform::xpc::kMaxMessageSize + 1, 'x');
    const Dropped dropped[] = {
        {"not a property list", RawPeer::frame("this is no property list")},
        {"argument not a dictionary", RawPeer::call(1, PlistValue("vpn.start"))},
        {"unknown selector", RawPeer::call(1, PlistValue(RawPeer::request("vpn.start", kVpn)), "start:")},
        {"length beyond the cap", RawPeer::frame(oversized).substr(0, 4096)},
        {"oversized whole frame", RawPeer::frame(plist::toBinary(PlistDict{{"op", PlistValue("vpn.start")},
                                                                            {"service", PlistValue(oversized)}}))},
    };
    for (const auto& d : dropped) {
        RawPeer hostile;
        ASSERT_TRUE(hostile.connect()) << d.what;
        hostile.send(d.bytes);
        EXPECT_TRUE(hostile.dropped()) << d.what;
    }
    EXPECT_EQ(peer.ask(RawPeer::request("vpn.start", kVpn)), std::optional<bool>(true));
    EXPECT_TRUE(eventually([&] { return status(kVpn) == platform::kVPNConnected; }, 10));
}

// Alice pipelines calls without reading a reply and leaves partial frames standing; Bob's start is
// not held up by either. A server that waited for her would serve Bob only once it had dropped her
// connections (unread replies, incomplete messages), so they must all still stand when Bob is done.
TEST_F(PlatformServices, OneUsersFloodDoesNotHoldUpAnother) {
    startServices();
    std::string flood;
    for (int i = 1; i <= 2000; ++i) flood += RawPeer::call(i, PlistValue(RawPeer::request("vpn.start", kVpn)));
    const std::string partial = RawPeer::frame(std::string(1000, 'p')).substr(0, 40);
    const sockaddr_un service = RawPeer::address();
    int ready[2], check[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(check), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(alice.gid, alice.gid, alice.gid) != 0 ||
            ::setresuid(alice.uid, alice.uid, alice.uid) != 0)
            ::_exit(126);
        auto admitted = [](int fd) {
            char hello[256];
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 5000) > 0 && ::read(fd, hello, sizeof hello) > 4;
        };
        pollfd held[9];
        const int pipelining = RawPeer::connectSocket(service);
        if (pipelining < 0 || !admitted(pipelining)) ::_exit(1);
        held[0] = {pipelining, POLLRDHUP, 0};
        for (std::size_t done = 0; done < flood.size();) {
            const ssize_t n = ::write(pipelining, flood.data() + done, flood.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        for (int i = 0; i < 8; ++i) {
            const int stalled = RawPeer::connectSocket(service);
            if (stalled < 0 || !admitted(stalled) ||
                ::write(stalled, partial.data(), partial.size()) != static_cast<ssize_t>(partial.size()))
                ::_exit(1);
            held[i + 1] = {stalled, POLLRDHUP, 0};
        }
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        char go = 0;
        if (::read(check[0], &go, 1) != 1) ::_exit(1);
        // Exit status 0 only while the server has closed none of her connections.
        ::_exit(::poll(held, 9, 0) == 0 ? 0 : 2);
    }
    ::close(ready[1]);
    ::close(check[0]);
    char signal = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool flooding = ::poll(&p, 1, 20000) > 0 && ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    Ran bobs = flooding ? session("start", kOtherVpn, bob, platform::kVPNConnected, 10) : Ran{};
    int aliceStatus = -1;
    if (flooding && ::write(check[1], "c", 1) == 1) {
        ::waitpid(child, &aliceStatus, 0);
    } else {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(check[1]);
    ASSERT_TRUE(flooding);
    ASSERT_EQ(bobs.status, 0) << bobs.out << bobs.err;
    EXPECT_TRUE(WIFEXITED(aliceStatus) && WEXITSTATUS(aliceStatus) == 0)
        << "Bob was served only after Alice's connections were dropped: " << bobs.out;
}

TEST_F(PlatformServices, AtItsStartPutsBackWhatACrashLeftHalfway) {
    // Connecting, disconnecting and connected, as a killed platformd would leave them.
    const std::pair<std::string, int> left[] = {{kVpn, 2}, {kOtherVpn, 5}, {kThirdVpn, 3}};
    int tunnel = 4;
    for (const auto& [service, state] : left) {
        const std::string interface = "utun" + std::to_string(tunnel++);
        platform::SystemInterfaceIndex::addSimulated(interface, 20 + static_cast<std::uint32_t>(tunnel));
        store->setValue("State:/Network/Service/" + service + "/IPv4", PlistDict{{"InterfaceName", PlistValue(interface)}});
        store->setValue("State:/Network/Service/" + service + "/IPSec", PlistDict{{"Status", PlistValue(6)}});
        writeState(service, state);
    }
    startServices();
    EXPECT_EQ(status(kVpn), platform::kVPNDisconnected);
    EXPECT_EQ(status(kOtherVpn), platform::kVPNDisconnected);
    EXPECT_EQ(status(kThirdVpn), platform::kVPNConnected);
    EXPECT_FALSE(hasKeys(kVpn));
    EXPECT_FALSE(hasKeys(kOtherVpn));
    EXPECT_TRUE(hasKeys(kThirdVpn));
    EXPECT_EQ(platform::SystemInterfaceIndex().index("utun4"), 0u);
    EXPECT_EQ(platform::SystemInterfaceIndex().index("utun5"), 0u);
    EXPECT_NE(platform::SystemInterfaceIndex().index("utun6"), 0u);

    // Only root stops it; its own stop leaves a connected VPN as it is.
    EXPECT_EQ(ctl({"stop", root.string()}, alice).status, 1);
    EXPECT_TRUE(fs::exists(platform::services::pidFile()));
    ASSERT_EQ(ctl({"stop", root.string()}).status, 0);
    EXPECT_FALSE(fs::exists(platform::services::pidFile()));
    EXPECT_EQ(status(kThirdVpn), platform::kVPNConnected);
    EXPECT_TRUE(hasKeys(kThirdVpn));
}

// A store that cannot be written (its lock is no file): a stop reports the failure and leaves the
// keys and "disconnecting", with platformd and without, and platformd's start finishes the stop
// once the store can be written again.
TEST_F(PlatformServices, AStopThatCannotTakeTheKeysDownFailsAndTheNextStartFinishesIt) {
    startServices();
    ASSERT_EQ(session("start", kVpn, alice, platform::kVPNConnected).status, 0);
    const fs::path lock = root / "var/run/platform/dynamic-store.lock";
    fs::remove(lock);
    ASSERT_TRUE(fs::create_directory(lock));
    auto left = [&](const char* how) {
        EXPECT_TRUE(hasKeys()) << how;
        EXPECT_EQ(status(), platform::kVPNDisconnecting) << how;
    };

    EXPECT_EQ(ctl({"vpn", "disconnect", kVpn}, alice).status, 1);
    left("through platformd");
    ASSERT_EQ(ctl({"stop", root.string()}).status, 0);
    EXPECT_EQ(ctl({"vpn", "disconnect", kVpn}).status, 1);
    left("without platformd");
    startServices();
    left("at platformd's start");

    ASSERT_EQ(ctl({"stop", root.string()}).status, 0);
    fs::remove(lock);
    startServices();
    EXPECT_EQ(status(), platform::kVPNDisconnected);
    EXPECT_FALSE(hasKeys());
}

TEST_F(PlatformServices, FailuresAndAStopWhileConnecting) {
    startServices();
    // A connection that would come after half a second.
    ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--delay", "0.5"}).status, 0);
    // The start returns once its session saw status 2.
    auto connecting = [&] { return session("start", kVpn, alice, platform::kVPNConnecting, 5).status; };

    ASSERT_EQ(ctl({"vpn", "fail", kVpn, "refuse"}).status, 0);
    ASSERT_EQ(connecting(), 0);
    EXPECT_TRUE(eventually([&] { return status() == platform::kVPNDisconnected; }, 5));
    EXPECT_FALSE(hasKeys());

    ASSERT_EQ(ctl({"vpn", "fail", kVpn, "hang"}).status, 0);
    ASSERT_EQ(connecting(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(status(), platform::kVPNConnecting);
    // A start of a service already connecting is ignored: the pending start stays the same one.
    const auto attempt = platform::VPNSimulation::readState(kVpn)->attempt;
    ASSERT_TRUE(attempt);
    ASSERT_EQ(session("start", kVpn, bob).status, 0);
    EXPECT_EQ(platform::VPNSimulation::readState(kVpn)->attempt, attempt);
    EXPECT_EQ(session("stop", kVpn, bob, platform::kVPNDisconnected).status, 0);

    // Without a failure, a stop during connecting wins over the delayed connection.
    ASSERT_EQ(ctl({"vpn", "fail", kVpn, "none"}).status, 0);
    ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--delay", "1"}).status, 0);
    ASSERT_EQ(connecting(), 0);
    EXPECT_EQ(session("stop", kVpn, bob, platform::kVPNDisconnected).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(status(), platform::kVPNDisconnected);
    EXPECT_FALSE(hasKeys());

    // And the same simulation connects in the end, with the settings given.
    ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--address", "10.9.0.2", "--dns", "10.9.0.53", "--domain", "corp.example",
                   "--delay", "0.2"})
                  .status,
              0);
    ASSERT_EQ(session("start", kVpn, alice, platform::kVPNConnected).status, 0);
    EXPECT_EQ(*key(kVpn, "IPv4")->find("Addresses"), PlistValue(PlistArray{PlistValue("10.9.0.2")}));
    EXPECT_EQ(*key(kVpn, "DNS"), PlistValue(PlistDict{{"ServerAddresses", PlistValue(PlistArray{PlistValue("10.9.0.53")})},
                                                      {"SearchDomains", PlistValue(PlistArray{PlistValue("corp.example")})}}));
}

TEST_F(PlatformServices, PlatformctlRunsTheSameSimulationWithoutPlatformd) {
    // A start during connecting is ignored, and a stop during connecting wins, as with platformd.
    ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--delay", "1"}).status, 0);
    const std::string out = (root / "connect.out").string();
    const pid_t connecting = start({kBin + "/platformctl", "vpn", "connect", kVpn}, out, out + ".err");
    ASSERT_TRUE(eventually([&] { return status() == platform::kVPNConnecting; }, 5));
    EXPECT_EQ(ctl({"vpn", "connect", kVpn}).status, 0);
    EXPECT_EQ(ctl({"vpn", "disconnect", kVpn}).status, 0);
    EXPECT_EQ(waitFor(connecting), 0);
    EXPECT_EQ(status(), platform::kVPNDisconnected);
    EXPECT_FALSE(hasKeys());
    // Only root writes the simulation: an ordinary user's platformctl cannot take the lock.
    EXPECT_NE(ctl({"vpn", "connect", kVpn}, alice).status, 0);
    EXPECT_EQ(ctl({"vpn", "connect", kUnlistedVpn}).status, 1);
    struct stat st {};
    ASSERT_EQ(::stat(platform::VPNSimulation::lockFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // platformctl's connection and a session's leave the same keys.
    ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--delay", "0", "--dns", "10.9.0.53"}).status, 0);
    ASSERT_EQ(ctl({"vpn", "connect", kVpn}).status, 0);
    EXPECT_EQ(status(), platform::kVPNConnected);
    auto keys = [&] {
        return std::vector<std::optional<PlistValue>>{key(kVpn, "IPv4"), key(kVpn, "DNS"), key(kVpn, "IPSec")};
    };
    const auto byPlatformctl = keys();
    ASSERT_TRUE(byPlatformctl[0] && byPlatformctl[1] && byPlatformctl[2]);
    ASSERT_EQ(ctl({"vpn", "disconnect", kVpn}).status, 0);
    EXPECT_FALSE(hasKeys());
    startServices();
    ASSERT_EQ(session("start", kVpn, alice, platform::kVPNConnected).status, 0);
    EXPECT_EQ(keys(), byPlatformctl);
}

TEST_F(PlatformServices, TakesTenTransitionsPerUserInTenSeconds) {
    startServices();
    RawPeer peer;
    ASSERT_TRUE(peer.connect());
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(peer.ask(RawPeer::request(i % 2 ? "vpn.stop" : "vpn.start", kVpn)), std::optional<bool>(true)) << i;
    EXPECT_EQ(peer.ask(RawPeer::request("vpn.start", kVpn)), std::optional<bool>(false));
    EXPECT_EQ(status(), platform::kVPNDisconnected);
    // Another user has transitions of their own.
    EXPECT_EQ(session("start", kVpn, alice, platform::kVPNConnected).status, 0);
}

// A few kilobytes that stand for nearly a million values once shared references expand cost their
// sender the connection before they cost platformd the time to build them.
TEST_F(PlatformServices, AMessageBecomesNoMoreThanItsSizeAllows) {
    startServices();
    PlistDict request = RawPeer::request("vpn.start", kVpn);
    PlistArray values;
    for (int i = 0; i < 1000; ++i) values.emplace_back(std::to_string(i % 10));
    request["pad"] = PlistArray{PlistValue(values)};
    PlistValue message(PlistDict{
        {"type", PlistValue("call")},
        {"id", PlistValue(std::int64_t{1})},
        {"selector", PlistValue(platform::services::kSelector)},
        {"arguments", PlistValue(PlistArray{PlistValue(PlistDict{{"value", PlistValue(request)}})})}});
    const PlistValue* pad = message.find("arguments")->asArray()->front().find("value")->find("pad");
    // 900,000 values: within the limit of any property list, far beyond what 9 KB may become.
    const std::string body = bplist::withSharedReferences(message, {{pad, 900}});
    ASSERT_LT(body.size(), 16u * 1024);

    RawPeer hostile;
    ASSERT_TRUE(hostile.connect());
    hostile.send(RawPeer::frame(body));
    EXPECT_TRUE(hostile.dropped());
    EXPECT_EQ(status(kVpn), platform::kVPNDisconnected);
    // The same request at its own size is served.
    RawPeer peer;
    ASSERT_TRUE(peer.connect());
    EXPECT_EQ(peer.ask(RawPeer::request("vpn.start", kVpn)), std::optional<bool>(true));
}

// One user's idle connections cannot fill platformd's descriptors: the connection past the
// user's limit is closed at once, and another user is admitted all the while.
TEST_F(PlatformServices, AUserHoldsAtMostThirtyTwoConnections) {
    startServices();
    const sockaddr_un service = RawPeer::address();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(alice.gid, alice.gid, alice.gid) != 0 ||
            ::setresuid(alice.uid, alice.uid, alice.uid) != 0)
            ::_exit(126);
        // 1 admitted, 0 closed unadmitted, -1 no answer.
        auto answer = [](int fd) {
            char hello[256];
            pollfd p{fd, POLLIN, 0};
            if (fd < 0 || ::poll(&p, 1, 5000) <= 0) return -1;
            return ::read(fd, hello, sizeof hello) > 4 ? 1 : 0;
        };
        char result[3] = {'n', 'n', 'n'};
        int held[32];
        bool all = true;
        for (int& fd : held) all = answer(fd = RawPeer::connectSocket(service)) == 1 && all;
        if (all) result[0] = 'y';
        const int extra = RawPeer::connectSocket(service);
        if (answer(extra) == 0) result[1] = 'y';
        ::close(extra);
        ::close(held[0]);
        // The place is free again once platformd has seen the close.
        for (int attempt = 0; attempt < 250 && result[2] != 'y'; ++attempt) {
            const int again = RawPeer::connectSocket(service);
            if (answer(again) == 1) {
                result[2] = 'y';
            } else {
                ::close(again);
                ::poll(nullptr, 0, 20);
            }
        }
        [[maybe_unused]] auto n = ::write(report[1], result, sizeof result);
        for (;;) ::pause();
    }
    ::close(report[1]);
    char result[3] = {};
    pollfd p{report[0], POLLIN, 0};
    const bool reported = ::poll(&p, 1, 60000) > 0 && ::read(report[0], result, sizeof result) == 3;
    ::close(report[0]);
    const Ran bobs = session("start", kVpn, bob, platform::kVPNConnected);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(reported);
    EXPECT_EQ(result[0], 'y') << "32 connections admitted";
    EXPECT_EQ(result[1], 'y') << "the 33rd closed unadmitted";
    EXPECT_EQ(result[2], 'y') << "a place freed is taken again";
    EXPECT_EQ(bobs.status, 0) << bobs.out << bobs.err;
}

// Out of descriptors, the waiting peers stay queued: platformd neither spins on them nor forgets
// them, and admits them once descriptors are free again.
TEST_F(PlatformServices, OutOfDescriptorsTheAcceptorWaitsAndThenAdmitsAgain) {
    startServices();
    const auto pidText = platform::readFile(platform::services::pidFile());
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++open;
    const rlimit few{open + 4, open + 4};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);

    // Admitted peers hold platformd's last descriptors, until one is left waiting for its "accept".
    std::vector<int> admitted;
    int waiting = -1;
    char hello[256];
    for (int i = 0; i < 16 && waiting < 0; ++i) {
        const int fd = RawPeer::connectSocket(RawPeer::address());
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) > 0 && ::read(fd, hello, sizeof hello) > 4) admitted.push_back(fd);
        else waiting = fd;
    }
    ASSERT_GE(waiting, 0) << "platformd never ran out of descriptors";

    auto cpuTicks = [&] {
        std::string stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::stoll(field);
        return ticks;
    };
    // A measurement, not a wait: the CPU platformd uses over a second of waiting peers.
    const auto since = std::chrono::steady_clock::now();
    const long long before = cpuTicks();
    eventually([&] { return std::chrono::steady_clock::now() - since >= std::chrono::seconds(1); }, 5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const double used = static_cast<double>(cpuTicks() - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(used, seconds / 4) << "platformd spins while out of descriptors";

    for (int fd : admitted) ::close(fd);
    pollfd p{waiting, POLLIN, 0};
    EXPECT_TRUE(::poll(&p, 1, 10000) > 0 && ::read(waiting, hello, sizeof hello) > 4) << "the waiting peer admitted";
    ::close(waiting);
}

// Requests that change nothing cannot grow root's logs without bound.
TEST_F(PlatformServices, AUsersRequestsAddBoundedLinesToTheLogs) {
    startServices();
    const int calls = 100;
    std::string burst;
    for (int i = 1; i <= calls; ++i) {
        const PlistDict request =
            i % 2 ? RawPeer::request("vpn.start", kUnlistedVpn)
                  : PlistDict{{"op", PlistValue("workspace.record")},
                              {"url", PlistValue("x-apple.systempreferences:com.apple.Profiles-Settings.extension")}};
        burst += RawPeer::call(i, PlistValue(request));
    }
    const sockaddr_un service = RawPeer::address();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(alice.gid, alice.gid, alice.gid) != 0 ||
            ::setresuid(alice.uid, alice.uid, alice.uid) != 0)
            ::_exit(126);
        const int fd = RawPeer::connectSocket(service);
        if (fd < 0) ::_exit(1);
        // The "accept" and one reply per call, each a frame.
        int frames = 0, wanted = calls + 1;
        std::size_t written = 0;
        char buffer[65536];
        std::size_t have = 0;
        while (frames < wanted) {
            // Nothing is sent before the "accept": bytes that came first would be refused.
            const bool sending = frames > 0 && written < burst.size();
            pollfd p[2] = {{fd, POLLIN, 0}, {fd, sending ? short(POLLOUT) : short(0), 0}};
            if (::poll(p, 2, 20000) <= 0) ::_exit(2);
            if (p[1].revents & POLLOUT) {
                const ssize_t n = ::write(fd, burst.data() + written, burst.size() - written);
                if (n <= 0) ::_exit(3);
                written += static_cast<std::size_t>(n);
            }
            if (!(p[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
            if (n <= 0) ::_exit(4);
            have += static_cast<std::size_t>(n);
            for (;;) {
                if (have < 4) break;
                const auto* b = reinterpret_cast<const unsigned char*>(buffer);
                const std::size_t length = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
                if (have < 4 + length) break;
                ++frames;
                for (std::size_t i = 4 + length; i < have; ++i) buffer[i - 4 - length] = buffer[i];
                have -= 4 + length;
            }
        }
        ::_exit(0);
    }
    EXPECT_EQ(waitFor(child), 0);
    auto lines = [&](const fs::path& file, const std::string& mark) {
        std::ifstream in(file);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(mark) != std::string::npos;
        return n;
    };
    const std::string uid = std::to_string(alice.uid);
    const std::size_t recorded = lines(root / "var/log/platform/workspace.log", uid + " ");
    EXPECT_GT(recorded, 0u);
    EXPECT_LE(recorded, 20u);
    const std::size_t logged = lines(root / "var/run/platform/platformd.log", "by uid " + uid);
    EXPECT_GT(logged, 0u);
    EXPECT_LE(logged, 20u);
}

} // namespace

TEST_F(PlatformServices, ALocationRequestAnswersOnlyTheCallersOwnUndeterminedStatus) {
    namespace location = platform::location;
    ASSERT_EQ(ctl({"location", "0", "--on-request", "4"}).status, 0);
    startServices();
    auto manager = location::makeManager(location::systemServicesRequester());
    tarnvik::testing::CountingDelegate counted;
    manager->setDelegate(counted.delegate());
    auto waitFor = [&](int n) { return counted.waitFor(n); };
    ASSERT_EQ(waitFor(1), 1);
    manager->requestWhenInUseAuthorization(); // sent without waiting; the change arrives later
    EXPECT_EQ(waitFor(2), 2);
    EXPECT_EQ(manager->authorizationStatus(), location::authorizedWhenInUse);
    EXPECT_EQ(location::read(alice.uid).status, location::notDetermined) << "another user keeps the default";

    RawPeer peer;
    ASSERT_TRUE(peer.connect());
    EXPECT_EQ(peer.ask({{"op", PlistValue("location.request")}}), false) << "already determined";
    manager->setDelegate({});
}

// The saved networks are root's alone: a user gets them from platformd, their names only while that
// user's location status is authorized, and nothing at all while platformd is down.
TEST_F(PlatformServices, SavedNetworksReachAUserWithTheirNamesOnlyWhileAuthorized) {
    ASSERT_EQ(ctl({"wlan", "add", "en0", "--no-configuration"}).status, 0);
    ASSERT_EQ(ctl({"wlan", "add", "en1", "Home", "--hex", "ff"}).status, 0);
    auto list = [&](const Account& as) { return runProgram({kBin + "/wlan-list"}, as); };
    const Ran down = list(alice);
    EXPECT_EQ(down.status, 1) << down.err;
    EXPECT_EQ(down.out, "no list\n");
    EXPECT_NE(runProgram({"/bin/cat", platform::wlan::file().string()}, alice).status, 0) << "the file is root's";

    startServices();
    const std::string withheld = "en0 no configuration\nen1 - -\n";
    const std::string named = "en0 no configuration\nen1 486f6d65 ff\n";
    const std::pair<int, std::string> cases[] = {{platform::location::notDetermined, withheld},
                                                 {platform::location::restricted, withheld},
                                                 {platform::location::denied, withheld},
                                                 {platform::location::authorizedAlways, named},
                                                 {platform::location::authorizedWhenInUse, named}};
    ASSERT_EQ(ctl({"location", "2", "--user", std::to_string(bob.uid)}).status, 0);
    for (const auto& [status, expected] : cases) {
        ASSERT_EQ(ctl({"location", std::to_string(status), "--user", std::to_string(alice.uid)}).status, 0);
        const Ran listed = list(alice);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, expected) << "status " << status;
        EXPECT_EQ(list(bob).out, withheld) << "another user's status is not hers";
    }
}
