/*
 * Gives each test a temporary platform root with three VPN services, and the means to act on it as
 * root or as an ordinary user. SetUp creates the root, points the environment at it and opens a
 * store session; TearDown stops the services before deleting the files. platformd runs only after
 * a test calls startServices, and a RawPeer can connect only then. RawPeer sends length-prefixed
 * property lists and gathers incoming bytes in a buffer from which next() cuts whole frames.
 */
#pragma once
// A fresh platform root with listed VPN services, platformd started on demand, ordinary users, and
// a raw peer of the system services that speaks their frames by hand.

#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/PlistCodec.h"
#include "platform/VPNSimulation.h"
#include "support/Processes.h"
#include "support/UserCopies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace tarnvik::testing {

namespace fs = std::filesystem;

inline const std::string kBin = TARNVIK_BIN_DIR;
inline const std::string kVpn = "5E55A001-0000-4000-8000-00000000A001";
inline const std::string kOtherVpn = "5E55A001-0000-4000-8000-00000000B002";
inline const std::string kThirdVpn = "5E55A001-0000-4000-8000-00000000C003";
// Has the form of the three above, but SetUp does not add it, so it stands for a service the
// platform does not list.
inline const std::string kUnlistedVpn = "5E55A001-0000-4000-8000-00000000D004";

