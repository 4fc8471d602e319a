/*
 * Stores the rights database and the grants as property list files under a root, and builds the
 * services that use them. Reads check the directories from the root down, then open the file
 * without following a final link and check it before parsing. Writes go through a temporary file
 * and a rename, so a reader sees the old content or the new, and database changes are serialised
 * by a lock file. The process-wide services share one authority, whose agent is looked up anew for
 * each request.
 */
#include "platform/AuthorizationAgent.h"
#include "platform/AuthorizationAuthority.h"
#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxDatabaseBytes = 1024 * 1024;
constexpr std::size_t maxGrantBytes = 64 * 1024;
constexpr mode_t grantsDirectoryMode = 01733;

[[noreturn]] void fail(const std::string& what) { throw PlatformError("Authorization store: " + what); }


// Every directory from the root down to `dir` is root-owned and writable by nobody else; the
// last one may be others-writable only with the sticky bit. Returns false when `dir` is missing.
bool trustedDirectory(const fs::path& root, const fs::path& dir, bool stickyAllowed) {
    fs::path current = root;
    auto check = [&](const fs::path& p, bool last) {
        struct stat st {};
        // Following links: a link in a trusted directory can only have been made by root.
        if (::stat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return false;
            fail("cannot inspect " + p.string());
        }
        // Mode 01733 has write bits under the mask and passes only as the last directory, through
        // its sticky bit; 0775 is refused, and 0755 leaves 0 and passes anywhere.
        const bool sticky = last && stickyAllowed && (st.st_mode & S_ISVTX);
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH)))) {
            fail("untrusted directory " + p.string());
        }
        return true;
    };
    if (!check(current, dir == root)) return false;
    // For root /r and dir /r/var/db this checks /r, /r/var and /r/var/db in turn, stopping at the
    // first that is missing.
    for (const auto& part : dir.lexically_relative(root)) {
        if (part == ".") continue;
        current /= part;
        if (!check(current, current == dir)) return false;
    }
    return true;
}

// Gives lastMode to dir alone and 0755 to the parents it creates. A name that already exists keeps
// its mode and owner, so callers still need trustedDirectory afterwards.
void makeDirectories(const fs::path& root, const fs::path& dir, mode_t lastMode) {
    fs::path current = root;
    for (const auto& part : dir.lexically_relative(root)) {
        current /= part;
        const mode_t mode = current == dir ? lastMode : 0755;
        if (::mkdir(current.c_str(), mode) == 0) {
            ::chmod(current.c_str(), mode); // past the umask
        } else if (errno != EEXIST) {
            fail("cannot create " + current.string());
        }
    }
}

std::string readAll(int fd, std::size_t limit, const fs::path& path) {
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + path.string());
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Tested after each chunk, so an oversized file costs at most one chunk beyond the limit;
        // exactly limit bytes are accepted.
        if (bytes.size() > limit) fail(path.string() + " is too large");
    }
    return bytes;
}

// Writes through an exclusive temporary file in the same directory, then renames it into place.
void replaceFile(const fs::path& path, const std::string& bytes) {
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // fills in the X characters in place, so pattern then holds the real name.
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail("cannot write " + path.string());
    Descriptor file(fd);
    bool ok = ::fchmod(fd, 0600) == 0;
    // write may take fewer bytes than offered: of 10000 bytes with 4096 written, the next round
    // sends the remaining 5904. A return of 0 counts as failure, which keeps the loop from
    // spinning.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) done += static_cast<std::size_t>(put);
    }
    // Flushing before the rename keeps a crash from leaving the final name on data that never
    // reached the disk.
    ok = ok && ::fsync(fd) == 0 && ::rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        fail("cannot write " + path.string());
    }
}

// Two lowercase hex digits per byte, so 0x0B 0xAF becomes "0baf". Different forms get different
// names, and none can bring a slash into the path.
std::string formName(const AuthorizationExternalForm& form) {
    static const char* digits = "0123456789abcdef";
    std::string name;
    for (std::uint8_t b : form) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

} // namespace

FileAuthorizationStore::FileAuthorizationStore(fs::path root) : root_(std::move(root)) {}

fs::path FileAuthorizationStore::databasePath() const { return root_ / "var/db/platform/authorization.plist"; }

fs::path FileAuthorizationStore::grantsDirectory() const { return root_ / "var/run/platform/authorization"; }

PlistDict FileAuthorizationStore::readRights() {
    const fs::path path = databasePath();
    // A missing directory or file means an empty database; other failures to open or check it
    // throw, so updateRights does not take an unreadable database for an empty one and overwrite
    // it.
    if (!trustedDirectory(root_, path.parent_path(), false)) return {};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type test below then
    // rejects.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        fail("cannot open " + path.string());
    }
    Descriptor file(fd);
    struct stat st {};
    // Checking the descriptor rather than the path ties the result to the very file that is read.
    // Under the mask 077, mode 0600 gives 0, while 0640 gives 040 and is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        fail(path.string() + " must be a root-owned file of mode 0600");
    }
    const PlistValue value = plist::parse(readAll(fd, maxDatabaseBytes, path));
    if (!value.asDictionary()) fail(path.string() + " is not a dictionary");
    return *value.asDictionary();
}

