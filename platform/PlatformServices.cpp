#include "platform/PlatformServices.h"

#include "platform/CodeSigning.h"
#include "platform/PlatformRoot.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace tarnvik::platform::services {

namespace {

using Finish = std::function<void(std::optional<PlistDict>)>;

// Replies arrive on the connection's own threads, which may still run while the process exits:
// the state is made once and never destroyed, so a late reply never meets a destroyed map.
struct Calls {
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> shared;
    // Calls waiting for their reply. A lost or invalidated connection drops its replies silently,
    // so their callers learn of it here.
    std::map<std::uint64_t, Finish> unanswered;
    std::uint64_t nextCall = 0;
};

Calls& calls() {
    static Calls* const made = new Calls;
    return *made;
}

void failUnanswered() {
    std::map<std::uint64_t, Finish> failed;
    {
        std::lock_guard lock(calls().mutex);
        failed.swap(calls().unanswered);
    }
    for (auto& [id, finish] : failed) finish(std::nullopt);
}

// The process's connection, made anew after an invalidation (platformd down, or replaced).
std::shared_ptr<xpc::Connection> connection() {
    std::lock_guard lock(calls().mutex);
    if (calls().shared) return calls().shared;
    auto hash = codeDirectoryHash(program());
    if (!hash) return nullptr;
    auto made = xpc::Connection::machService(kServiceName, xpc::kConnectionPrivileged);
    made->setCodeSigningRequirement(requirementText(*hash));
    made->setRemoteObjectInterface(interface());
    std::weak_ptr<xpc::Connection> weak = made;
    made->setInvalidationHandler([weak] {
        {
            std::lock_guard lock(calls().mutex);
            if (calls().shared && calls().shared == weak.lock()) calls().shared.reset();
        }
        failUnanswered();
    });
    made->setInterruptionHandler(failUnanswered);
    made->resume();
    calls().shared = made;
    return calls().shared;
}

PlistDict refused() { return PlistDict{{"ok", PlistValue(false)}}; }

// Exactly one answer to `done`: the reply, the error of a call that could not be made, or the loss
// of the connection.
void call(const PlistDict& request, Finish done) {
    auto c = connection();
    if (!c) {
        if (done) done(std::nullopt);
        return;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(calls().mutex);
        id = ++calls().nextCall;
        calls().unanswered.emplace(id, done ? done : Finish([](std::optional<PlistDict>) {}));
    }
    auto finish = [id](std::optional<PlistDict> reply) {
        Finish f;
        {
            std::lock_guard lock(calls().mutex);
            auto it = calls().unanswered.find(id);
            if (it == calls().unanswered.end()) return;
            f = std::move(it->second);
            calls().unanswered.erase(it);
        }
        f(std::move(reply));
    };
    auto proxy = c->remoteObjectProxyWithErrorHandler([finish](const xpc::Error&) { finish(std::nullopt); });
    proxy->call(kSelector, {PlistValue(request)}, [finish](xpc::Values values) {
        const PlistDict* reply = values.size() == 1 && values[0] ? values[0]->asDictionary() : nullptr;
        auto ok = reply ? reply->find("ok") : PlistDict::const_iterator{};
        finish(reply && ok != reply->end() && ok->second.asBoolean() ? *reply : refused());
    });
}

std::optional<bool> okOf(const std::optional<PlistDict>& reply) {
    if (!reply) return std::nullopt;
    return *reply->at("ok").asBoolean();
}

} // namespace

std::filesystem::path program() { return platform::path("/usr/libexec/platformd"); }
std::filesystem::path pidFile() { return platform::path("/var/run/platform/platformd.pid"); }

xpc::Interface interface() {
    using Type = PlistValue::Type;
    return xpc::Interface{{{kSelector, {Type::Dictionary}, {Type::Dictionary}}}};
}

void send(const PlistDict& request, std::function<void(std::optional<bool>)> done) {
    call(request, done ? Finish([done](std::optional<PlistDict> reply) { done(okOf(reply)); }) : Finish());
}

std::optional<PlistDict> ask(const PlistDict& message, double seconds) {
    auto answer = std::make_shared<std::promise<std::optional<PlistDict>>>();
    auto future = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    call(message, [answer, once](std::optional<PlistDict> reply) {
        std::call_once(*once, [&] { answer->set_value(std::move(reply)); });
    });
    if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::optional<bool> request(const PlistDict& message, double seconds) { return okOf(ask(message, seconds)); }

} // namespace tarnvik::platform::services
