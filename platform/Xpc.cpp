/*
 * Carries remote calls between processes as length-prefixed binary plists over Unix stream
 * sockets. A Listener accepts peers, checks their user and code, asks its delegate and hands each
 * on as a server-side Connection; a client Connection dials the same socket path, checks the
 * service on its first bytes and holds its calls until an "accept" message arrives. Connection
 * state belongs to one event-loop thread, so public methods post work to it, while configuration
 * and peer identity sit behind a mutex. Hashing of peers and parsing of their messages run on two
 * further threads that post results back. Messages flow only after resume().
 */
#include "platform/Xpc.h"
#include "platform/FileContents.h"

#include "platform/CodeSigning.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/PlistCodec.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tarnvik::platform::xpc {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

// Set once by startLoop() on the thread it starts, so that runOnLoop() can tell whether waiting
// for posted work would mean waiting for itself.
thread_local bool onXpcThread = false;

// An event loop on a thread of its own that lives as long as the process; every signal is
// blocked in it.
struct Loop {
    // The hint of 1 tells Asio that a single thread runs this context. The guard below keeps run()
    // from returning while nothing is queued, and is built from io, so io must stay declared
    // first.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

Loop* startLoop(bool xpcThread) {
    // Never freed, because the detached thread goes on using it until the process ends.
    auto* l = new Loop;
    std::thread([l, xpcThread] {
        // A signal mask belongs to a thread, so it is set on the new thread itself, before the
        // first handler runs.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        onXpcThread = xpcThread;
        l->io.run();
    }).detach();
    return l;
}

// The platform's one XPC thread: connections, handlers, exported objects and replies.
asio::io_context& loop() {
    // A function-local static starts the thread on first use and only once, even when several
    // threads ask together. Being a plain pointer, it has no destructor to run at exit while the
    // thread is still busy.
    static Loop* instance = startLoop(true);
    return instance->io;
}

// Where listeners check the code of new peers, so that hashing an executable never holds the
// peers already admitted.
asio::io_context& admissionLoop() {
    static Loop* instance = startLoop(false);
    return instance->io;
}

// Where peers' messages are parsed, so that a costly one holds up neither reading nor admitting
// the other connections.
asio::io_context& parseLoop() {
    static Loop* instance = startLoop(false);
    return instance->io;
}

// What a peer's message of `length` bytes may expand to. Shared references let a few kilobytes
// stand for a million values; the requests of a service are a handful.
plist::ParseLimits messageBudget(std::size_t length) { return {64 + 4 * length, 4096 + 16 * length}; }

// Runs `work` on the XPC thread and waits for it (at once when already there).
void runOnLoop(const std::function<void()>& work) {
    // Posting and waiting here would block the one thread that could run the work.
    if (onXpcThread) {
        work();
        return;
    }
    // The posted lambda may capture by reference, since this frame stays alive until set_value()
    // has released the wait.
    std::promise<void> done;
    asio::post(loop(), [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// lstat() does not follow links, so a symbolic link fails S_ISDIR even if its target would pass.
// Mode 0755 owned by root is accepted; 0775 is not, because of the group write bit.
bool trustedDirectory(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The same rule as for directories, applied to a regular file; a link to one is refused.
bool trustedFile(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Throws on text that does not parse. The setters call this before taking their lock, so a refused
// text leaves the earlier requirement in force.
std::optional<SecRequirement> parseRequirement(const std::string& text) {
    std::optional<SecRequirement> requirement;
    if (CodeSigning::system().createRequirementWithString(text, 0, requirement) != errSecSuccess) {
        throw PlatformError("Invalid code-signing requirement: " + text);
    }
    return requirement;
}

// Hashes of executables already checked, by the file's identity, size and times: a file that
// keeps all of them has kept its bytes.
class HashCache {
public:
    using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, long, std::int64_t, long>;
    // The change time is part of the key because a program can set the modification time back at
    // will, while the change time moves with each write or metadata change.
    static Key key(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
    }
    // Returns a copy, so the caller can use the hash after the lock is released and after add()
    // has emptied the map.
    std::optional<PlistData> find(const Key& k) {
        std::lock_guard lock(mutex_);
        auto it = hashes_.find(k);
        if (it == hashes_.end()) return std::nullopt;
        return it->second;
    }
    void add(const Key& k, PlistData hash) {
        std::lock_guard lock(mutex_);
        // Entries only save work, so emptying the whole map at 256 bounds its size at no cost but
        // hashing some files again.
        if (hashes_.size() >= kEntries) hashes_.clear();
        hashes_[k] = std::move(hash);
    }

private:
    static constexpr std::size_t kEntries = 256;
    std::mutex mutex_;
    std::map<Key, PlistData> hashes_;
};

// Left allocated for the life of the process: the loop threads are never joined and may still look
// up a hash during exit.
HashCache& hashCache() {
    static auto* cache = new HashCache;
    return *cache;
}

// Whether the executable meets the requirement: a regular, executable file of at most
// kMaxExecutableSize bytes whose hash is the required one.
bool executableMeets(const fs::path& exe, const SecRequirement& requirement) {
    // O_NONBLOCK keeps the open from hanging if the path names a FIFO; fstat() below then rejects
    // it for not being a regular file.
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Closes the descriptor on each of the returns that follow.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // One execute bit for owner, group or others is enough. The size is checked before hashing, so
    // an oversized file costs no reading.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxExecutableSize)
        return false;
    // The key comes from the open descriptor that is also hashed, not from the path, so both
    // describe the same file even if the path is replaced meanwhile.
    const auto key = HashCache::key(st);
    auto hash = hashCache().find(key);
    if (!hash) {
        hash = codeDirectoryHashOfDescriptor(fd);
        if (!hash) return false;
        // Kept only when the file did not change while it was read.
        struct stat after {};
        if (::fstat(fd, &after) == 0 && HashCache::key(after) == key) hashCache().add(key, *hash);
    }
    // A hash that was not cached is still compared, since it describes the bytes that were read.
    return *hash == requirement.cdhash;
}

// The connections of each user that await admission or hold a partial message.
class UserSlots {
public:
    // The count is per user id. The listener keeps two of these objects, one for pending peers and
    // partial messages, one for open connections. Both the XPC thread and others may drop a hold,
    // hence the mutex.
    explicit UserSlots(std::size_t limit) : limit_(limit) {}
    bool take(uid_t user) {
        std::lock_guard lock(mutex_);
        auto& n = held_[user];
        // With a limit of 2 a user's count goes 0, 1, 2, and the third take() is refused without
        // changing it.
        if (n >= limit_) return false;
        ++n;
        return true;
    }
    void give(uid_t user) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(user);
        // Giving back for a user who holds nothing is ignored, so the count cannot wrap below
        // zero.
        if (it == held_.end()) return;
        // Erased at zero, so users who have come and gone leave no entry behind.
        if (--it->second == 0) held_.erase(it);
    }
    // One slot, given back when the last copy of the result goes; null when the user has none left.
    static std::shared_ptr<void> hold(const std::shared_ptr<UserSlots>& slots, uid_t user) {
        // Holds the UserSlots object itself, so a slot goes back to the object it was taken from
        // even after setLimits() has put a new one in the listener. Not copyable, or the slot
        // would be given back twice.
        struct Held {
            Held(std::shared_ptr<UserSlots> s, uid_t u) : slots(std::move(s)), user(u) {}
            Held(const Held&) = delete;
            Held& operator=(const Held&) = delete;
            ~Held() { slots->give(user); }
            std::shared_ptr<UserSlots> slots;
            uid_t user;
        };
        if (!slots->take(user)) return nullptr;
        return std::make_shared<Held>(slots, user);
    }

private:
    std::mutex mutex_;
    std::size_t limit_;
    std::map<uid_t, std::size_t> held_;
};

// Four length bytes, most significant first, then the binary plist. A body of 258 bytes (0x102) is
// preceded by 0, 0, 1, 2. processFrames() undoes this on the other side. Throws Error when the
// body exceeds kMaxMessageSize, the same bound the reader applies.
std::string frame(const PlistValue& message) {
    std::string body = plist::toBinary(message);
    if (body.size() > kMaxMessageSize) throw Error{kErrorMessageTooLarge, "The message is too large to send."};
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
}

// A plist array has no null, so each value travels in a dictionary of its own: the values 5 and
// null become [{value: 5}, {}].
PlistArray wrapValues(const Values& values) {
    PlistArray out;
    for (const auto& v : values) {
        PlistDict box;
        if (v) box["value"] = *v;
        out.emplace_back(std::move(box));
    }
    return out;
}

// The values of a message, checked against the declared types; nullopt when they do not fit.
std::optional<Values> unwrapValues(const PlistValue* array, const std::vector<PlistValue::Type>& types,
                                   bool nullable) {
    // A missing array, another type in its place and a wrong number of values are treated alike.
    if (!array || !array->asArray() || array->asArray()->size() != types.size()) return std::nullopt;
    Values out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto* box = (*array->asArray())[i].asDictionary();
        if (!box || box->size() > 1) return std::nullopt;
        auto it = box->find("value");
        if (it == box->end()) {
            // Null is spelled only as an empty box. A box with some other key is refused even
            // where null is allowed.
            if (!nullable || !box->empty()) return std::nullopt;
            out.emplace_back(std::nullopt);
            continue;
        }
        // The type must match exactly; nothing is converted.
        if (it->second.type() != types[i]) return std::nullopt;
        out.emplace_back(it->second);
    }
    return out;
}

// The sender's counterpart of unwrapValues(), applied before encoding. Arguments of calls may not
// be null, values of replies may.
bool valuesFit(const Values& values, const std::vector<PlistValue::Type>& types, bool nullable) {
    if (values.size() != types.size()) return false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (!values[i]) {
            if (!nullable) return false;
        } else if (values[i]->type() != types[i]) {
            return false;
        }
    }
    return true;
}

// A missing field and one of another type both give nullopt, so callers need only one check.
std::optional<std::int64_t> integerField(const PlistDict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.asInteger()) return std::nullopt;
    return *it->second.asInteger();
}

// The result points into the dictionary and is valid only as long as that message is.
const std::string* stringField(const PlistDict& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}

sockaddr_un socketAddress(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating NUL, which memcpy() copies through the + 1. With the
    // 108 bytes of sun_path on Linux, the longest path that fits has 107.
    if (path.native().size() >= sizeof(addr.sun_path)) {
        throw PlatformError("The service socket path is too long: " + path.string());
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

// The service directory, created root-owned when missing; refused when not trustworthy.
fs::path preparedServiceDirectory() {
    fs::path dir = serviceDirectory();
    std::error_code ec;
    // create_directories() returns true only if it made something, so the mode is set on a new
    // directory, whatever the umask left, and an existing one keeps its mode and is judged as it
    // stands.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
    if (!trustedDirectory(dir)) throw PlatformError("Untrusted service directory: " + dir.string());
    return dir;
}

// Binds and listens on the service's socket, replacing a stale one nobody serves.
int bindSocket(const std::string& serviceName) {
    // The name becomes one component below the service directory; a slash or ".." would lead out
    // of it.
    if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." ||
        serviceName == "..") {
        throw PlatformError("Invalid service name: " + serviceName);
    }
    preparedServiceDirectory();
    const fs::path path = servicePath(serviceName);
    const sockaddr_un addr = socketAddress(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Anything but a socket is left in place rather than unlinked.
        if (!S_ISSOCK(st.st_mode)) throw PlatformError("The service path is not a socket: " + path.string());
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection that succeeds shows that somebody is listening. Otherwise the file is a
        // leftover and is unlinked, since bind() fails on a path that exists.
        bool served = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (served) throw PlatformError("The service is already registered: " + serviceName);
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PlatformError(std::string("Cannot create the service socket: ") + std::strerror(errno));
    // Connecting to a Unix socket takes write permission on its file, so mode 0666 lets all users
    // reach it; who is served is decided later, in Listener::Impl::admit(). The mode is set before
    // listen(), while nobody can connect yet.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw PlatformError("Cannot register the service " + serviceName + ": " + std::strerror(err));
    }
    return fd;
}

// A descriptor handed over by launchd for this service, checked to be its listening socket.
int activatedSocket(const std::string& serviceName) {
    const char* name = std::getenv("TARNVIK_XPC_LISTEN_NAME");
    const char* fdText = std::getenv("TARNVIK_XPC_LISTEN_FD");
    // A mismatch returns before the variables are removed, so another listener in this process can
    // still claim them. On a match they are unset, so neither a second listener nor a child
    // process takes the descriptor again.
    if (!name || !fdText || serviceName != name) return -1;
    char* end = nullptr;
    long fd = std::strtol(fdText, &end, 10);
    ::unsetenv("TARNVIK_XPC_LISTEN_NAME");
    ::unsetenv("TARNVIK_XPC_LISTEN_FD");
    // Trailing text is refused: "12x" leaves end at the x. The bound of 1 << 20 also ensures that
    // the value fits an int before the casts below.
    if (!end || *end || fd < 0 || fd > 1 << 20) return -1;
    int listening = 0;
    socklen_t len = sizeof(listening);
    sockaddr_un addr{};
    socklen_t addrLen = sizeof(addr);
    // The number alone proves nothing, so the descriptor must be a listening Unix socket bound to
    // this service's own path. On -1 the Listener binds a socket itself.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
        addr.sun_family != AF_UNIX || servicePath(serviceName) != fs::path(addr.sun_path)) {
        return -1;
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// The defaults match no admitted peer: both sides demand a pid above 0.
struct Credentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

} // namespace

fs::path serviceDirectory() { return platform::path("/var/run/platform/xpc"); }

// Listener and client both build the path here, which is what makes them meet at the same socket
// file.
fs::path servicePath(const std::string& serviceName) { return serviceDirectory() / serviceName; }

// Searches the launch daemon plists for a job that declares the service and returns the program it
// names. admitService() uses it when the running service's own executable may not be opened. Gives
// nullopt when no job qualifies.
std::optional<fs::path> installedProgram(const std::string& serviceName) {
    const fs::path dir = platform::path("/Library/LaunchDaemons");
    std::error_code ec;
    if (!trustedDirectory(dir)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const fs::path& file = entry.path();
        // Checked before reading: only root-owned files that others cannot write count, and the
        // size bound keeps a huge file out of memory.
        if (file.extension() != ".plist" || !trustedFile(file) || fs::file_size(file, ec) > kMaxMessageSize) continue;
        PlistValue job;
        try {
            job = plist::parse(readFile(file));
        } catch (const PlatformError&) {
            // One unreadable or malformed plist does not end the search.
            continue;
        }
        const auto* services = job.find("MachServices");
        if (!services || !services->find(serviceName)) continue;
        const std::string* program = nullptr;
        if (const auto* p = job.find("Program")) program = p->asString();
        // "Program" takes precedence; without a string there, the first of "ProgramArguments"
        // names the executable.
        if (!program) {
            const auto* args = job.find("ProgramArguments");
            if (args && args->asArray() && !args->asArray()->empty()) program = args->asArray()->front().asString();
        }
        if (!program) continue;
        fs::path resolved = platform::path(*program);
        // A job whose program fails the check is passed over, and the search goes on with the next
        // plist.
        if (trustedFile(resolved)) return resolved;
    }
    return std::nullopt;
}

// The pointer leads into the interface's own vector, so it must not outlive that Interface or a
// change to its methods. Null for an unknown selector.
const Method* Interface::method(const std::string& selector) const {
    for (const auto& m : methods) {
        if (m.selector == selector) return &m;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connections

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    enum class Role { Client, Server };
    // A client goes from Initial to Connecting on resume(), to Connected on the "accept" message
    // and to Idle when an established connection is lost; the next call dials again from Idle. A
    // server goes straight from Initial to Connected. Invalid is final for both.
    enum class State { Initial, Connecting, Connected, Idle, Invalid };

    // The types are kept with the block, so an answer is checked against the interface the call
    // was made under, even if another has been set since.
    struct PendingReply {
        ReplyBlock reply;
        std::vector<PlistValue::Type> types;
    };

    Role role;
    std::string serviceName;
    std::uint64_t options = 0;

    // Guarded by mutex: configuration, handlers and the peer's identity.
    mutable std::mutex mutex;
    std::optional<SecRequirement> requirement;
    std::optional<Interface> remoteInterface;
    Interface exportedInterface;
    std::shared_ptr<ExportedObject> exported;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    uid_t peerUid = static_cast<uid_t>(-1);
    pid_t peerPid = 0;
    bool resumed = false;

    // XPC thread only.
    State state = State::Initial;
    std::unique_ptr<stream_protocol::socket> socket;
    // Raised whenever the socket is closed or replaced. Asynchronous handlers carry the value they
    // started with; if it differs on completion, their result belongs to an earlier socket and is
    // dropped.
    std::uint64_t generation = 0;
    // Bytes received and not yet consumed. It begins at a frame boundary, because complete frames
    // are erased from the front.
    std::string input;
    // Whole frames in sending order; the front one is being written while `writing` is set.
    std::deque<std::string> output;
    bool writing = false;
    bool admitted = false; // client: the service's identity has been checked
    std::vector<std::string> waiting; // client frames held until the service is admitted
    std::map<std::int64_t, PendingReply> replies;
    // Atomic because RemoteProxy::call() draws ids on the caller's thread, before anything is
    // posted.
    std::atomic<std::int64_t> nextId{1};
    // Client, while the service's connection queue is full: redialled with growing pauses.
    static constexpr std::chrono::milliseconds kFirstBusyPause{2};
    // Doubling from 2 ms gives pauses of 2, 4, 8, 16, 32 and then 50 ms, as 64 is cut to this
    // limit.
    static constexpr std::chrono::milliseconds kLastBusyPause{50};
    static constexpr std::chrono::seconds kBusyServiceWait{5};
    std::chrono::steady_clock::time_point busySince;
    std::chrono::milliseconds busyPause = kFirstBusyPause;
    // Client, while nothing listens on the service: launchd is asked to start its job, and the
    // service dialled again with growing pauses until it listens or launchd has no job to start.
    static constexpr std::chrono::milliseconds kFirstLaunchPause{10};
    // The pauses run 10, 20, 40, 80, 160 and then 250 ms.
    static constexpr std::chrono::milliseconds kLastLaunchPause{250};
    static constexpr std::chrono::seconds kLaunchWait{60};
    // Empty until launchd is first asked, so the wait is measured from that request and not from
    // the first dial.
    std::optional<std::chrono::steady_clock::time_point> launchSince;
    std::chrono::milliseconds launchPause = kFirstLaunchPause;
    // One timer serves both kinds of retry, as only one can be pending at a time.
    std::unique_ptr<asio::steady_timer> retryTimer;

    // Server side, XPC thread only: the listener's limits and this connection's use of them.
    ListenerLimits limits;
    std::shared_ptr<UserSlots> slots;
    std::size_t inFlight = 0;     // calls handed to the exported object and not answered yet
    std::size_t queuedBytes = 0;  // bytes of `output` not written yet
    bool readingPaused = false;   // stopped reading until the peer's calls or replies drain
    std::shared_ptr<Impl> pausedSelf; // while paused nothing else may be waiting on the socket
    bool holdingSlot = false;     // a partial message counts among the user's slots
    std::shared_ptr<void> userConnection; // this connection among the user's connections
    bool parsing = false;         // a message is on the parsing thread
    std::uint64_t framesDone = 0;
    std::optional<std::uint64_t> partialSince; // framesDone when the partial message began
    std::unique_ptr<asio::steady_timer> partialTimer;
    std::unique_ptr<asio::steady_timer> drainTimer;

    Impl(Role r, std::string name, std::uint64_t opts) : role(r), serviceName(std::move(name)), options(opts) {}

    // ---- client side ----

    void connect() {
        // Starts a fresh attempt with new retry clocks. `waiting` and `replies` are left alone on
        // purpose: they hold the calls made before the connection existed, which go out on
        // admission.
        ++generation;
        state = State::Connecting;
        admitted = false;
        input.clear();
        output.clear();
        writing = false;
        busySince = std::chrono::steady_clock::now();
        busyPause = kFirstBusyPause;
        launchSince.reset();
        launchPause = kFirstLaunchPause;
        dial();
    }

    void dial() {
        // Checked on each dial, retries included. Without the privileged option, or with a
        // directory others could alter, the connection ends before a socket is opened.
        if (!(options & kConnectionPrivileged) || !trustedDirectory(serviceDirectory())) {
            invalidateNow();
            return;
        }
        sockaddr_un addr{};
        try {
            addr = socketAddress(servicePath(serviceName));
        } catch (const PlatformError&) {
            invalidateNow();
            return;
        }
        socket = std::make_unique<stream_protocol::socket>(loop());
        asio::error_code ec;
        // Created by hand so that close-on-exec and non-blocking are set from the start. assign()
        // passes ownership to the Asio socket; if it fails, the descriptor is still ours to close.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            socket->assign(stream_protocol(), fd, ec);
            if (ec) ::close(fd);
        }
        // Requested before connecting, so that the service's first bytes already carry their
        // sender's credentials; drain() drops a chunk that comes without them.
        int on = 1;
        if (fd < 0 || ec || ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            invalidateNow();
            return;
        }
        auto self = shared_from_this();
        const auto gen = generation;
        socket->async_connect(stream_protocol::endpoint(addr.sun_path), [self, gen](const asio::error_code& error) {
            // A closed socket still completes its connect with an error, which must not touch the
            // attempt that replaced it.
            if (gen != self->generation || self->state != State::Connecting) return;
            // The kernel refuses a connection while the service's queue is full (another
            // process may be flooding it); that is a wait, not a refusal. Asio reports it as
            // ENOBUFS.
            if ((error == asio::error::no_buffer_space || error == asio::error::try_again) &&
                std::chrono::steady_clock::now() - self->busySince < kBusyServiceWait) {
                self->redialLater(self->busyPause);
                self->busyPause = std::min(self->busyPause * 2, kLastBusyPause);
                return;
            }
            // No socket, or one nobody listens on: the service's job is not running.
            if (error == asio::error_code(ENOENT, asio::system_category()) ||
                error == asio::error::connection_refused) {
                self->askLaunchd();
                return;
            }
            if (error) {
                self->invalidateNow();
                return;
            }
            // The state stays Connecting although the socket is up. Calls are held until the
            // service has been checked and its "accept" message has arrived.
            self->readMore(gen);
        });
    }

    // Through the system services, since only root may start a job; they start only the loaded,
    // enabled job that declares this service. The system services' own service has nobody to ask.
    void askLaunchd() {
        const auto now = std::chrono::steady_clock::now();
        // Set only by the first request, so repeated requests share one deadline of 60 seconds.
        if (!launchSince) launchSince = now;
        if (serviceName == services::kServiceName || now - *launchSince >= kLaunchWait) {
            invalidateNow();
            return;
        }
        asio::error_code ignored;
        socket->close(ignored);
        socket.reset();
        // Retires handlers of the socket just closed and gives the launch request a number of its
        // own, so an answer that arrives after an invalidation is ignored.
        const auto gen = ++generation;
        auto self = shared_from_this();
        services::send({{"op", PlistValue("launchd.start")}, {"service", PlistValue(serviceName)}},
                       [self, gen](std::optional<bool> ok) {
                           // Posted because connection state may be touched on the XPC thread
                           // only.
                           asio::post(loop(), [self, gen, ok] {
                               if (gen != self->generation || self->state != State::Connecting) return;
                               // No answer counts like a refusal.
                               if (ok != true) {
                                   self->invalidateNow();
                                   return;
                               }
                               // A started job may not be listening yet, so the dial waits. If it
                               // fails the same way again, launchd is asked again, with a longer
                               // pause.
                               self->redialLater(self->launchPause);
                               self->launchPause = std::min(self->launchPause * 2, kLastLaunchPause);
                           });
                       });
    }

    void redialLater(std::chrono::milliseconds pause) {
        asio::error_code ignored;
        if (socket) socket->close(ignored);
        socket.reset();
        // Raised after closing the old socket, so its outstanding handlers no longer match and
        // only this timer can lead to the next dial().
        const auto gen = ++generation;
        if (!retryTimer) retryTimer = std::make_unique<asio::steady_timer>(loop());
        retryTimer->expires_after(pause);
        auto self = shared_from_this();
        retryTimer->async_wait([self, gen](const asio::error_code& ec) {
            if (!ec && gen == self->generation && self->state == State::Connecting) self->dial();
        });
    }

    // The first bytes of the service: its sender must be a root process whose code meets the
    // requirement.
    bool admitService(const Credentials& creds) {
        // Root is demanded even when no code requirement is set.
        if (creds.uid != 0 || creds.pid <= 0) return false;
        // Copied so that the mutex is not held while an executable is hashed.
        std::optional<SecRequirement> req;
        {
            std::lock_guard lock(mutex);
            req = requirement;
        }
        if (req) {
            // This link opens the file the process is actually running, even if its path has since
            // been replaced.
            const fs::path exe = "/proc/" + std::to_string(creds.pid) + "/exe";
            // This open only finds out whether the link is readable at all; executableMeets()
            // opens it again for hashing. The distinction matters because only a refusal for lack
            // of permission leads to the fallback.
            int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
            bool met = false;
            if (fd >= 0) {
                ::close(fd);
                met = executableMeets(exe, *req);
            } else if (errno == EACCES || errno == EPERM) {
                // An ordinary user's process may not open the executable of a root process, so the
                // program installed for the service is checked in its place.
                auto program = installedProgram(serviceName);
                met = program && executableMeets(*program, *req);
            }
            if (!met) return false;
        }
        // The identity recorded here is what acceptChunk() compares all later chunks with.
        std::lock_guard lock(mutex);
        peerUid = creds.uid;
        peerPid = creds.pid;
        admitted = true;
        return true;
    }

    void sendCall(std::string bytes, std::int64_t id, PendingReply pending, std::function<void(const Error&)> onError) {
        if (state == State::Invalid) {
            if (onError) onError(Error{kErrorInvalid, "The connection was invalidated."});
            return;
        }
        // Registered before the bytes are written or queued, so that the answer finds its entry.
        replies[id] = std::move(pending);
        if (state == State::Connected) {
            write(std::move(bytes));
            return;
        }
        waiting.push_back(std::move(bytes));
        // Only an Idle connection dials here. In Initial the frames wait for resume(), in
        // Connecting for the "accept" message.
        if (state == State::Idle) connect();
    }

    // ---- server side ----

    void startServing() {
        int queued = 0;
        if (::ioctl(socket->native_handle(), FIONREAD, &queued) != 0 || queued != 0) {
            // Bytes sent before the peer was admitted may stem from code that has since exec'd.
            invalidateNow();
            return;
        }
        state = State::Connected;
        PlistDict hello{{"type", PlistValue("accept")}};
        // Besides opening the exchange, these are the first bytes the client receives, and it
        // checks the service by the credentials attached to them. The client sends no call before
        // it has them.
        write(frame(hello));
        readMore(generation);
    }

    void handleCall(const PlistDict& message) {
        auto id = integerField(message, "id");
        const std::string* selector = stringField(message, "selector");
        std::shared_ptr<ExportedObject> object;
        const Method* method = nullptr;
        // A copy, as `method` points into it and is used after the lock is released.
        Interface interface;
        {
            std::lock_guard lock(mutex);
            object = exported;
            interface = exportedInterface;
        }
        if (selector) method = interface.method(*selector);
        auto args = method ? unwrapValues(message.count("arguments") ? &message.at("arguments") : nullptr,
                                          method->arguments, false)
                           : std::nullopt;
        // A call without an id, with an unknown selector or with arguments that do not fit ends
        // the connection; no error message is sent back.
        if (!id || !object || !args) {
            invalidateNow();
            return;
        }
        // Weak, so that an exported object keeping the reply block for long does not keep the
        // connection alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        auto replyTypes = method->reply;
        // The block may be called more than once and from different threads. exchange() lets the
        // first call through and turns later ones into no-ops; otherwise one call could lower
        // inFlight twice.
        auto once = std::make_shared<std::atomic<bool>>(false);
        const std::int64_t callId = *id;
        // Counted before invoke(), because the object may answer from within it.
        ++inFlight;
        object->invoke(*selector, std::move(*args), [weak, replyTypes, once, callId](Values values) {
            if (once->exchange(true)) return;
            auto self = weak.lock();
            if (!self) return;
            // The exported object's own answer is checked too. Values that do not fit the declared
            // reply end the connection, as does a reply too large to frame.
            if (!valuesFit(values, replyTypes, true)) {
                asio::post(loop(), [self] { self->invalidateNow(); });
                return;
            }
            PlistDict reply{{"type", PlistValue("reply")}, {"id", PlistValue(callId)},
                            {"values", PlistValue(wrapValues(values))}};
            std::string bytes;
            try {
                bytes = frame(reply);
            } catch (...) {
                asio::post(loop(), [self] { self->invalidateNow(); });
                return;
            }
            asio::post(loop(), [self, bytes = std::move(bytes)]() mutable {
                // A dropped peer's reply is discarded; the work behind it is done.
                if (self->state != State::Connected) return;
                // closeSocket() sets the count to 0, so the check keeps this unsigned value from
                // wrapping.
                if (self->inFlight > 0) --self->inFlight;
                self->write(std::move(bytes));
                // One call fewer may bring the connection below its limit, so reading can start
                // again.
                self->resumeIfUnblocked();
            });
        });
    }

    // ---- both ----

    void write(std::string bytes) {
        queuedBytes += bytes.size();
        const bool first = output.empty();
        output.push_back(std::move(bytes));
        // Armed only when the queue was empty. Adding further replies must not extend the time a
        // peer has to read the ones already waiting.
        if (first) armDrain();
        if (!writing) writeNext();
    }

    // ---- server limits ----

    bool blocked() const {
        // `parsing` counts as blocked, so a connection has one message on the parsing thread at a
        // time and its calls are handled in the order they were sent. A client is never blocked.
        return role == Role::Server &&
               (parsing || inFlight >= limits.callsInFlight || queuedBytes >= limits.queuedReplyBytes);
    }

    void startTimer(std::unique_ptr<asio::steady_timer>& timer, double seconds, std::function<void()> expired) {
        if (!timer) timer = std::make_unique<asio::steady_timer>(loop());
        // Setting a new expiry cancels the earlier wait, so a restarted timer fires once.
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        const auto gen = generation;
        // The callbacks passed in capture a bare `this`; the self held beside them keeps it valid
        // until they have run.
        auto self = shared_from_this();
        timer->async_wait([self, gen, expired = std::move(expired)](const asio::error_code& ec) {
            if (!ec && gen == self->generation && self->state == State::Connected) expired();
        });
    }

    static void stopTimer(std::unique_ptr<asio::steady_timer>& timer) {
        // A cancel comes too late for a handler that is already queued, which is why the callbacks
        // check their condition again before dropping the peer.
        if (timer) timer->cancel();
    }

    // Replies the peer does not read for drainSeconds drop it.
    void armDrain() {
        if (role != Role::Server) return;
        startTimer(drainTimer, limits.drainSeconds, [this] {
            if (!output.empty()) invalidateNow();
        });
    }

    // After reading: an incomplete message holds one of the user's slots and must complete within
    // partialFrameSeconds. False once the connection is dropped.
    bool notePartial() {
        if (role != Role::Server) return true;
        if (input.empty()) {
            std::string().swap(input); // a large message's buffer is not kept
            partialSince.reset();
            stopTimer(partialTimer);
            if (holdingSlot) slots->give(peerUid);
            holdingSlot = false;
            return true;
        }
        if (readingPaused) {
            // Waiting for our own replies is not the peer's delay.
            partialSince.reset();
            stopTimer(partialTimer);
            return true;
        }
        if (!holdingSlot) {
            // A user with too many unfinished messages loses this connection at once instead of
            // waiting for a slot.
            if (!slots || !slots->take(peerUid)) {
                invalidateNow();
                return false;
            }
            holdingSlot = true;
        }
        // Further bytes of the same message leave the timer running. With framesDone at 3, the
        // first partial bytes set partialSince to 3 and later ones find them equal; once the
        // message is handled framesDone is 4, and the next partial message gets a full time of its
        // own. A slow trickle of bytes therefore gains nothing.
        if (partialSince != framesDone) {
            partialSince = framesDone;
            const std::uint64_t began = framesDone;
            startTimer(partialTimer, limits.partialFrameSeconds, [this, began] {
                // `began` ties the timer to its message, so a late expiry cannot hit the one after
                // it.
                if (!input.empty() && !readingPaused && partialSince == began) invalidateNow();
            });
        }
        return true;
    }

    // Reads again once the calls in flight and the queued replies are below the limits.
    void resumeIfUnblocked() {
        if (!readingPaused || blocked() || state != State::Connected || !socket) return;
        readingPaused = false;
        // pausedSelf may be the last reference. Moving it into a local keeps this object alive
        // until the function returns.
        const auto keep = std::move(pausedSelf);
        const auto gen = generation;
        // Messages already in the buffer come first: the socket may never become readable again
        // for bytes that have been read.
        if (!processFrames(gen)) return;
        if (blocked()) pause();
        // When the buffered messages have blocked the connection again, no wait is started; the
        // next drained call or reply comes back here.
        if (!notePartial() || readingPaused) return;
        readMore(gen);
    }

    void pause() {
        readingPaused = true;
        // A deliberate reference to itself, broken by resumeIfUnblocked() or closeSocket().
        pausedSelf = shared_from_this();
    }

    void writeNext() {
        if (output.empty() || !socket) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        const auto gen = generation;
        // One write at a time, as overlapping writes could mix their bytes on a stream. The buffer
        // refers to the front string in place, and push_back() on a deque does not move existing
        // elements, so write() may queue more meanwhile.
        asio::async_write(*socket, asio::buffer(output.front()), [self, gen](const asio::error_code& ec, std::size_t) {
            if (gen != self->generation) return;
            if (!self->output.empty()) {
                // The entry leaves the count only after it has been written in full. min() keeps
                // the unsigned difference from going below zero.
                self->queuedBytes -= std::min(self->queuedBytes, self->output.front().size());
                self->output.pop_front();
            }
            if (ec) {
                self->writing = false;
                self->lost();
                return;
            }
            // Progress: the peer reads; the drain time starts again for what is left.
            if (self->output.empty()) {
                stopTimer(self->drainTimer);
            } else {
                self->armDrain();
            }
            self->writeNext();
            if (gen == self->generation) self->resumeIfUnblocked();
        });
    }

    void readMore(std::uint64_t gen) {
        auto self = shared_from_this();
        // Waits for readability only. The data is read with recvmsg() in drain(), since an
        // ordinary Asio read would lose the credentials that come with it.
        socket->async_wait(stream_protocol::socket::wait_read, [self, gen](const asio::error_code& ec) {
            if (gen != self->generation || !self->socket) return;
            if (ec) {
                self->lost();
                return;
            }
            self->drain(gen);
        });
    }

    void drain(std::uint64_t gen) {
        const int fd = socket->native_handle();
        for (;;) {
            char buffer[65536];
            // Room for the credentials and up to 16 descriptors. More than that sets MSG_CTRUNC,
            // which is treated below like descriptors that did arrive.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
            iovec iov{buffer, sizeof(buffer)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            // The socket is empty for now; this is the normal way out of the loop.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Zero means the peer closed its end, anything else here is a failure; both end in
            // lost().
            if (n <= 0) {
                lost();
                return;
            }
            std::optional<Credentials> creds;
            bool passedDescriptors = (msg.msg_flags & MSG_CTRUNC) != 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred u{};
                    std::memcpy(&u, CMSG_DATA(c), sizeof(u));
                    creds = Credentials{u.pid, u.uid};
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    passedDescriptors = true;
                    // The payload without its header, in ints: with three descriptors attached it
                    // is 12 bytes, giving 3.
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int passed = -1;
                        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                        // Received descriptors already belong to this process and would leak if
                        // not closed, although the peer is dropped for sending them.
                        if (passed >= 0) ::close(passed);
                    }
                }
            }
            // Decided per chunk and before its bytes enter `input`. Linux does not join data from
            // senders with different credentials in one read, so the credentials hold for the
            // whole chunk.
            if (passedDescriptors || !creds || !acceptChunk(*creds)) {
                invalidateNow();
                return;
            }
            input.append(buffer, static_cast<std::size_t>(n));
            // False means the socket may be closed or replaced, so neither `fd` nor `gen` may be
            // used any more.
            if (!processFrames(gen)) return;
            if (blocked()) {
                // Before notePartial(), which must see readingPaused so as not to start the peer's
                // timer. No wait is started on this path; resumeIfUnblocked() does that later.
                pause();
                notePartial();
                return;
            }
        }
        if (!notePartial()) return;
        readMore(gen);
    }

    bool acceptChunk(const Credentials& creds) {
        // Only a client's first chunk goes through the full check. A server's peer was checked by
        // the listener, which filled in peerUid and peerPid.
        if (role == Role::Client && !admitted) return admitService(creds);
        std::lock_guard lock(mutex);
        return creds.pid == peerPid && creds.uid == peerUid;
    }

    // Handles every complete message; false once the connection is gone or replaced.
    bool processFrames(std::uint64_t gen) {
        while (input.size() >= 4 && !blocked()) {
            const auto* p = reinterpret_cast<const unsigned char*>(input.data());
            // The inverse of frame(): 0, 0, 1, 2 gives 258. Reading through unsigned char keeps
            // bytes of 0x80 and above from being sign-extended.
            const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
            // Refused on the header alone, before any of the announced body is buffered.
            if (length == 0 || length > kMaxMessageSize) {
                invalidateNow();
                return false;
            }
            // The rest is still to come; the bytes stay in `input` and notePartial() limits how
            // long.
            if (input.size() < 4 + std::size_t(length)) break;
            if (role == Role::Server) {
                // A peer's message is parsed on the parsing thread, within a budget in proportion
                // to its size; this connection reads on once it is handled.
                std::string body = input.substr(4, length);
                input.erase(0, 4 + std::size_t(length));
                // Set before posting, so blocked() is true as soon as this returns and the caller
                // pauses instead of reading on.
                parsing = true;
                auto self = shared_from_this();
                asio::post(parseLoop(), [self, gen, body = std::move(body)] {
                    std::optional<PlistValue> message;
                    try {
                        // The budget grows with the message: 1,000 bytes allow 64 + 4,000 = 4,064
                        // and 4,096 + 16,000 = 20,096. A body that fails to parse leaves `message`
                        // empty, and parsed() then ends the connection.
                        message = plist::parse(body, messageBudget(body.size()));
                    } catch (const PlatformError&) {
                    }
                    asio::post(loop(), [self, gen, message = std::move(message)] { self->parsed(gen, message); });
                });
                // True although nothing has been handled yet: the connection still stands, and
                // parsed() continues from here.
                return true;
            }
            PlistValue message;
            try {
                // A client parses in place and without this budget, as the service has been
                // admitted by then.
                message = plist::parse(std::string_view(input).substr(4, length));
            } catch (const PlatformError&) {
                invalidateNow();
                return false;
            }
            input.erase(0, 4 + std::size_t(length));
            if (!handleFrame(message, gen)) return false;
        }
        return true;
    }

    // False once the connection is gone or replaced.
    bool handleFrame(const PlistValue& message, std::uint64_t gen) {
        const auto* dict = message.asDictionary();
        if (!dict) {
            invalidateNow();
            return false;
        }
        // Counted before handling; notePartial() tells one partial message from the next by this
        // number.
        ++framesDone;
        handleMessage(*dict);
        // Handlers and reply blocks run inside handleMessage() and may have ended the connection,
        // so its state is looked at afresh.
        return gen == generation && state != State::Invalid && state != State::Idle;
    }

    // Server side, back from the parsing thread.
    void parsed(std::uint64_t gen, const std::optional<PlistValue>& message) {
        // The connection may have closed while the message was being parsed; closeSocket() has
        // then already reset `parsing`.
        if (gen != generation || state != State::Connected) return;
        parsing = false;
        if (!message) {
            invalidateNow();
            return;
        }
        // Continues with what is buffered, or stays paused if this call used up the limit, until a
        // reply frees a place.
        if (handleFrame(*message, gen)) resumeIfUnblocked();
    }

    void handleMessage(const PlistDict& message) {
        const std::string* type = stringField(message, "type");
        if (role == Role::Server) {
            if (type && *type == "call") {
                handleCall(message);
            } else {
                invalidateNow();
            }
            return;
        }
        if (state == State::Connecting) {
            // Nothing but "accept" may come first.
            if (!type || *type != "accept") {
                invalidateNow();
                return;
            }
            // Set before the held frames are written, in the order their calls were made; from
            // here sendCall() writes directly.
            state = State::Connected;
            for (auto& bytes : waiting) write(std::move(bytes));
            waiting.clear();
            return;
        }
        auto id = integerField(message, "id");
        if (!type || *type != "reply" || !id) {
            invalidateNow();
            return;
        }
        auto it = replies.find(*id);
        // An answer to an unknown id is ignored, whereas a malformed one ends the connection.
        if (it == replies.end()) return;
        auto values = unwrapValues(message.count("values") ? &message.at("values") : nullptr, it->second.types, true);
        if (!values) {
            invalidateNow();
            return;
        }
        // Taken out and erased before it runs, because the block may cause `replies` to be changed
        // or cleared, which would invalidate the iterator.
        ReplyBlock reply = std::move(it->second.reply);
        replies.erase(it);
        if (reply) reply(std::move(*values));
    }

    void closeSocket() {
        // Used both for an interruption and for the final end. Raising the number first makes the
        // handlers that the close cancels return without effect.
        ++generation;
        if (socket) {
            asio::error_code ignored;
            socket->close(ignored);
            socket.reset();
        }
        input.clear();
        output.clear();
        writing = false;
        queuedBytes = 0;
        inFlight = 0;
        readingPaused = false;
        parsing = false;
        // Possibly the last reference: let it go after the caller is done with this connection.
        if (pausedSelf) asio::post(loop(), [keep = std::move(pausedSelf)] {});
        partialSince.reset();
        stopTimer(partialTimer);
        stopTimer(drainTimer);
        stopTimer(retryTimer);
        if (holdingSlot && slots) slots->give(peerUid);
        holdingSlot = false;
        // Frees the user's connection slot now, even if somebody still holds the Connection
        // object.
        userConnection.reset();
    }

    // The peer went away or the socket failed.
    void lost() {
        // Only an established client connection can be taken up again. A server's peer that
        // leaves, or a service lost before it was admitted, ends the connection for good.
        if (role == Role::Client && state == State::Connected) {
            closeSocket();
            state = State::Idle;
            // The waiting blocks are dropped without being called; the interruption handler is the
            // sign that their answers will not come.
            replies.clear();
            waiting.clear();
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex);
                handler = interruptionHandler;
            }
            // Called on a copy outside the mutex, so the handler may use the setters. It stays
            // installed, as a later interruption reports again.
            if (handler) handler();
            return;
        }
        invalidateNow();
    }

    void invalidateNow() {
        // Makes repeated calls harmless, also one made by the invalidation handler itself, since
        // the state is set before anything else happens.
        if (state == State::Invalid) return;
        state = State::Invalid;
        closeSocket();
        replies.clear();
        waiting.clear();
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            // Moved out, so it runs at most once. Clearing the handlers and the exported object
            // also releases whatever they captured, which could otherwise keep the connection
            // alive in a cycle.
            handler = std::move(invalidationHandler);
            invalidationHandler = nullptr;
            interruptionHandler = nullptr;
            exported.reset();
        }
        if (handler) handler();
    }
};