void FileAuthorizationStore::updateRights(const std::function<void(PlistDict&)>& change) {
    if (::geteuid() != 0) fail("only root may change rights");
    const fs::path path = databasePath();
    makeDirectories(root_, path.parent_path(), 0755);
    if (!trustedDirectory(root_, path.parent_path(), false)) fail("cannot create " + path.parent_path().string());
    // The lock is a separate file because replaceFile puts a new inode at the database path, and a
    // lock on the old one would not exclude later writers. It covers read, change and replace, so
    // no concurrent update is lost.
    const fs::path lockPath = path.parent_path() / "authorization.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open " + lockPath.string());
    Descriptor lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock " + lockPath.string());
    }
    PlistDict rights = readRights();
    // If change throws, nothing has been written and the database stays as it was.
    change(rights);
    replaceFile(path, plist::toBinary(rights));
    // Ready for the grants of unprivileged clients, which cannot make the directory themselves.
    makeDirectories(root_, grantsDirectory(), grantsDirectoryMode);
}

std::optional<AuthorizationGrants> FileAuthorizationStore::readGrants(const AuthorizationExternalForm& form) {
    const fs::path dir = grantsDirectory();
    if (!trustedDirectory(root_, dir, true)) return std::nullopt;
    const fs::path path = dir / formName(form);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open a grant");
    }
    Descriptor file(fd);
    struct stat st {};
    // The owner's user ID is what the record proves: nobody else may have written or linked it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 022) != 0) {
        fail("untrusted grant");
    }
    const PlistValue value = plist::parse(readAll(fd, maxGrantBytes, path));
    const PlistValue* rights = value.find("rights");
    if (!rights || !rights->asDictionary()) fail("malformed grant");
    // The owner comes from the file's metadata, not its content, so a record cannot name another
    // user as its owner.
    return AuthorizationGrants{st.st_uid, *rights->asDictionary()};
}

void FileAuthorizationStore::writeGrants(const AuthorizationExternalForm& form, const PlistDict& rights,
                                         std::uint32_t owner) {
    // The new file belongs to the effective user, whom readGrants later reports as owner, so the
    // two must agree.
    if (owner != ::geteuid()) fail("grants are written by their owner");
    const fs::path dir = grantsDirectory();
    if (::geteuid() == 0) makeDirectories(root_, dir, grantsDirectoryMode);
    if (!trustedDirectory(root_, dir, true)) fail("no grants directory");
    const fs::path path = dir / formName(form);
    struct stat st {};
    // In the sticky directory the kernel already stops ordinary users from replacing another's
    // file, but root is exempt and needs this test.
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != owner) fail("the grant belongs to another user");
    replaceFile(path, plist::toBinary(PlistDict{{"rights", rights}}));
}

void FileAuthorizationStore::removeGrants(const AuthorizationExternalForm& form, std::uint32_t owner) {
    const fs::path path = grantsDirectory() / formName(form);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (st.st_uid != owner || ::unlink(path.c_str()) != 0) fail("cannot remove a grant");
}

std::shared_ptr<AuthorizationAuthority> makeFileAuthorization(const fs::path& root,
                                                              std::shared_ptr<AuthorizationAgent> agent,
                                                              std::function<double()> now) {
    AuthorizationContext context;
    context.store = std::make_shared<FileAuthorizationStore>(root);
    if (agent) {
        context.agent = [agent] { return agent; };
    } else {
        // Builds a new agent each time it is asked; root is captured by value because the lambda
        // outlives this call.
        context.agent = [root] { return std::make_shared<ProgramAuthorizationAgent>(authorizationAgentProgram(root)); };
    }
    context.currentUser = [] { return static_cast<std::uint32_t>(::geteuid()); };
    context.isAdministrator = isSystemAdministrator;
    context.now = now ? std::move(now) : [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    context.randomForm = [](AuthorizationExternalForm& form) {
        return RAND_bytes(form.data(), static_cast<int>(form.size())) == 1;
    };
    return std::make_shared<AuthorizationAuthority>(std::move(context));
}

namespace {

std::mutex agentMutex;
std::shared_ptr<AuthorizationAgent> installedAgent;

// Hands interactive requests to the installed agent, or to the agent program of the root.
class ProcessAgent : public AuthorizationAgent {
public:
    AuthorizationDecision decide(const AuthorizationAgentRequest& request) override {
        // The pointer is copied under the lock and used after its release: a slow agent does not
        // block setAuthorizationAgent, and one replaced meanwhile stays alive until it has
        // answered.
        std::shared_ptr<AuthorizationAgent> agent;
        {
            std::lock_guard lock(agentMutex);
            agent = installedAgent;
        }
        if (!agent) agent = std::make_shared<ProgramAuthorizationAgent>(authorizationAgentProgram(platform::root()));
        return agent->decide(request);
    }
};

} // namespace

AuthorizationServices& authorizationServices() {
    // Built once, on the first call, with the root of that moment; ProcessAgent lets the agent
    // change afterwards.
    static const std::shared_ptr<AuthorizationAuthority> services =
        makeFileAuthorization(platform::root(), std::make_shared<ProcessAgent>());
    return *services;
}

void setAuthorizationAgent(std::shared_ptr<AuthorizationAgent> agent) {
    std::lock_guard lock(agentMutex);
    installedAgent = std::move(agent);
}

// Unlike ProcessAgent, this gives nullptr when no agent is set and the root has no agent program,
// so callers must test the result.
std::shared_ptr<AuthorizationAgent> processAuthorizationAgent() {
    {
        std::lock_guard lock(agentMutex);
        if (installedAgent) return installedAgent;
    }
    const fs::path program = authorizationAgentProgram(platform::root());
    if (!authorizationAgentInstalled(program)) return nullptr;
    return std::make_shared<ProgramAuthorizationAgent>(program);
}

} // namespace tarnvik::platform
