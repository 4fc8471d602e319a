#pragma once
// Internal to the dynamic store: what a storage backend provides, and the session built on it.

#include "platform/DynamicStore.h"
#include "platform/DynamicStoreCodec.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex.h>
#include <set>
#include <thread>

namespace tarnvik::platform::store_detail {

// Status texts of the platform's configuration errors.
inline constexpr const char* kNoKey = "No such key";
inline constexpr const char* kInvalidArgument = "Invalid argument";
inline constexpr const char* kFailed = "Failed!";

// Value identity for change detection: unlike equal(), 1 and true differ, as do 1 and 1.0.
bool sameValue(const PlistValue& a, const PlistValue& b);

// Applies a batch to `contents`; the keys it changed (an equal value or an absent removal is none).
std::vector<std::string> applyBatch(Contents& contents, const std::map<std::string, PlistValue>& set,
                                    const std::vector<std::string>& remove);

// Keys whose presence or value differs between what was told and the contents now, sorted; `told`
// then equals `now`, changed in place (a change of a few keys among many copies none of the rest).
// A value shared by both is the same without being compared.
std::vector<std::string> catchUp(Contents& told, const Contents& now);

// A compiled POSIX extended regular expression, matched anywhere in a key.
class KeyPattern {
public:
    static std::unique_ptr<KeyPattern> compile(const std::string& pattern, std::string& error);
    ~KeyPattern();
    KeyPattern(const KeyPattern&) = delete;
    KeyPattern& operator=(const KeyPattern&) = delete;
    bool matches(const std::string& key) const;
    const std::string& source() const { return source_; }

private:
    KeyPattern() = default;
    regex_t regex_{};
    bool compiled_ = false;
    std::string source_;
    std::string prefix_, suffix_; // that every match begins and ends with
};

// Matches found while one change is handed to every session, per pattern text and changed key
// (-1: not tried yet). Sessions mostly watch the same patterns, so each is tried once per key.
using MatchMemo = std::map<std::string, std::vector<signed char>>;

class Session;

class Backend {
public:
    virtual ~Backend() = default;

    // Each operation returns false and sets `error` on failure.
    virtual bool canOpen(std::string& error) = 0;
    // Calls `visit` with the current contents (under the backend's lock: keep it short).
    virtual bool read(const std::function<void(const Contents&)>& visit, std::string& error) = 0;
    // One key's value, shared (`value` stays null when the key is absent).
    bool readShared(const std::string& key, SharedValue& value, std::string& error) {
        return read(
            [&](const Contents& contents) {
                if (auto it = contents.find(key); it != contents.end()) value = it->second;
            },
            error);
    }
    // Sets (value != nullptr) or removes one key and publishes the change.
    virtual bool write(const std::string& key, const PlistValue* value, std::string& error) = 0;
    // Sets and removes several keys as one change; absent keys to remove are passed over.
    virtual bool writeMany(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove,
                           std::string& error) = 0;

    // Every open session; publish() hands each the changed keys, and the session keeps those it watches.
    void addSession(Session* session);
    void removeSession(Session* session);
    void publish(const std::vector<std::string>& changed);
    // A session wants notifications; false (with `error`) when the backend cannot watch for changes.
    bool listen(std::string& error);

protected:
    // Called by listen() until it first succeeds; a backend may start watching for changes here.
    virtual bool startWatching(std::string&) { return true; }

private:
    std::mutex sessionsMutex_;
    std::set<Session*> sessions_;
    std::mutex listenMutex_;
    bool listened_ = false;
};

class Session final : public DynamicStoreSession {
public:
    Session(std::shared_ptr<Backend> backend, std::string name, Callback callback);
    ~Session() override;

    std::optional<PlistValue> copyValue(const std::string& key) override;
    std::shared_ptr<const PlistValue> sharedValue(const std::string& key) override;
    std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) override;
    bool setValue(const std::string& key, const PlistValue& value) override;
    bool removeValue(const std::string& key) override;
    bool setMultiple(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove) override;
    bool setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) override;
    bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue) override;
    std::string lastErrorDescription() const override;
    int lastErrorStatus() const override;

    // Called by the backend: queues a callback for the watched ones among `changed`.
    void deliver(const std::vector<std::string>& changed, MatchMemo& memo);

private:
    // The keys of one queued callback; changes seen before it starts join them.
    struct Batch {
        std::vector<std::string> keys;
    };
    struct Delivery {
        std::mutex mutex;
        std::condition_variable idle;
        Callback callback;
        std::shared_ptr<DispatchQueue> queue;
        std::uint64_t generation = 0;
        int running = 0;
        std::thread::id runner;
        std::shared_ptr<Batch> queued; // the callback queued and not yet started, if any
    };
    bool fail(const std::string& error) const;
    bool validKey(const std::string& key) const;
    // Stops delivery and waits for a callback running on another thread.
    void detach();

    std::shared_ptr<Backend> backend_;
    std::string name_;
    std::shared_ptr<Delivery> delivery_;

    mutable std::mutex mutex_;
    mutable std::string lastError_;
    mutable int lastStatus_ = 0;
    std::set<std::string> keys_;
    std::vector<std::unique_ptr<KeyPattern>> patterns_;
};

// A DynamicStore whose sessions all share one backend.
class BackendStore final : public DynamicStore {
public:
    explicit BackendStore(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    std::shared_ptr<DynamicStoreSession> open(const std::string& name, DynamicStoreSession::Callback callback) override;
    std::string lastErrorDescription() const override;

private:
    std::shared_ptr<Backend> backend_;
    mutable std::mutex mutex_;
    std::string lastError_;
};

} // namespace tarnvik::platform::store_detail
