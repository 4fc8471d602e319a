#pragma once
// The bridge to the system's private per-service VPN session functions. The library is opened at
// run time and its seven functions resolved by name once per loader; without the library or any of
// them no session object can be made, and every VPN service shows as unavailable.

#include "platform/Dispatch.h"
#include "platform/NESession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarnvik {

// Opens one session library and resolves its functions, at most once.
class NativeSessionLoader {
public:
    // The function table; an entry is null when its name was not found (all are without the library).
    using API = platform::NESessionFunctions;

    explicit NativeSessionLoader(std::filesystem::path library);
    // The library handle stays open for the life of the process.
    ~NativeSessionLoader() = default;
    NativeSessionLoader(const NativeSessionLoader&) = delete;
    NativeSessionLoader& operator=(const NativeSessionLoader&) = delete;

    // The process's loader of "/usr/lib/system/libsystem_networkextension.dylib" under the platform root.
    static NativeSessionLoader& system();

    // Loads the table on the first call (safe from several threads); later calls return it unchanged.
    const API& loadAPI();
    // How many times the library was opened (0 or 1).
    int loads() const { return loads_; }

private:
    std::filesystem::path library_;
    std::once_flag once_;
    API api_;
    int loads_ = 0;
};

// One VPN service's system session. Shared ownership: the cache, observations and running reads
// may hold it; destroying it removes the event handler, then cancels and releases the session
// (on the status queue when the last reference ends in one of its own event calls).
class TWKNativeSession : public std::enable_shared_from_this<TWKNativeSession> {
public:
    using ChangeHandler = std::function<void()>;

    static constexpr double defaultStatusTimeout = 5.0;

    // A session for a service UUID text, or nullptr when the text is not a UUID (nothing is
    // loaded then), the library lacks a function, or the system refuses to create one.
    static std::shared_ptr<TWKNativeSession> create(const std::string& identifier,
                                                    NativeSessionLoader& loader = NativeSessionLoader::system());
    ~TWKNativeSession();
    TWKNativeSession(const TWKNativeSession&) = delete;
    TWKNativeSession& operator=(const TWKNativeSession&) = delete;

    // The session status (0 invalid, 1 disconnected, 2 connecting, 3 connected, 4 reasserting,
    // 5 disconnecting), or -1 when no answer came within timeout seconds. Blocks: never call it on
    // the main thread.
    std::int64_t readStatus(double timeout = defaultStatusTimeout);
    // Starts (true) or stops (false) the service; whether a request was issued.
    bool requestConnected(bool connected);
    // Installs handler for the session's events (run on the session's own event queue), or with an
    // empty handler removes the system handler.
    void observeChanges(ChangeHandler handler);
    ChangeHandler changeHandler() const;

private:
    TWKNativeSession(const NativeSessionLoader::API& api, void* session);
    static void event(void* context, int32_t event, void* data);

    const NativeSessionLoader::API api_; // a copy: a session may outlive the loader object
    void* session_;
    std::shared_ptr<platform::DispatchQueue> eventQueue_;
    mutable std::mutex handlerMutex_;
    ChangeHandler changeHandler_;
    // Serialises handler registration; owns the context of the installed system handler.
    std::mutex registrationMutex_;
    std::unique_ptr<std::weak_ptr<TWKNativeSession>> eventContext_;
};

} // namespace tarnvik
