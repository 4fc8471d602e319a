// End to end on a fresh platform root: an ordinary user's process connects a simulated VPN through
// the connection controller, the real session library and the system services, and disconnects it.

#include "support/Processes.h"
#include "support/UserCopies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;
using testing::Account;
using testing::Ran;

const std::string kBin = TARNVIK_BIN_DIR;
const std::string kVpn = "E2E0A001-0000-4000-8000-00000000A001";

class ControllerEndToEnd : public ::testing::Test {
protected:
    fs::path root;
    Account user;
    testing::UserCopies copies;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        user = testing::account("tv-vpnctl-user", 1763, false);
        char pattern[] = "/tmp/tvctl-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
        // mkdtemp makes the directory with mode 0700 for its owner, here root. The client runs as
        // an ordinary user and could not get into it without 0755.
        fs::permissions(root, fs::perms(0755));
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        // These steps run in order and each is asserted: a failure ends SetUp and the test body is
        // not run, while TearDown still stops and deletes the root.
        ASSERT_EQ(ctl({"init", root.string()}).status, 0);
        ASSERT_EQ(ctl({"vpn", "add", kVpn, "Office", "--server", "198.51.100.7"}).status, 0);
        ASSERT_EQ(ctl({"vpn", "simulate", kVpn, "--address", "10.8.0.5", "--delay", "0.2"}).status, 0);
        ASSERT_EQ(ctl({"start", root.string()}).status, 0);
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too; root is still empty then, and stop
        // would get an empty path.
        if (root.empty()) return;
        ctl({"stop", root.string()});
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        fs::remove_all(root);
    }

    Ran runProgram(const std::vector<std::string>& argv, std::optional<Account> as = std::nullopt) {
        return testing::run(argv, "/tmp/tvctl-" + std::to_string(::getpid()), as);
    }
    Ran ctl(std::vector<std::string> args) {
        args.insert(args.begin(), kBin + "/platformctl");
        return runProgram(args);
    }
    Ran controller(const std::string& command) {
        // The client is run with the account, while ctl passes none.
        return runProgram({copies.copy(kBin + "/vpn-controller-client"), kVpn, command, "20"}, user);
    }
    bool connectedInStore() {
        Ran ipsec = ctl({"store", "get", "State:/Network/Service/" + kVpn + "/IPSec"});
        // The command must succeed and its output must contain Status. A failed read and an entry
        // without Status both give false.
        return ipsec.status == 0 && ipsec.out.find("Status") != std::string::npos;
    }
};

TEST_F(ControllerEndToEnd, AnOrdinaryUserConnectsAndDisconnectsASimulatedVPN) {
    Ran connected = controller("connect");
    EXPECT_EQ(connected.status, 0) << connected.out << connected.err;
    // The whole output is compared, so an extra line or another message fails here even when the
    // exit status is 0.
    EXPECT_EQ(connected.out, "phase connected\nmessage none\n");
    // Asks the store as well, so the result does not rest on the client's own report.
    EXPECT_TRUE(connectedInStore());

    Ran disconnected = controller("disconnect");
    EXPECT_EQ(disconnected.status, 0) << disconnected.out << disconnected.err;
    EXPECT_EQ(disconnected.out, "phase disconnected\nmessage none\n");
    EXPECT_FALSE(connectedInStore());
}

} // namespace
} // namespace tarnvik
