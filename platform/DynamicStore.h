#pragma once
// The network configuration dynamic store: keys ("State:/Network/...") with property-list values,
// shared by every process of a platform root, with change notification.
//
// Sessions behave as the macOS ones do: operations report failure through their result and
// lastErrorDescription(); key patterns are POSIX extended regular expressions matched anywhere in the
// key (anchor them with ^ and $); notifications are lists of changed keys delivered on the queue the
// session is attached to. Once setDispatchQueue(nullptr) or the session's destructor has returned,
// its callback never starts again (a callback already running on another thread is waited for).

#include "platform/Dispatch.h"
#include "platform/PropertyList.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::platform {

// Status numbers of the platform's configuration errors, as a session's lastErrorStatus() gives them.
inline constexpr int kStoreStatusFailed = 1001;
inline constexpr int kStoreStatusInvalidArgument = 1002;
inline constexpr int kStoreStatusNoKey = 1004;

class DynamicStoreSession {
public:
    using Callback = std::function<void(const std::vector<std::string>& changedKeys)>;

    virtual ~DynamicStoreSession() = default;

    // The key's value, or nullopt when absent (lastErrorStatus() kStoreStatusNoKey) or when the store
    // cannot be read (any other status).
    virtual std::optional<PlistValue> copyValue(const std::string& key) = 0;
    // The same value shared instead of copied, for a caller that only reads it: null where
    // copyValue() gives nullopt. A later change of the key leaves the value handed out as it was.
    virtual std::shared_ptr<const PlistValue> sharedValue(const std::string& key) {
        auto value = copyValue(key);
        return value ? std::make_shared<const PlistValue>(std::move(*value)) : nullptr;
    }
    // Every key matching the pattern (sorted), or nullopt when the pattern is invalid or the store
    // cannot be read.
    virtual std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) = 0;
    virtual bool setValue(const std::string& key, const PlistValue& value) = 0;
    // Removing an absent key fails, as on macOS.
    virtual bool removeValue(const std::string& key) = 0;
    // Sets and removes several keys as one change, all or nothing (for the shared store: one locked
    // rewrite of its file). Keys of `remove` that are absent are passed over.
    virtual bool setMultiple(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove) = 0;
    // Replaces the watched keys and patterns. Fails (keeping the old ones) for an invalid pattern.
    virtual bool setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) = 0;
    // Delivers notifications on `queue` from now on; nullptr stops delivery (pending ones are dropped).
    virtual bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue) = 0;
    // Description and status number of the last failed operation of this session.
    virtual std::string lastErrorDescription() const = 0;
    virtual int lastErrorStatus() const = 0;
};

class DynamicStore {
public:
    virtual ~DynamicStore() = default;
    // Opens a session; the callback (may be empty) receives notifications once keys are watched and a
    // queue is set. Returns nullptr when the store refuses (see lastErrorDescription()).
    virtual std::shared_ptr<DynamicStoreSession> open(const std::string& name,
                                                      DynamicStoreSession::Callback callback = {}) = 0;
    virtual std::string lastErrorDescription() const = 0;
};

// A private store in this process, for tests.
std::shared_ptr<DynamicStore> makeMemoryDynamicStore();

// The store shared by all processes through files in `directory` ("dynamic-store.plist", replaced
// atomically under an exclusive lock of "dynamic-store.lock"; changes are seen through inotify).
std::shared_ptr<DynamicStore> makeFileDynamicStore(const std::filesystem::path& directory);

// The store of this process's platform root ("/var/run/platform" under it), one per process.
std::shared_ptr<DynamicStore> systemDynamicStore();

} // namespace tarnvik::platform