// Nothing is dialled until resume(), which leaves time to set the requirement, interface and
// handlers.
std::shared_ptr<Connection> Connection::machService(const std::string& serviceName, std::uint64_t options) {
    return std::shared_ptr<Connection>(
        new Connection(std::make_shared<Impl>(Impl::Role::Client, serviceName, options)));
}

Connection::~Connection() = default;

void Connection::setCodeSigningRequirement(const std::string& requirement) {
    auto parsed = parseRequirement(requirement);
    std::lock_guard lock(impl_->mutex);
    impl_->requirement = std::move(parsed);
}

void Connection::setRemoteObjectInterface(Interface interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->remoteInterface = std::move(interface);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->interruptionHandler = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidationHandler = std::move(handler);
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(std::function<void(const Error&)> handler) {
    {
        std::lock_guard lock(impl_->mutex);
        // Without a remote interface there is nothing to check calls against, so the caller gets
        // null.
        if (!impl_->remoteInterface) return nullptr;
    }
    // The proxy holds the connection weakly. Once the connection is released, call() reports
    // kErrorInvalid.
    return std::shared_ptr<RemoteProxy>(new RemoteProxy(weak_from_this(), std::move(handler)));
}

void Connection::setExportedInterface(Interface interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->exportedInterface = std::move(interface);
}

// A server connection needs this and the exported interface before resume(): a call that arrives
// without them ends the connection.
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(impl_->mutex);
    impl_->exported = std::move(object);
}

