/*
 * Loads, changes and stores a small set of temporary VPN overrides as a binary property list, with
 * one exclusive file lock held over the whole cycle. transact() opens the directory and the lock,
 * then runs load(), the caller's body and, if the set changed, save(). Both helpers apply the same
 * record checks and work relative to one directory descriptor, so they act in the very directory
 * that was examined. update() and read() end in transact() too, which is why a nested call from a
 * body would wait forever for the lock its own caller holds.
 */
#include "routing/SessionOverrideStore.h"

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/Configuration.h"
#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik {

namespace {

const char* const kLockName = "sessions.lock";
const char* const kStateName = "sessions.plist";
const char* const kUnsafeState = "Unsafe runtime state";

// Takes the error number as an argument, so that building the message cannot change it before
// strerror() reads it.
[[noreturn]] void platformError(const std::string& what, const std::filesystem::path& path, int error) {
    throw PlatformError("Cannot " + what + " \"" + path.string() + "\": " + std::strerror(error));
}

// The mask 077 covers the group and other bits: 0600 and 0700 pass, while 0640 leaves 040 and
// fails.
bool trusted(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & 077) == 0; }

using platform::Descriptor;

// Holds the exclusive lock; every exit unlocks before the descriptor closes.
class HeldLock {
public:
    // Expects a lock that is already held. The descriptor is borrowed and must outlive this
    // object.
    explicit HeldLock(int fd) : fd_(fd) {}
    ~HeldLock() { ::flock(fd_, LOCK_UN); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// The checks the reader applies to every stored record; the writer applies them too, so that it
// never stores what every later read would refuse.
void checkRecords(const SessionOverrides& set) {
    // 64 records are accepted, 65 are refused.
    if (set.records.size() > SessionOverrideStore::kMaxRecords) throw HelperError("Too many temporary overrides");
    for (const auto& [binding, record] : set.records) {
        if (!validTemporaryBinding(binding)) throw HelperError("Invalid temporary VPN binding");
        record.session.validate();
        if (!isUUIDText(record.id)) throw HelperError("Invalid runtime request identifier");
    }
}

SessionOverrides load(int directory, const std::filesystem::path& path, uid_t owner) {
    struct stat st {};
    // Following links: a dangling link counts as no file and is replaced by the next write.
    if (::fstatat(directory, kStateName, &st, 0) != 0) {
        // No file yet is an empty set, not an error.
        if (errno == ENOENT) return {};
        platformError("examine", path, errno);
    }
    // The stat above followed links, so a link with an existing target gets this far and fails
    // here with ELOOP. O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file
    // check below then refuses.
    const Descriptor file(::openat(directory, kStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) throw HelperError(kUnsafeState);
        platformError("open", path, errno);
    }
    // Judged on the open descriptor, since the name could have passed to another file after the
    // first stat.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st, owner) ||
        static_cast<std::size_t>(st.st_size) > SessionOverrideStore::kMaxFileBytes)
        throw HelperError(kUnsafeState);
    std::string bytes;
    char buffer[16384];
    while (true) {
        const auto n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            platformError("read", path, errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat(), so the limit is applied again to the bytes really read.
        if (bytes.size() > SessionOverrideStore::kMaxFileBytes) throw HelperError(kUnsafeState);
    }
    auto set = SessionOverrides::fromPlist(plist::parse(bytes));
    checkRecords(set);
    return set;
}

// The counter keeps threads of one process apart, and the random part helps when a process number
// is reused. The form, for example .sessions.plist.812.0.4711, has to stay in step with
// isTemporaryName().
std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random(std::random_device{}());
    return ".sessions.plist." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(random() % 1000000007u);
}

// Writes through a temporary file that has its final mode from the start, then renames it into
// place, so the file the reader sees is always complete and never more open than 0600.
void save(int directory, const std::filesystem::path& path, const SessionOverrides& set) {
    // Checks and encoding come before the temporary file exists, so a refused set leaves the
    // stored file as it was and nothing to clean up.
    checkRecords(set);
    const auto bytes = plist::toBinary(set.toPlist());
    if (bytes.size() > SessionOverrideStore::kMaxFileBytes) throw HelperError(kUnsafeState);
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        name = temporaryName();
        fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try. Attempts 0 to 16 may fail that way;
        // attempt 17 gives up.
        if (fd < 0 && (errno != EEXIST || attempt > 16)) platformError("create a temporary file beside", path, errno);
    }
    const Descriptor file(fd);
    try {
        // The umask can take bits away from the mode given to openat(); this sets exactly 0600.
        if (::fchmod(fd, 0600) != 0) platformError("set the mode of a temporary file beside", path, errno);
        std::size_t written = 0;
        while (written < bytes.size()) {
            // write() may accept fewer bytes than asked, so each round goes on from the first
            // unwritten byte.
            const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                platformError("write", path, errno);
            }
            written += static_cast<std::size_t>(n);
        }
        // Contents are flushed before the rename, so that the final name is not given to data
        // still waiting to be written.
        if (::fsync(fd) != 0) platformError("write", path, errno);
        if (::renameat(directory, name.c_str(), directory, kStateName) != 0) platformError("replace", path, errno);
    } catch (...) {
        ::unlinkat(directory, name.c_str(), 0);
        throw;
    }
}

} // namespace

