// platformd against a fresh platform root: ordinary users start and stop listed VPNs through it,
// it refuses and drops what it should, holds its limits, and puts back what a crash left.

#include "ServicesFixture.h"
#include "CountingDelegate.h"
#include "platform/Location.h"

#include <atomic>
#include <thread>

#include <sys/file.h>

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
