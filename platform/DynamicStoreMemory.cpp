// The in-process dynamic store used by unit tests.

#include "platform/DynamicStore.h"
#include "platform/DynamicStoreBackend.h"

#include <algorithm>

namespace tarnvik::platform {

namespace {

// Holds the store as one map behind one mutex, with no file and no watcher thread. A write edits
// the map under the lock, then hands the changed keys to publish once the lock is released. A
// single write that fails or changes nothing returns before publishing.
class MemoryBackend final : public store_detail::Backend {
public:
    bool canOpen(std::string&) override { return true; }

    // The visitor runs with mutex_ held, so calling back into this backend from it would deadlock.
    bool read(const std::function<void(const store_detail::Contents&)>& visit, std::string&) override {
        std::lock_guard lock(mutex_);
        visit(contents_);
        return true;
    }

    bool write(const std::string& key, const PlistValue* value, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            auto it = contents_.find(key);
            if (!value) {
                if (it == contents_.end()) {
                    error = store_detail::kNoKey;
                    return false;
                }
                contents_.erase(it);
            } else if (it == contents_.end()) {
                contents_.emplace(key, std::make_shared<const PlistValue>(*value));
            } else if (store_detail::sameValue(*it->second, *value)) {
                return true; // unchanged: nobody is told
            } else {
                // Swaps in a new object; whoever still holds the old pointer keeps the old value.
                it->second = std::make_shared<const PlistValue>(*value);
            }
        }
        publish({key});
        return true;
    }

    bool writeMany(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove,
                   std::string&) override {
        std::vector<std::string> changed;
        {
            std::lock_guard lock(mutex_);
            changed = store_detail::applyBatch(contents_, set, remove);
        }
        // Keys go out in ascending order whatever order applyBatch gave: "b", "a" becomes "a",
        // "b".
        std::sort(changed.begin(), changed.end());
        publish(changed);
        return true;
    }

private:
    std::mutex mutex_;
    store_detail::Contents contents_;
};

} // namespace

// Each call builds a fresh backend, so two stores share no contents.
std::shared_ptr<DynamicStore> makeMemoryDynamicStore() {
    return std::make_shared<store_detail::BackendStore>(std::make_shared<MemoryBackend>());
}

} // namespace tarnvik::platform
