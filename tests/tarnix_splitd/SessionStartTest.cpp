// A VPN started through the session library by an ordinary user: the running daemon sees it come
// up exactly as one that platformctl connects, and splits it.

#include "DaemonFixture.h"

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

using SessionStart = DaemonRoot;

TEST_F(SessionStart, TheDaemonSplitsAVPNAnOrdinaryUserStarted) {
    install();
    ASSERT_EQ(run({kBin + "/platformctl", "vpn", "add", kVpn, "Office", "--server", "198.51.100.7"}).status, 0);
    ASSERT_EQ(run({kBin + "/platformctl", "vpn", "simulate", kVpn, "--address", "10.8.0.5", "--dns", "10.8.0.1",
                   "--domain", "corp.example", "--delay", "0.2"})
                  .status,
              0);
    ASSERT_EQ(run({kBin + "/platformctl", "start", root.string()}).status, 0);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return serving(); })) << daemonLog();

    const std::string library = (root / "usr/lib/system/libsystem_networkextension.dylib").string();
    Ran started = run({kBin + "/ne-session-client", library, kVpn, "start", "3", "10"}, plain);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_TRUE(eventually([&] { return split(); })) << daemonLog();

    Ran stopped = run({kBin + "/ne-session-client", library, kVpn, "stop", "1", "10"}, plain);
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_FALSE(ipv4());
    EXPECT_FALSE(dns());
}

} // namespace
