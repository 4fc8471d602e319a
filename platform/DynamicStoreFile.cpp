// The dynamic store shared by every process of a platform root: one binary property list, replaced
// atomically under an exclusive lock, watched with inotify.

#include "platform/DynamicStore.h"
#include "platform/AtomicFile.h"
#include "platform/Descriptor.h"
#include "platform/DynamicStoreBackend.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/RootLock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

constexpr const char* kStoreName = "dynamic-store.plist";
constexpr const char* kLockName = "dynamic-store.lock";

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

using Fd = Descriptor;

class FileBackend final : public store_detail::Backend {
public:
    explicit FileBackend(std::filesystem::path dir)
        : dir_(std::move(dir)), file_(dir_ / kStoreName), lock_(dir_ / kLockName) {}

    ~FileBackend() override {
        if (!watcher_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
        if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
        else watcher_.join();
        ::close(stopFd_);
        ::close(inotifyFd_);
    }

    bool canOpen(std::string& error) override {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        struct stat st {};
        if (::stat(dir_.c_str(), &st) != 0) {
            error = systemError(("Cannot open the dynamic store at " + dir_.string()).c_str());
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = "Cannot open the dynamic store at " + dir_.string() + ": not a directory";
            return false;
        }
        return true;
    }

    bool read(const std::function<void(const store_detail::Contents&)>& visit, std::string& error) override {
        std::lock_guard lock(cacheMutex_);
        if (!cacheCurrent(error)) return false;
        visit(cached_);
        return true;
    }

    bool write(const std::string& key, const PlistValue* value, std::string& error) override {
        return change(
            {key},
            [&](store_detail::Contents& contents) {
                auto it = contents.find(key);
                if (!value) {
                    if (it == contents.end()) {
                        error = store_detail::kNoKey;
                        return std::optional<bool>(false);
                    }
                    contents.erase(it);
                } else if (it != contents.end() && store_detail::sameValue(*it->second, *value)) {
                    return std::optional<bool>(true);
                } else {
                    contents[key] = std::make_shared<const PlistValue>(*value);
                }
                return std::optional<bool>();
            },
            error);
    }

    bool writeMany(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove,
                   std::string& error) override {
        std::vector<std::string> touched = remove;
        for (const auto& [key, value] : set) touched.push_back(key);
        return change(
            touched,
            [&](store_detail::Contents& contents) {
                if (store_detail::applyBatch(contents, set, remove).empty()) return std::optional<bool>(true);
                return std::optional<bool>();
            },
            error);
    }

private:
    // Under the lock: reads what the last writer left, lets `edit` change it, replaces the file.
    // `edit` gives a result to end with (nothing changed, nothing written), or nothing to go on and
    // write; it changes no key outside `touched`.
    template <class Edit>
    bool change(const std::vector<std::string>& touched, Edit&& edit, std::string& error) {
        RootLock held;
        std::string reason;
        if (!held.acquire(lock_, reason)) {
            error = "Cannot write the dynamic store: " + reason;
            return false;
        }
        std::lock_guard lock(cacheMutex_);
        if (!refresh(error)) return false;
        // The cache is edited in place, not copied: a write that does not land puts back what the
        // touched keys held.
        std::vector<std::pair<std::string, store_detail::SharedValue>> before;
        before.reserve(touched.size());
        for (const std::string& key : touched) {
            auto it = cached_.find(key);
            before.emplace_back(key, it == cached_.end() ? nullptr : it->second);
        }
        if (const std::optional<bool> done = edit(cached_)) return *done;
        std::string bytes;
        try {
            bytes = store_detail::encodeContents(cached_, digests_, &encoding_);
        } catch (const PlatformError& e) {
            error = e.what();
        }
        if (bytes.empty() || !replaceFile(bytes, error)) {
            for (auto& [key, value] : before) {
                if (value) cached_[key] = std::move(value);
                else cached_.erase(key);
            }
            // The digests may be those of the write that did not land; without them the next
            // read decodes every value, and keeps those that are unchanged.
            digests_.clear();
            return false;
        }
        cachedBytes_ = std::move(bytes);
        cacheChanges_.fetch_add(1, std::memory_order_release);
        // Read under the lock every writer takes and then written: the cache is the file, whatever
        // the watcher has woken for so far.
        currentAt_ = wakes_.load(std::memory_order_acquire);
        return true;
        // The lock is released when `held` ends; watchers of every process learn of the change
        // from the rename.
    }

protected:
    bool startWatching(std::string& error) override {
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0) {
            error = systemError("Cannot watch the dynamic store");
            return false;
        }
        if (::inotify_add_watch(inotifyFd_, dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
            error = systemError("Cannot watch the dynamic store");
            ::close(inotifyFd_);
            inotifyFd_ = -1;
            return false;
        }
        stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Taken after the watch is in place, so no change falls between the two.
        std::string ignored;
        {
            std::lock_guard lock(cacheMutex_);
            if (refresh(ignored)) seen_ = cached_;
            watching_ = true;
        }
        watcher_ = startBackgroundThread([this] { watch(); });
        return true;
    }

private:
    // Brings the cache up to the file's contents when it may be behind. Without a watcher every read
    // looks at the file. With one, the cache answers while the watcher has not woken since the cache
    // was last known to match the file (it counts each wake before it takes cacheMutex_): after one
    // wake one read looks, not every read until the watcher is done. Telling sessions what changed is
    // left to the watcher, which wakes for every change. Caller holds cacheMutex_.
    bool cacheCurrent(std::string& error) {
        if (!watching_) return refresh(error);
        const std::uint64_t wakes = wakes_.load(std::memory_order_acquire);
        if (cacheValid_ && currentAt_ == wakes) return true;
        if (!refresh(error)) return false;
        currentAt_ = wakes;
        return true;
    }

    // Reads the pending events; whether one concerns the store's file.
    bool takeEvents() {
        alignas(inotify_event) char buffer[16384];
        bool relevant = false;
        for (;;) {
            ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if ((event->mask & IN_Q_OVERFLOW) || (event->len && std::strcmp(event->name, kStoreName) == 0))
                    relevant = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return relevant;
    }

    // Brings the cache up to the file's contents. Caller holds cacheMutex_.
    bool refresh(std::string& error) {
        cacheValid_ = readFile(error);
        return cacheValid_;
    }

    bool readFile(std::string& error) {
        std::string bytes;
        return readBytes(bytes, error) && adopt(std::move(bytes), error);
    }

    // The file's bytes (none when there is no file); touches no cache, so needs no lock.
    bool readBytes(std::string& bytes, std::string& error) const {
        Fd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT) {
                error = systemError("Cannot read the dynamic store");
                return false;
            }
            return true;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > plist::kMaxBytes) {
            error = "Cannot read the dynamic store: not a regular file of acceptable size";
            return false;
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = systemError("Cannot read the dynamic store");
                return false;
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            if (bytes.size() > plist::kMaxBytes) {
                error = "Cannot read the dynamic store: file too large";
                return false;
            }
        }
        return true;
    }

