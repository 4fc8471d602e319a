#include "platform/InterfaceIndex.h"
#include "platform/AtomicFile.h"
#include "platform/FileContents.h"

#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/RootLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <net/if.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

std::mutex lookupMutex;
std::shared_ptr<const InterfaceIndex>& lookup() {
    static std::shared_ptr<const InterfaceIndex> l;
    return l;
}

// The simulated table; empty when the file is missing or unreadable.
PlistDict readTable(const std::filesystem::path& file) {
    try {
        auto value = plist::parse(readFile(file));
        if (auto* dict = value.asDictionary()) return std::move(*dict);
    } catch (const PlatformError&) {
    }
    return {};
}

// Read-modify-write of the table under a lock beside it, replaced through a temporary file.
template <class Change>
void changeTable(const std::filesystem::path& file, Change&& change) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const auto lockPath = file.string() + ".lock";
    RootLock held;
    if (std::string reason; !held.acquire(lockPath, reason))
        throw PlatformError("Cannot update \"" + file.string() + "\": " + reason);
    auto table = readTable(file);
    change(table);
    writeFileAtomically(file, plist::toXML(table), 0644);
}

} // namespace

std::shared_ptr<const InterfaceIndex> InterfaceIndex::current() {
    std::lock_guard guard(lookupMutex);
    if (!lookup()) lookup() = std::make_shared<SystemInterfaceIndex>();
    return lookup();
}

void InterfaceIndex::setCurrentForTesting(std::shared_ptr<const InterfaceIndex> replacement) {
    std::lock_guard guard(lookupMutex);
    lookup() = std::move(replacement);
}

std::filesystem::path SystemInterfaceIndex::simulatedInterfacesPath() {
    return path("/var/run/platform/interfaces.plist");
}

// What identifies one version of the table's file: it is replaced by a rename, so every version is
// another inode with its own change time. While its directory is watched, the file is looked at
// again only after an event that names it (a writer's event is queued before its rename returns, so
// a lookup after a change always sees it); without a watch (no directory yet) every lookup looks.
struct SystemInterfaceIndex::Cache {
    std::mutex mutex;
    bool present = false;
    bool valid = false;
    struct stat stamp {};
    PlistDict table;
    int inotify = -1;
    bool watching = false;

    ~Cache() {
        if (inotify >= 0) ::close(inotify);
    }

    bool same(bool exists, const struct stat& st) const {
        if (!valid || exists != present) return false;
        if (!exists) return true;
        return st.st_dev == stamp.st_dev && st.st_ino == stamp.st_ino && st.st_size == stamp.st_size &&
               st.st_mtim.tv_sec == stamp.st_mtim.tv_sec && st.st_mtim.tv_nsec == stamp.st_mtim.tv_nsec &&
               st.st_ctim.tv_sec == stamp.st_ctim.tv_sec && st.st_ctim.tv_nsec == stamp.st_ctim.tv_nsec;
    }

    // Set up before the file is looked at, so that no change falls between the two.
    void watch(const std::filesystem::path& directory) {
        if (inotify < 0) inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) return;
        watching = ::inotify_add_watch(inotify, directory.c_str(),
                                       IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
    }

    // Takes the queued events: whether one may have changed the file. A watch that ended (the
    // directory went) or lost events counts as a change, and lookups look at the file until the
    // directory can be watched again.
    bool changed(const std::string& name) {
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        for (;;) {
            const ssize_t n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    watching = false;
                    relevant = true;
                } else if (event->len && name == event->name) {
                    relevant = true;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (!watching && inotify >= 0) {
            ::close(inotify);
            inotify = -1;
        }
        return relevant;
    }
};

SystemInterfaceIndex::SystemInterfaceIndex(std::filesystem::path simulated)
    : simulated_(std::move(simulated)), cache_(std::make_unique<Cache>()) {}

SystemInterfaceIndex::~SystemInterfaceIndex() = default;

std::uint32_t SystemInterfaceIndex::index(const std::string& name) const {
    // A C string would end at the NUL and name another interface.
    if (name.empty() || name.find('\0') != std::string::npos) return 0;
    std::optional<std::int64_t> simulated;
    {
        std::lock_guard lock(cache_->mutex);
        const bool current = cache_->valid && cache_->watching && !cache_->changed(simulated_.filename().string());
        if (!current) {
            if (!cache_->watching) cache_->watch(simulated_.parent_path());
            struct stat st {};
            const bool exists = ::stat(simulated_.c_str(), &st) == 0;
            if (!cache_->same(exists, st)) {
                // Stamped before the read: a change during it gives a new stamp and another read.
                cache_->table = exists ? readTable(simulated_) : PlistDict{};
                cache_->present = exists;
                cache_->stamp = st;
                cache_->valid = true;
            }
        }
        if (auto it = cache_->table.find(name); it != cache_->table.end())
            if (const auto* i = it->second.asInteger()) simulated = *i;
    }
    if (simulated && *simulated > 0 && *simulated <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(*simulated);
    return ::if_nametoindex(name.c_str());
}

void SystemInterfaceIndex::addSimulated(const std::string& name, std::uint32_t index, const std::filesystem::path& file) {
    changeTable(file, [&](PlistDict& table) { table[name] = PlistValue(static_cast<std::int64_t>(index)); });
}

void SystemInterfaceIndex::removeSimulated(const std::string& name, const std::filesystem::path& file) {
    changeTable(file, [&](PlistDict& table) { table.erase(name); });
}

} // namespace tarnvik::platform