// On a client this is -1, and the process id 0, until the service has been admitted.
uid_t Connection::effectiveUserIdentifier() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peerUid;
}

pid_t Connection::processIdentifier() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peerPid;
}

void Connection::resume() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed) return;
        impl_->resumed = true;
    }
    // The posted work shares the Impl, so it may run after the Connection object is gone.
    auto impl = impl_;
    asio::post(loop(), [impl] {
        // An invalidate() that ran earlier has left the state Invalid, and the connection is not
        // started.
        if (impl->state != Impl::State::Initial) return;
        if (impl->role == Impl::Role::Server) {
            impl->startServing();
        } else {
            impl->connect();
        }
    });
}

void Connection::invalidate() {
    auto impl = impl_;
    // Returns before the connection has ended; the invalidation handler runs later on the XPC
    // thread.
    asio::post(loop(), [impl] { impl->invalidateNow(); });
}

void RemoteProxy::call(const std::string& selector, Values arguments, ReplyBlock reply) {
    auto connection = connection_.lock();
    auto onError = errorHandler_;
    // Errors are posted, so the error handler runs on the XPC thread and never inside call().
    auto fail = [&](Error e) {
        if (onError) asio::post(loop(), [onError, e] { onError(e); });
    };
    if (!connection) {
        fail(Error{kErrorInvalid, "The connection was invalidated."});
        return;
    }
    auto impl = connection->impl_;
    std::optional<Interface> interface;
    {
        std::lock_guard lock(impl->mutex);
        interface = impl->remoteInterface;
    }
    const Method* method = interface ? interface->method(selector) : nullptr;
    // Arguments are checked here as the other side will check them, since a mismatch there would
    // cost the whole connection instead of this call.
    if (!method || !valuesFit(arguments, method->arguments, false)) {
        fail(Error{kErrorEncoding, "The message does not match the interface of the connection."});
        return;
    }
    // Drawn before encoding; if that fails the number is simply skipped, as ids only have to
    // differ.
    const std::int64_t id = impl->nextId++;
    std::string bytes;
    try {
        PlistDict message{{"type", PlistValue("call")},
                          {"id", PlistValue(id)},
                          {"selector", PlistValue(selector)},
                          {"arguments", PlistValue(wrapValues(arguments))}};
        bytes = frame(message);
    } catch (const Error& e) {
        fail(e);
        return;
    } catch (const PlatformError& e) {
        fail(Error{kErrorEncoding, e.what()});
        return;
    }
    Connection::Impl::PendingReply pending{std::move(reply), method->reply};
    // Encoding is already done on the caller's thread. Calls made one after another from one
    // thread are posted, and so sent, in that order.
    asio::post(loop(), [impl, bytes = std::move(bytes), id, pending = std::move(pending), onError]() mutable {
        impl->sendCall(std::move(bytes), id, std::move(pending), onError);
    });
}

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    std::string serviceName;
    fs::path path;
    ino_t boundInode = 0; // the socket file this listener created, removed again at the end
    std::unique_ptr<stream_protocol::acceptor> acceptor;
    // A bare pointer, cleared by close() on the XPC thread. ~Listener() waits for that, so hand()
    // cannot see a destroyed Listener.
    Listener* owner = nullptr;

    std::mutex mutex;
    std::optional<SecRequirement> requirement;
    std::function<bool(uid_t)> admittedUser;
    ListenerLimits limits;
    std::shared_ptr<UserSlots> slots = std::make_shared<UserSlots>(ListenerLimits{}.pendingPerUser);
    std::weak_ptr<ListenerDelegate> delegate;
    std::shared_ptr<UserSlots> connectionSlots = std::make_shared<UserSlots>(ListenerLimits{}.connectionsPerUser);
    bool resumed = false;
    // Atomic because it is set on the XPC thread but also read by resume() on the caller's thread.
    std::atomic<bool> invalid{false};
    static constexpr std::chrono::milliseconds kAcceptPause{100};
    std::unique_ptr<asio::steady_timer> acceptPause; // XPC thread only

    // Accepted descriptors are close-on-exec from the start: a program started meanwhile (as
    // another user, perhaps) must not inherit a peer's connection.
    void acceptNext() {
        auto self = shared_from_this();
        // Only waits; accept4() does the accepting, because it can set the descriptor's flags in
        // the same step.
        acceptor->async_wait(stream_protocol::acceptor::wait_read, [self](const asio::error_code& ec) {
            if (self->invalid || ec == asio::error::operation_aborted) return;
            if (ec) {
                self->acceptLater();
                return;
            }
            self->acceptWaiting();
        });
    }

    void acceptWaiting() {
        // A bounded batch, so that a queue full of peers does not hold the XPC thread.
        for (int i = 0; i < 64; ++i) {
            const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // These concern a single attempt, so the next peer is tried; each try counts
                // towards the 64.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // Out of descriptors or memory: the peer stays queued and would be ready again at
                // once, so wait for some to be freed instead of retrying in a loop.
                acceptLater();
                return;
            }
            stream_protocol::socket peer(loop());
            asio::error_code ec;
            peer.assign(stream_protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            admit(std::move(peer));
        }
        // Peers beyond the batch are still queued, so this wait completes at once, but other
        // handlers get their turn first.
        acceptNext();
    }

    void acceptLater() {
        if (!acceptPause) acceptPause = std::make_unique<asio::steady_timer>(loop());
        acceptPause->expires_after(kAcceptPause);
        auto self = shared_from_this();
        acceptPause->async_wait([self](const asio::error_code& ec) {
            if (!ec && !self->invalid) self->acceptNext();
        });
    }

    // On the XPC thread: the user first, then the code on the admission thread, then the delegate
    // back here. A refused peer's socket closes unread.
    void admit(stream_protocol::socket peer) {
        const int fd = peer.native_handle();
        ucred cred{};
        socklen_t len = sizeof(cred);
        int on = 1;
        // SO_PEERCRED gives the peer's identity as of its connect(). SO_PASSCRED asks for
        // credentials with the data, which drain() compares with it. On each early return `peer`
        // goes out of scope and closes the socket.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            return;
        }
        std::optional<SecRequirement> req;
        std::function<bool(uid_t)> filter;
        std::shared_ptr<UserSlots> userSlots;
        std::shared_ptr<UserSlots> userConnections;
        // Taken together under one lock, so a peer is judged by one consistent set of settings
        // even if they change during its admission.
        ListenerLimits lim;
        {
            std::lock_guard lock(mutex);
            req = requirement;
            filter = admittedUser;
            userSlots = slots;
            userConnections = connectionSlots;
            lim = limits;
        }
        // Called without the lock held, so the filter may use the listener's setters.
        if (filter && !filter(cred.uid)) return;
        // Held from here until the connection closes, whatever ends it.
        auto held = UserSlots::hold(userConnections, cred.uid);
        if (!held) return;
        // Two counts apply: `held` covers the connection's whole life and is returned by its
        // destructor, here too if this line refuses; this one covers the wait for admission and is
        // returned by hand on the way back.
        if (!userSlots->take(cred.uid)) return;
        auto socket = std::make_shared<stream_protocol::socket>(std::move(peer));
        auto self = shared_from_this();
        // `self` keeps the Impl alive across both hops, even if the Listener goes meanwhile.
        asio::post(admissionLoop(), [self, socket = std::move(socket), cred, req = std::move(req), lim,
                                     userSlots = std::move(userSlots), held = std::move(held)]() mutable {
            // The code requirement comes first: nothing of the peer is read before it is met.
            const bool met = !req || executableMeets("/proc/" + std::to_string(cred.pid) + "/exe", *req);
            asio::post(loop(), [self, socket = std::move(socket), cred, met, lim, userSlots = std::move(userSlots),
                                held = std::move(held)]() mutable {
                // Given back whether or not the peer was admitted. From here on it counts as
                // pending only while it has an unfinished message.
                userSlots->give(cred.uid);
                if (met && !self->invalid) self->hand(std::move(*socket), cred, lim, userSlots, std::move(held));
                asio::error_code ignored;
                // After hand() the socket has been moved from and this does nothing; for a refused
                // peer it closes the connection.
                socket->close(ignored);
            });
        });
    }

    void hand(stream_protocol::socket peer, const ucred& cred, const ListenerLimits& lim,
              const std::shared_ptr<UserSlots>& userSlots, std::shared_ptr<void> held) {
        std::shared_ptr<ListenerDelegate> del;
        {
            std::lock_guard lock(mutex);
            del = delegate.lock();
        }
        // With no delegate left, or after close(), `peer` is destroyed on return and the
        // connection closes.
        if (!del || !owner) return;
        auto impl = std::make_shared<Connection::Impl>(Connection::Impl::Role::Server, serviceName, 0);
        // No lock is needed while nobody else has the new Impl.
        impl->peerUid = cred.uid;
        impl->peerPid = cred.pid;
        impl->limits = lim;
        impl->slots = userSlots;
        impl->userConnection = std::move(held);
        impl->socket = std::make_unique<stream_protocol::socket>(std::move(peer));
        auto connection = std::shared_ptr<Connection>(new Connection(impl));
        // Runs on the XPC thread, so a slow delegate holds up all connections. Accepting alone
        // serves nothing: the delegate has to configure the connection and call resume() on it.
        if (!del->shouldAcceptNewConnection(*owner, connection)) {
            asio::error_code ignored;
            impl->socket->close(ignored);
        }
    }

    void close() {
        invalid = true;
        owner = nullptr;
        if (acceptor) {
            asio::error_code ignored;
            acceptor->close(ignored);
        }
        struct stat st {};
        // The inode is compared so that a socket bound at the same path by a successor is not
        // removed. A socket handed over by launchd leaves boundInode at 0, and its file stays.
        if (boundInode && ::lstat(path.c_str(), &st) == 0 && st.st_ino == boundInode) ::unlink(path.c_str());
        boundInode = 0;
    }
};