    // Makes the cache what `bytes` hold. Caller holds cacheMutex_.
    bool adopt(std::string bytes, std::string& error) {
        // Compare bytes, not file identity: an inode and time stamp can repeat across replacements.
        if (bytes == cachedBytes_ && !bytes.empty()) return true;
        cacheChanges_.fetch_add(1, std::memory_order_release);
        if (bytes.empty()) {
            setCache({}, {});
            return true;
        }
        // What this code wrote decodes quickly, in place, and values whose encoding is unchanged
        // are kept; anything else goes through the checked parse.
        if (store_detail::decodeInto(bytes, cached_, digests_)) {
            cachedBytes_ = std::move(bytes);
            return true;
        }
        try {
            auto value = plist::parse(bytes);
            auto* dict = value.asDictionary();
            if (!dict) {
                error = plist::kParseError;
                return false;
            }
            store_detail::Contents contents;
            for (auto& [key, element] : *dict) {
                // An unchanged value stays the one already shared.
                auto it = cached_.find(key);
                if (it != cached_.end() && store_detail::sameValue(*it->second, element)) contents.emplace(key, it->second);
                else contents.emplace(key, std::make_shared<const PlistValue>(std::move(element)));
            }
            setCache(std::move(bytes), std::move(contents));
        } catch (const PlatformError& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    void setCache(std::string bytes, store_detail::Contents contents) {
        cachedBytes_ = std::move(bytes);
        cached_ = std::move(contents);
        digests_.clear();
    }

    bool replaceFile(const std::string& bytes, std::string& error) {
        std::string tmp = (dir_ / ".dynamic-store.plist.XXXXXX").string();
        Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
        if (fd.get() < 0) {
            error = systemError("Cannot write the dynamic store");
            return false;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = systemError("Cannot write the dynamic store");
                ::unlink(tmp.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // Readable by every user, as the application reads the store; only root writes it.
        if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0) {
            error = systemError("Cannot write the dynamic store");
            ::unlink(tmp.c_str());
            return false;
        }
        if (replaceRuntimeFile(tmp.c_str(), file_.c_str()) != 0) {
            error = systemError("Cannot write the dynamic store");
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
    }

    void watch() {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const std::uint64_t wake = wakes_.fetch_add(1, std::memory_order_acq_rel) + 1;
            const bool relevant = takeEvents();
            // Read before the lock is taken: most events are this process's own writes, whose bytes
            // the cache already holds, and sessions reading meanwhile then wait only for the comparison.
            // They are taken unless the cache took others since they were read: they may be older.
            const std::uint64_t changesBefore = cacheChanges_.load(std::memory_order_acquire);
            std::string bytes, error;
            const bool read = relevant && readBytes(bytes, error);
            std::vector<std::string> changed;
            {
                std::lock_guard lock(cacheMutex_);
                // Every event taken here is in the cache once this look is done.
                if (!relevant) {
                    // Nothing of the store's file: what the cache matched before, it still does.
                    if (cacheValid_ && currentAt_ == wake - 1) currentAt_ = wake;
                    continue;
                }
                const bool usable = read && (cacheChanges_.load(std::memory_order_relaxed) == changesBefore ||
                                             (cacheValid_ && !bytes.empty() && bytes == cachedBytes_));
                if (usable) cacheValid_ = adopt(std::move(bytes), error);
                else refresh(error);
                if (!cacheValid_) continue;
                currentAt_ = wake;
                changed = store_detail::catchUp(seen_, cached_);
            }
            publish(changed);
        }
    }

    std::filesystem::path dir_, file_, lock_;
    std::mutex cacheMutex_;
    std::string cachedBytes_;
    store_detail::Contents cached_;
    store_detail::Digests digests_; // of cached_'s values, where it was decoded or encoded here
    store_detail::Encoding encoding_; // what the last write here encoded, by key
    bool cacheValid_ = false; // the last look at the file succeeded
    bool watching_ = false;   // inotifyFd_ is set up (both guarded by cacheMutex_)
    std::atomic<std::uint64_t> wakes_{0}; // times the watcher woke
    std::uint64_t currentAt_ = 0;           // wakes_ when the cache last matched the file
    std::atomic<std::uint64_t> cacheChanges_{0}; // times the cache took other bytes (under cacheMutex_)
    store_detail::Contents seen_; // what sessions were last told about
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread watcher_;
};

} // namespace

std::shared_ptr<DynamicStore> makeFileDynamicStore(const std::filesystem::path& directory) {
    return std::make_shared<store_detail::BackendStore>(std::make_shared<FileBackend>(directory));
}

std::shared_ptr<DynamicStore> systemDynamicStore() {
    static std::mutex mutex;
    // Kept for the life of the process, one per root (tests switch roots).
    static auto* stores = new std::map<std::filesystem::path, std::shared_ptr<DynamicStore>>();
    auto dir = path("/var/run/platform");
    std::lock_guard lock(mutex);
    auto& store = (*stores)[dir];
    if (!store) store = makeFileDynamicStore(dir);
    return store;
}

} // namespace tarnvik::platform