// One connection to platformd, its frames written and read by the test.
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time, by then
    // perhaps as somebody else's file.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Puts a four-byte length, high byte first, before the body: 300 bytes give 00 00 01 2C. The
    // length does not count itself.
    static std::string frame(const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
        return out + body;
    }
    // The argument travels as a dictionary under "value", inside a one-element array; answer()
    // unwraps a reply of the same shape.
    static std::string call(std::int64_t id, const PlistValue& argument,
                            const std::string& selector = platform::services::kSelector) {
        PlistDict message{{"type", PlistValue("call")},
                          {"id", PlistValue(id)},
                          {"selector", PlistValue(selector)},
                          {"arguments", PlistValue(PlistArray{PlistValue(PlistDict{{"value", argument}})})}};
        return frame(plist::toBinary(message));
    }
    static PlistDict request(const std::string& op, const std::string& service) {
        return {{"op", PlistValue(op)}, {"service", PlistValue(service)}};
    }

    // Connects and waits for the service's "accept"; bytes sent before it would be refused.
    bool connect() {
        fd_ = connectSocket(address());
        if (fd_ < 0) return false;
        auto hello = next(5);
        return hello && hello->count("type") && hello->at("type") == PlistValue("accept");
    }

    // Resolved through the platform root, so it must be called after SetUp. The path with its
    // closing NUL has to fit sun_path, which is why the root's own path must stay short.
    static sockaddr_un address() {
        const fs::path socket = platform::path("/var/run/platform/xpc") / platform::services::kServiceName;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
        return addr;
    }

    // A bare socket to the service; only system calls, so a forked child may use it.
    static int connectSocket(const sockaddr_un& addr) {
        // Takes a finished address because address() allocates memory, which a child forked from a
        // threaded process must not do.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    bool send(const std::string& bytes) {
        // MSG_NOSIGNAL turns writing to a closed connection into a false result instead of a
        // signal that ends the test program. A partial send counts as failure too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next frame, waiting at most `seconds`; nullopt at the end of the connection or time-out.
    std::optional<PlistDict> next(double seconds) {
        // One deadline for the whole call, so a peer that trickles bytes cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // The buffer is tried before the socket, since one read may have brought several
            // frames and poll would not report those again.
            if (input_.size() >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
                const std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
                if (input_.size() >= 4 + length) {
                    // A body that is no property list makes parse throw out of this function,
                    // before the frame is erased.
                    auto value = plist::parse(std::string_view(input_).substr(4, length));
                    input_.erase(0, 4 + length);
                    // A frame holding something other than a dictionary is used up and gives
                    // nullopt, just like a time-out.
                    if (auto* dict = value.asDictionary()) return *dict;
                    return std::nullopt;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative time-out as waiting
            // for ever.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The "ok" of the reply to the next call, or nullopt when none came.
    std::optional<bool> answer(double seconds = 10) {
        // Takes the next frame as the reply without comparing ids, so calls have to be answered
        // one at a time. Any departure from the expected shape gives nullopt, which keeps "no
        // usable answer" apart from a refusal, false.
        auto reply = next(seconds);
        if (!reply || !reply->count("values")) return std::nullopt;
        const auto* values = reply->at("values").asArray();
        if (!values || values->size() != 1) return std::nullopt;
        const PlistValue* ok = (*values)[0].find("value") ? (*values)[0].find("value")->find("ok") : nullptr;
        if (!ok || !ok->asBoolean()) return std::nullopt;
        return *ok->asBoolean();
    }

    std::optional<bool> ask(const PlistDict& request) {
        if (!send(call(++calls_, PlistValue(request)))) return std::nullopt;
        return answer();
    }

    // Whether platformd dropped the connection within `seconds`.
    bool dropped(double seconds = 5) {
        // Pending data has to be read away before the end of the connection shows, so frames
        // arriving meanwhile are lost to next(). A read error counts as dropped as well.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[4096];
                if (::read(fd_, buffer, sizeof buffer) <= 0) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    // Bytes received but not yet returned by next(); may end in the middle of a frame.
    std::string input_;
    std::int64_t calls_ = 0;
};

class ServicesRoot : public ::testing::Test {
protected:
    fs::path root;
    Account alice, bob;
    std::shared_ptr<platform::DynamicStoreSession> store;
    // The build tree's programs the users run.
    UserCopies copies;

    void SetUp() override {
        // A skip or an early failure here still runs TearDown, which uses the empty root to tell
        // that there is nothing to undo.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        alice = account("tv-pd-alice", 1721, false);
        bob = account("tv-pd-bob", 1722, false);
        char pattern[] = "/tmp/tvpd-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
        ASSERT_EQ(ctl({"init", root.string()}).status, 0);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        platform::resetRootForTesting();
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        for (const auto& service : {kVpn, kOtherVpn, kThirdVpn})
            ASSERT_EQ(ctl({"vpn", "add", service, "Office", "--server", "198.51.100.7"}).status, 0);
        store = platform::systemDynamicStore()->open("tests", {});
        ASSERT_TRUE(store);
    }

    void TearDown() override {
        if (root.empty()) return;
        // The result is ignored because a test need not have started the services.
        ctl({"stop", root.string()});
        store.reset();
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        fs::remove_all(root);
    }

    Ran runProgram(std::vector<std::string> argv, std::optional<Account> as = std::nullopt) {
        // Only runs as another user get a copy; root runs the build tree's program itself. The
        // added slash keeps a sibling directory whose name merely begins like kBin from matching.
        if (as && argv[0].starts_with(kBin + "/")) argv[0] = copies.copy(argv[0]);
        return run(argv, "/tmp/tvpd-" + std::to_string(::getpid()), as);
    }

    Ran ctl(std::vector<std::string> args, std::optional<Account> as = std::nullopt) {
        args.insert(args.begin(), kBin + "/platformctl");
        return runProgram(args, as);
    }

    // A failed assertion leaves only this function; the calling test carries on unless it checks
    // for a fatal failure.
    void startServices() { ASSERT_EQ(ctl({"start", root.string()}).status, 0); }

    fs::path library() const { return root / "usr/lib/system/libsystem_networkextension.dylib"; }

    // A session of another process: start or stop, waiting for `status` when given.
    Ran session(const std::string& command, const std::string& service, Account as,
                std::optional<int> status = std::nullopt, double seconds = 10) {
        std::vector<std::string> argv{kBin + "/ne-session-client", library().string(), service, command};
        // Status and time limit are passed together or not at all, so seconds has no effect
        // without a status.
        if (status) {
            argv.push_back(std::to_string(*status));
            argv.push_back(std::to_string(seconds));
        }
        return runProgram(argv, as);
    }

    std::int32_t status(const std::string& service = kVpn) { return platform::VPNSimulation::status(service); }

    std::optional<PlistValue> key(const std::string& service, const std::string& entry) {
        return store->copyValue("State:/Network/Service/" + service + "/" + entry);
    }

    bool hasKeys(const std::string& service = kVpn) {
        // One remaining entry is enough, so false means that all three are gone.
        return key(service, "IPSec") || key(service, "IPv4") || key(service, "DNS");
    }

    static void writeState(const std::string& service, int status) {
        const fs::path file = platform::VPNSimulation::stateFile(service);
        // Replaces the whole file with a dictionary holding only Status, without going through
        // platformd. The stream is a temporary that closes at the end of the statement, so the
        // file is written out on return; its directory must already exist.
        std::ofstream(file) << plist::toXML(PlistDict{{"Status", PlistValue(status)}});
    }
};

} // namespace tarnvik::testing