PlistValue SessionOverride::toPlist() const {
    PlistDict d{{"id", id}, {"session", session.toPlist()}, {"enabled", enabled}, {"acknowledged", acknowledged}};
    if (error) d["error"] = *error;
    return d;
}

SessionOverride SessionOverride::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "SessionOverride");
    return {d.string("id"), ConnectionSession::fromPlist(d.value("session")), d.boolean("enabled"),
            d.boolean("acknowledged"), d.optionalString("error")};
}

void SessionOverrides::prune(const std::map<std::string, ConnectionSession>& active) {
    std::erase_if(records, [&](const auto& entry) {
        auto live = active.find(entry.first);
        return live == active.end() || !(live->second == entry.second.session);
    });
}

bool SessionOverrides::effective(const std::string& binding, const std::optional<ConnectionSession>& session,
                                 bool configured) const {
    if (!session) return configured;
    auto it = records.find(binding);
    // A record from an earlier session of the same binding does not count, even if prune() has not
    // run yet.
    if (it == records.end() || !(it->second.session == *session)) return configured;
    return it->second.enabled;
}

PlistValue SessionOverrides::toPlist() const {
    PlistDict map;
    for (const auto& [binding, record] : records) map[binding] = record.toPlist();
    return PlistDict{{"records", std::move(map)}};
}

SessionOverrides SessionOverrides::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "SessionOverrides");
    SessionOverrides set;
    for (const auto& [binding, record] : d.dictionary("records")) set.records.emplace(binding, SessionOverride::fromPlist(record));
    return set;
}

SessionOverrides SessionOverrideStore::read() const {
    // The body only copies the set, so transact() finds no change and skips save(). A missing
    // directory or lock file is still created.
    return update([](SessionOverrides& set) { return set; });
}

void SessionOverrideStore::transact(const std::function<void(SessionOverrides&)>& body) const {
    const uid_t owner = privileged_ ? 0 : ::geteuid();
    if (directory_.native().find('\0') != std::string::npos)
        throw PlatformError("Cannot use a runtime directory whose path contains NUL.");
    struct stat st {};
    // Another thread or process may create it at the same moment; the checks below judge the result.
    if (::stat(directory_.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(directory_.c_str(), 0700) != 0 &&
        errno != EEXIST)
        platformError("create the runtime directory", directory_, errno);

    // The directory is checked on the descriptor that every later step goes through.
    const Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0 || ::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !trusted(st, owner))
        throw HelperError("Unsafe runtime directory");

    // The lock has a file of its own because save() replaces sessions.plist by rename: a lock on
    // that file would stay with the old inode, and another process could lock the new one
    // meanwhile.
    const Descriptor lock(::openat(directory.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) throw HelperError("Cannot open runtime lock");
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st, owner))
        throw HelperError("Unsafe runtime lock");
    int locked;
    while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) throw HelperError("Cannot lock runtime state");
    const HeldLock held(lock.get());

    const auto path = directory_ / kStateName;
    auto set = load(directory.get(), path, owner);
    // Kept for comparison, so that a body that changes nothing causes no write.
    const auto loaded = set;
    body(set);
    if (set == loaded) return;
    save(directory.get(), path, set);
}

bool SessionOverrideStore::isTemporaryName(const std::string& name) {
    static const std::regex pattern("^\\.sessions\\.plist\\.[0-9]+\\.[0-9]+\\.[0-9]+$");
    return std::regex_match(name, pattern);
}

} // namespace tarnvik
