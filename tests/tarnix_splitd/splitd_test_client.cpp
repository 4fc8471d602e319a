// A control client for the end-to-end tests, talking to the daemon as the application would:
//   splitd-test-client DAEMON execute REQUEST-FILE [--authorize]
//   splitd-test-client DAEMON status
//   splitd-test-client DAEMON flood COUNT SECONDS
// DAEMON is the executable the service must run. Prints one line: "ok", "error: <reply text>",
// "status: <binding>=<0|1> ...", "interrupted", "invalidated", "proxy: <description>" or
// "authorization: <status>"; exits 0 when the service replied. "flood" plays a careless client on
// the raw socket: once admitted it sends COUNT status calls without reading a reply, prints
// "flooded <calls sent>" and holds the connection for SECONDS.

#include "control/ControlConstants.h"
#include "control/VPNControlProtocol.h"
#include "platform/Authorization.h"
#include "platform/CodeSigning.h"
#include "platform/PlistCodec.h"
#include "platform/Xpc.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

using namespace tarnvik;
namespace xpc = tarnvik::platform::xpc;

namespace {

// The first outcome wins.
struct Outcome {
    // Guards line and replied, which the connection's callbacks write and main reads after its
    // wait.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> line;
    // Stays false for interruption, invalidation, a proxy error or a timeout. An error text sent
    // back by the service still counts as a reply, so it leads to exit status 0.
    bool replied = false;

