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

using Finish = std::function<void(std::optional<bool>)>;

// The process's link to platformd. Replies come on the connection's own thread, which may still
// run while the process ends and destroys its statics: the link is never destroyed, so a late
// reply finds it whole.
struct Link {
    std::mutex mutex;
    std::shared_ptr<xpc::Connection> shared;
    // Calls waiting for their reply. A lost or invalidated connection drops its replies silently,
    // so their callers learn of it here.
    std::map<std::uint64_t, Finish> unanswered;
    std::uint64_t nextCall = 0;
};

Link& link() {
    static Link* const state = new Link;
    return *state;
}

void failUnanswered() {
    std::map<std::uint64_t, Finish> failed;
    {
        std::lock_guard lock(link().mutex);
        failed.swap(link().unanswered);
    }
    for (auto& [id, finish] : failed) finish(std::nullopt);
}

// The process's connection, made anew after an invalidation (platformd down, or replaced).
std::shared_ptr<xpc::Connection> connection() {
    std::lock_guard lock(link().mutex);
    if (link().shared) return link().shared;
    auto hash = codeDirectoryHash(program());
    if (!hash) return nullptr;
    auto made = xpc::Connection::machService(kServiceName, xpc::kConnectionPrivileged);
    made->setCodeSigningRequirement(requirementText(*hash));
    made->setRemoteObjectInterface(interface());
    std::weak_ptr<xpc::Connection> weak = made;
    made->setInvalidationHandler([weak] {
        {
            std::lock_guard lock(link().mutex);
            if (link().shared && link().shared == weak.lock()) link().shared.reset();
        }
        failUnanswered();
    });
    made->setInterruptionHandler(failUnanswered);
    made->resume();
    link().shared = made;
    return link().shared;
}

} // namespace

std::filesystem::path program() { return platform::path("/usr/libexec/platformd"); }
std::filesystem::path pidFile() { return platform::path("/var/run/platform/platformd.pid"); }

xpc::Interface interface() {
    using Type = PlistValue::Type;
    return xpc::Interface{{{kSelector, {Type::Dictionary}, {Type::Dictionary}}}};
}

void send(const PlistDict& request, std::function<void(std::optional<bool>)> done) {
    auto c = connection();
    if (!c) {
        if (done) done(std::nullopt);
        return;
    }
    // Exactly one answer: the reply, the error of a call that could not be made, or the loss of
    // the connection.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(link().mutex);
        id = ++link().nextCall;
        link().unanswered.emplace(id, done ? done : Finish([](std::optional<bool>) {}));
    }
    auto finish = [id](std::optional<bool> ok) {
        Finish f;
        {
            std::lock_guard lock(link().mutex);
            auto it = link().unanswered.find(id);
            if (it == link().unanswered.end()) return;
            f = std::move(it->second);
            link().unanswered.erase(it);
        }
        f(ok);
    };
    auto proxy = c->remoteObjectProxyWithErrorHandler([finish](const xpc::Error&) { finish(std::nullopt); });
    proxy->call(kSelector, {PlistValue(request)}, [finish](xpc::Values values) {
        const PlistValue* ok = values.size() == 1 && values[0] ? values[0]->find("ok") : nullptr;
        finish(ok && ok->asBoolean() ? std::optional<bool>(*ok->asBoolean()) : std::optional<bool>(false));
    });
}

std::optional<bool> request(const PlistDict& message, double seconds) {
    auto answer = std::make_shared<std::promise<std::optional<bool>>>();
    auto future = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    send(message, [answer, once](std::optional<bool> ok) { std::call_once(*once, [&] { answer->set_value(ok); }); });
    if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

} // namespace tarnvik::platform::services
