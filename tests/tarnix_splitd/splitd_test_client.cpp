// A control client for the end-to-end tests, talking to the daemon as the application would:
//   splitd-test-client DAEMON execute REQUEST-FILE [--authorize]
//   splitd-test-client DAEMON status
// DAEMON is the executable the service must run. Prints one line: "ok", "error: <reply text>",
// "status: <binding>=<0|1> ...", "interrupted", "invalidated", "proxy: <description>" or
// "authorization: <status>"; exits 0 when the service replied.

#include "control/ControlConstants.h"
#include "control/VPNControlProtocol.h"
#include "platform/Authorization.h"
#include "platform/CodeSigning.h"
#include "platform/PlistCodec.h"
#include "platform/Xpc.h"

#include <chrono>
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
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> line;
    bool replied = false;

    void complete(std::string text, bool reply) {
        std::lock_guard lock(mutex);
        if (line) return;
        line = std::move(text);
        replied = reply;
        done.notify_all();
    }
};

struct AllowingAgent : platform::AuthorizationAgent {
    platform::AuthorizationDecision decide(const platform::AuthorizationAgentRequest&) override {
        return platform::AuthorizationDecision::Allow;
    }
};

int usage() {
    std::cerr << "usage: splitd-test-client DAEMON execute REQUEST-FILE [--authorize] | DAEMON status\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string daemon = argv[1];
    const std::string verb = argv[2];
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> token;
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

    auto hash = platform::codeDirectoryHash(daemon);
    if (!hash) {
        std::cout << "invalid daemon\n";
        return 1;
    }
    Outcome outcome;
    auto connection = xpc::Connection::machService(ControlConstants::service(), xpc::kConnectionPrivileged);
    connection->setCodeSigningRequirement(platform::requirementText(*hash));
    connection->setRemoteObjectInterface(vpnControlInterface());
    connection->setInterruptionHandler([&] { outcome.complete("interrupted", false); });
    connection->setInvalidationHandler([&] { outcome.complete("invalidated", false); });
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [&](const xpc::Error& e) { outcome.complete("proxy: " + e.description, false); });
    connection->resume();
    if (verb == "execute") {
        proxy->call(VPNControlSelectors::execute, {PlistValue(request), PlistValue(token)}, [&](xpc::Values v) {
            outcome.complete(v[0] ? "error: " + *v[0]->asString() : "ok", true);
        });
    } else {
        proxy->call(VPNControlSelectors::temporaryStatus, {}, [&](xpc::Values v) {
            if (v[1]) return outcome.complete("error: " + *v[1]->asString(), true);
            if (!v[0]) return outcome.complete("error: no status", true);
            const auto& data = *v[0]->asData();
            std::string line = "status:";
            const PlistValue status =
                plist::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            for (const auto& [binding, enabled] : *status.asDictionary()) {
                line += " " + binding + "=" + (*enabled.asBoolean() ? "1" : "0");
            }
            outcome.complete(line, true);
        });
    }
    std::unique_lock lock(outcome.mutex);
    outcome.done.wait_for(lock, std::chrono::seconds(55), [&] { return outcome.line.has_value(); });
    const std::string line = outcome.line.value_or("no reply in time");
    const bool replied = outcome.replied;
    lock.unlock();
    connection->invalidate();
    std::cout << line << std::endl;
    std::_Exit(replied ? 0 : 1);
}