Listener::Listener(const std::string& machServiceName) : impl_(std::make_shared<Impl>()) {
    impl_->serviceName = machServiceName;
    impl_->path = servicePath(machServiceName);
    // A socket handed over by launchd is preferred; otherwise the service binds its own and notes
    // the inode, so that close() can remove it.
    int fd = activatedSocket(machServiceName);
    if (fd < 0) {
        fd = bindSocket(machServiceName);
        struct stat st {};
        if (::lstat(impl_->path.c_str(), &st) == 0) impl_->boundInode = st.st_ino;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    impl_->owner = this;
    asio::error_code ec;
    impl_->acceptor = std::make_unique<stream_protocol::acceptor>(loop());
    impl_->acceptor->assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        // The destructor does not run when a constructor throws, so the descriptor is closed just
        // above.
        throw PlatformError("Cannot register the service " + machServiceName + ": " + ec.message());
    }
}

// Blocks until close() has run and pending admissions are through.
Listener::~Listener() { invalidate(); }

void Listener::setConnectionCodeSigningRequirement(const std::string& requirement) {
    auto parsed = parseRequirement(requirement);
    std::lock_guard lock(impl_->mutex);
    impl_->requirement = std::move(parsed);
}

// The filter runs on the XPC thread for each new peer, before its code is looked at, and should
// answer quickly.
void Listener::setAdmittedUserFilter(std::function<bool(uid_t)> admitted) {
    std::lock_guard lock(impl_->mutex);
    impl_->admittedUser = std::move(admitted);
}

