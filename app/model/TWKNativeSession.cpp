#include "app/model/TWKNativeSession.h"

#include "platform/PlatformRoot.h"
#include "platform/VPNConfigurationFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dlfcn.h>

namespace tarnvik {
namespace {

// Status answers arrive on a queue of their own, never the caller's.
std::shared_ptr<platform::DispatchQueue> statusQueue() {
    static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
        platform::SerialQueue::create("net.morvell.util.tarnvik.vpn.status"));
    return *queue;
}

// Owned by the status callback as much as by the reader, so an answer after the reader gave up
// still writes into live storage.
struct StatusCell {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::int32_t status = -1;
};

void statusAnswered(void* context, std::int32_t status) {
    // The library calls this exactly once per request, so it frees the context.
    std::unique_ptr<std::shared_ptr<StatusCell>> owned(static_cast<std::shared_ptr<StatusCell>*>(context));
    std::shared_ptr<StatusCell> cell = *owned;
    {
        std::lock_guard lock(cell->mutex);
        cell->status = status;
        cell->done = true;
    }
    cell->answered.notify_all();
}

} // namespace

NativeSessionLoader::NativeSessionLoader(std::filesystem::path library) : library_(std::move(library)) {}

NativeSessionLoader& NativeSessionLoader::system() {
    static NativeSessionLoader* loader = [] {
        std::filesystem::path library;
        try {
            library = platform::path("/usr/lib/system/libsystem_networkextension.dylib");
        } catch (const std::exception&) {
            // An untrusted platform root offers no library: every service is unavailable.
        }
        return new NativeSessionLoader(library);
    }();
    return *loader;
}

const NativeSessionLoader::API& NativeSessionLoader::loadAPI() {
    std::call_once(once_, [this] {
        ++loads_;
        if (library_.empty()) return;
        void* library = ::dlopen(library_.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!library) return;
        api_ = API::resolve(library);
    });
    return api_;
}

std::shared_ptr<TWKNativeSession> TWKNativeSession::create(const std::string& identifier, NativeSessionLoader& loader) {
    std::optional<PlistData> uuid = platform::uuidBytes(identifier);
    if (!uuid) return nullptr;
    const NativeSessionLoader::API& api = loader.loadAPI();
    if (!api.complete()) return nullptr;
    void* session = api.create(uuid->data(), 1);
    if (!session) return nullptr;
    return std::shared_ptr<TWKNativeSession>(new TWKNativeSession(api, session));
}

TWKNativeSession::TWKNativeSession(const NativeSessionLoader::API& api, void* session)
    : api_(api), session_(session),
      eventQueue_(platform::SerialQueue::create("net.morvell.util.tarnvik.vpn.events")) {}

TWKNativeSession::~TWKNativeSession() {
    // In this order, so that no event reaches the session once its destruction began: the removal
    // returns only when no call of the old handler runs or waits.
    if (eventQueue_->isCurrent()) {
        // The last reference ended in an event call, whose end the removal would wait for: the
        // library's part happens on another queue. The expired context lets later events find nothing.
        statusQueue()->async([api = api_, session = session_, queue = eventQueue_,
                              context = std::shared_ptr<std::weak_ptr<TWKNativeSession>>(std::move(eventContext_))] {
            api.setEventHandler(session, nullptr, nullptr, nullptr);
            api.cancel(session);
            api.release(session);
        });
        return;
    }
    api_.setEventHandler(session_, nullptr, nullptr, nullptr);
    api_.cancel(session_);
    api_.release(session_);
    eventContext_.reset();
}

std::int64_t TWKNativeSession::readStatus(double timeout) {
    auto cell = std::make_shared<StatusCell>();
    api_.getStatus(session_, statusQueue().get(), &statusAnswered, new std::shared_ptr<StatusCell>(cell));
    std::unique_lock lock(cell->mutex);
    if (!cell->answered.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return cell->done; })) return -1;
    return cell->status;
}

bool TWKNativeSession::requestConnected(bool connected) {
    if (!session_) return false;
    if (connected)
        api_.start(session_);
    else
        api_.stop(session_);
    return true;
}

void TWKNativeSession::observeChanges(ChangeHandler handler) {
    std::lock_guard registration(registrationMutex_);
    const bool install = static_cast<bool>(handler);
    {
        std::lock_guard lock(handlerMutex_);
        changeHandler_ = std::move(handler);
    }
    // The old context stays valid until the library has let go of the old handler.
    std::unique_ptr<std::weak_ptr<TWKNativeSession>> old = std::move(eventContext_);
    if (install) {
        eventContext_ = std::make_unique<std::weak_ptr<TWKNativeSession>>(weak_from_this());
        api_.setEventHandler(session_, eventQueue_.get(), &TWKNativeSession::event, eventContext_.get());
    } else {
        api_.setEventHandler(session_, nullptr, nullptr, nullptr);
    }
}

TWKNativeSession::ChangeHandler TWKNativeSession::changeHandler() const {
    std::lock_guard lock(handlerMutex_);
    return changeHandler_;
}

void TWKNativeSession::event(void* context, int32_t, void*) {
    // Weak: an installed handler never keeps its session alive.
    std::shared_ptr<TWKNativeSession> self = static_cast<std::weak_ptr<TWKNativeSession>*>(context)->lock();
    if (!self) return;
    if (ChangeHandler handler = self->changeHandler()) handler();
    // Let go within the call: a reference that outlived it would turn the owner's release into a
    // destruction at some later time on some other thread, while events still reach the handler.
}

} // namespace tarnvik