    // Later calls return without touching anything, so the "invalidated" that may follow an
    // "interrupted" can't replace it. line and replied change under one lock and always belong to
    // the same event.
    void complete(std::string text, bool reply) {
        std::lock_guard lock(mutex);
        if (line) return;
        line = std::move(text);
        replied = reply;
        done.notify_all();
    }
};

// Answers every request with Allow and asks nobody, so --authorize can run unattended.
struct AllowingAgent : platform::AuthorizationAgent {
    platform::AuthorizationDecision decide(const platform::AuthorizationAgentRequest&) override {
        return platform::AuthorizationDecision::Allow;
    }
};

// Returns 2, which keeps a bad command line apart from the 1 used for runtime failures.
int usage() {
    std::cerr << "usage: splitd-test-client DAEMON execute REQUEST-FILE [--authorize] | DAEMON status | "
                 "DAEMON flood COUNT SECONDS\n";
    return 2;
}

// Prefixes the binary plist with its length as four bytes, most significant first. A 300-byte body
// gets 0, 0, 1, 44; the length doesn't count the prefix itself.
std::string frame(const PlistDict& message) {
    const std::string body = plist::toBinary(message);
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

int flood(long count, long seconds) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = xpc::servicePath(ControlConstants::service()).string();
    // addr is zeroed and the copy stops one byte short, so sun_path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::cout << "cannot connect\n";
        return 1;
    }
    // The service's hello first: bytes sent before admission are refused.
    pollfd p{fd, POLLIN, 0};
    // The content is never examined; only its arrival matters.
    char hello[256];
    // A peer that closes also makes poll return 1, but then read gives 0, so a refused connection
    // ends up here as well as a silent one after 10 seconds.
    if (::poll(&p, 1, 10000) != 1 || ::read(fd, hello, sizeof hello) <= 0) {
        std::cout << "not admitted\n";
        return 1;
    }
    long sent = 0;
    // One limit of 5 seconds covers the whole flood, not each call, so a service that stops
    // reading can't hold the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (; sent < count && std::chrono::steady_clock::now() < deadline; ++sent) {
        // Ids run from 1, giving each call on this connection its own.
        const std::string call = frame(PlistDict{{"type", PlistValue("call")},
                                                 {"id", PlistValue(static_cast<std::int64_t>(sent + 1))},
                                                 {"selector", PlistValue(VPNControlSelectors::temporaryStatus)},
                                                 {"arguments", PlistValue(PlistArray{})}});
        std::size_t done = 0;
        while (done < call.size() && std::chrono::steady_clock::now() < deadline) {
            // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking past the
            // deadline. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would
            // kill the process before it printed its count.
            const ssize_t n = ::send(fd, call.data() + done, call.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Waits at most 50 ms for room, then the loop checks the deadline again.
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 50);
            } else {
                break;
            }
        }
        // Leaves before the increment, so a frame cut short by the deadline or an error isn't
        // counted in sent.
        if (done < call.size()) break;
    }
    // endl flushes here because _Exit below doesn't flush the stream.
    std::cout << "flooded " << sent << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string daemon = argv[1];
    const std::string verb = argv[2];
    std::vector<std::uint8_t> request;
    // Stays empty without --authorize and is still passed as the second argument of execute.
    std::vector<std::uint8_t> token;
    if (verb == "flood") {
        if (argc != 5) return usage();
        return flood(std::atol(argv[3]), std::atol(argv[4]));
    }
    if (verb == "execute") {
        if (argc < 4) return usage();
        std::ifstream in(argv[3], std::ios::binary);
        request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (argc > 4 && std::string(argv[4]) == "--authorize") {
            platform::setAuthorizationAgent(std::make_shared<AllowingAgent>());
            auto& services = platform::authorizationServices();
            auto created = services.create();
            const std::string prompt = ControlConstants::prompt();
            const platform::OSStatus status = services.copyRights(
                created.authorization, {platform::AuthorizationItem{ControlConstants::right(), {}, 0}},
                {platform::AuthorizationItem{"prompt", std::vector<std::uint8_t>(prompt.begin(), prompt.end()), 0}},
                0x13);
            auto external = services.makeExternalForm(created.authorization);
            if (status != 0 || external.status != 0) {
                std::cout << "authorization: " << status << "\n";
                return 1;
            }
            token.assign(external.form.begin(), external.form.end());
        }
    } else if (verb != "status") {
        return usage();
    }

    // Taken from the executable on disk and turned into the requirement below, which ties the
    // connection to that exact code.
    auto hash = platform::codeDirectoryHash(daemon);
    if (!hash) {
        std::cout << "invalid daemon\n";
        return 1;
    }
    Outcome outcome;
    auto connection = xpc::Connection::machService(ControlConstants::service(), xpc::kConnectionPrivileged);
    connection->setCodeSigningRequirement(platform::requirementText(*hash));
    connection->setRemoteObjectInterface(vpnControlInterface());
    // The handlers capture outcome by reference, so it must outlive the connection's activity. All
    // of them are set before resume, so no early event is missed.
    connection->setInterruptionHandler([&] { outcome.complete("interrupted", false); });
    connection->setInvalidationHandler([&] { outcome.complete("invalidated", false); });
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [&](const xpc::Error& e) { outcome.complete("proxy: " + e.description, false); });
    connection->resume();
    if (verb == "execute") {
        // An empty first value means success; otherwise it holds the error text.
        proxy->call(VPNControlSelectors::execute, {PlistValue(request), PlistValue(token)}, [&](xpc::Values v) {
            outcome.complete(v[0] ? "error: " + *v[0]->asString() : "ok", true);
        });
    } else {
        proxy->call(VPNControlSelectors::temporaryStatus, {}, [&](xpc::Values v) {
            // The reply carries the status data first and the error second. The error is checked
            // first, so the data is read only when there is none.
            if (v[1]) return outcome.complete("error: " + *v[1]->asString(), true);
            if (!v[0]) return outcome.complete("error: no status", true);
            const auto& data = *v[0]->asData();
            std::string line = "status:";
            // The data is itself a plist dictionary from binding to boolean. Entries a=true and
            // b=false would print as "status: a=1 b=0".
            const PlistValue status =
                plist::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            for (const auto& [binding, enabled] : *status.asDictionary()) {
                line += " " + binding + "=" + (*enabled.asBoolean() ? "1" : "0");
            }
            outcome.complete(line, true);
        });
    }
    std::unique_lock lock(outcome.mutex);
    // The predicate is tested before sleeping, so a reply that arrived already isn't lost. After
    // 55 seconds line is still empty and the fallback text is printed.
    outcome.done.wait_for(lock, std::chrono::seconds(55), [&] { return outcome.line.has_value(); });
    const std::string line = outcome.line.value_or("no reply in time");
    const bool replied = outcome.replied;
    // complete takes this mutex, so it is released before invalidate can trigger the invalidation
    // handler. The result was copied above and can't change any more.
    lock.unlock();
    connection->invalidate();
    std::cout << line << std::endl;
    // Exits without running destructors, so outcome isn't destroyed under a callback still running
    // on another thread.
    std::_Exit(replied ? 0 : 1);
}