void Listener::setLimits(ListenerLimits limits) {
    std::lock_guard lock(impl_->mutex);
    impl_->limits = limits;
    // New objects rather than a changed limit, so counting starts at zero. Existing connections
    // keep their old limits and give their slots back to the old objects.
    impl_->slots = std::make_shared<UserSlots>(limits.pendingPerUser);
    impl_->connectionSlots = std::make_shared<UserSlots>(limits.connectionsPerUser);
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

void Listener::resume() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed || impl_->invalid) return;
        impl_->resumed = true;
    }
    auto impl = impl_;
    asio::post(loop(), [impl] {
        // Checked again, since invalidate() may have run between the post and this point.
        if (!impl->invalid) impl->acceptNext();
    });
}

void Listener::invalidate() {
    auto impl = impl_;
    // Runs in place when called on the XPC thread, for example from a delegate, and otherwise
    // waits for it.
    runOnLoop([impl] { impl->close(); });
    // Admissions already under way finish before this returns (and find the listener gone), so
    // none still reads a peer's executable while its owner, or the process, ends.
    std::promise<void> drained;
    // The admission thread takes its work in order, so this marker runs only after the checks
    // queued before it. Capturing `drained` by reference holds because the next line waits for it.
    asio::post(admissionLoop(), [&] { drained.set_value(); });
    drained.get_future().wait();
}

// The caller owns the returned descriptor. It is close-on-exec, so whoever hands it to a service
// process has to make it inheritable there.
int bindServiceSocket(const std::string& serviceName) { return bindSocket(serviceName); }

// The counterpart of activatedSocket(), which reads these two names. For descriptor 3 the first
// entry is "TARNVIK_XPC_LISTEN_FD=3", so the started process must find the socket under that same
// number.
std::vector<std::string> activationEnvironment(const std::string& serviceName, int fd) {
    return {"TARNVIK_XPC_LISTEN_FD=" + std::to_string(fd), "TARNVIK_XPC_LISTEN_NAME=" + serviceName};
}

} // namespace tarnvik::platform::xpc
