/*
 * Runs a program with posix_spawn, collects its output and error through two pipes and returns
 * them with its status. One poll loop does all the waiting: it reads both pipes, so that neither
 * fills up and stalls the child, notices the exit, and sends SIGTERM and then SIGKILL when time
 * runs out. Small owning types hold the descriptors and the process, so an exception still closes
 * the pipes and kills and reaps the child. checked() builds on run() and turns a non-zero status
 * into an exception made from the decoded, trimmed error output.
 */
#include "control/RuntimeProcess.h"

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvik {

namespace {

using Clock = std::chrono::steady_clock;

// Decodes one scalar at bytes[i]; returns its length, or 0 for an invalid sequence
// (then `bad` is the length of the maximal invalid subpart, at least 1).
std::size_t scalarAt(const std::uint8_t* p, std::size_t n, char32_t& cp, std::size_t& bad) {
    const std::uint8_t b0 = p[0];
    bad = 1;
    if (b0 < 0x80) { cp = b0; return 1; }
    std::size_t len;
    // Some lead bytes narrow the range of the second byte: E0 and F0 raise the lower limit to rule
    // out overlong forms, ED lowers the upper one to rule out surrogates, and F4 lowers it to stay
    // within U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // 80 to C1 and F5 to FF cannot start a sequence, so bad stays 1 and just this byte is
        // given up.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Input that ends early. E2 82 at the end leaves bad at 2 and becomes one replacement; E2
        // 41 leaves it at 1, so the 41 is decoded afresh.
        if (k >= n) return 0;
        const std::uint8_t b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
        bad = k + 1;
    }
    return len;
}

// The Unicode white space set, so no-break and ideographic spaces are trimmed too.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice, and by then it could belong to another open file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    // Closes the held descriptor first, so the new one must be a different one.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

void makePipe(Pipe& p) {
    int fds[2];
    // Close-on-exec, so that programs started concurrently by other threads never inherit our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError(std::string("Could not create a pipe: ") + std::strerror(errno));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// Owns the spawn attributes and file actions for one launch.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The child: pidfd when the kernel offers one, so that a reaped child can never be signalled.
class Child {
public:
    // Needs the ID of a direct child, since waitpid() works on no other. If pidfd_open fails, the
    // descriptor stays -1 and signals go through kill().
    explicit Child(pid_t pid) : pid_(pid) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        pidfd_.reset(fd >= 0 ? static_cast<int>(fd) : -1);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Only reached without a reap when the caller failed unexpectedly: do not leave a zombie.
        if (!reaped_) {
            signal(SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        }
    }

    int pollDescriptor() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    std::int32_t status() const { return status_; }

    void signal(int sig) {
        if (reaped_) return; // reaped: its ID may already belong to someone else
        if (pidfd_.get() >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
        } else {
            // Without a pidfd the ID stays ours until this thread reaps it, which it has not.
            ::kill(pid_, sig);
        }
    }

    // Reaps the child if it has exited.
    void tryReap() {
        if (reaped_) return;
        int st = 0;
        pid_t r;
        do {
            // WNOHANG returns 0 while the child is still running; that matches neither branch
            // below and leaves the state as it was.
            r = ::waitpid(pid_, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            // Exit codes and signal numbers share one field: a death by SIGKILL gives 9, and so
            // does exit(9).
            if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
            else if (WIFSIGNALED(st)) status_ = WTERMSIG(st);
            else status_ = st;
            reaped_ = true;
            // From here on signal() does nothing and pollDescriptor() returns -1.
            pidfd_.reset();
        } else if (r < 0 && errno == ECHILD) {
            // A caller that ignores SIGCHLD has the kernel reap its children; the status is lost.
            status_ = -1;
            reaped_ = true;
            pidfd_.reset();
        }
    }

private:
    pid_t pid_;
    FileDescriptor pidfd_;
    bool reaped_ = false;
    std::int32_t status_ = -1;
};

// Rounds down and adds 1, so that poll() does not wake just short of the deadline and spin. With
// 1.4 ms left the result is 2; an hour is capped at 60000, and the loop then simply asks again.
int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

} // namespace

std::string decodeUTF8Lossy(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = scalarAt(bytes.data() + i, bytes.size() - i, cp, bad);
        if (len == 0) {
            // U+FFFD in UTF-8. As bad is at least 1, the loop moves forward on invalid input too.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        }
    }
    return out;
}

std::string trimWhitespace(const std::string& text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t begin = 0;
    while (begin < n) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = scalarAt(p + begin, n - begin, cp, bad);
        // An invalid byte stops the trimming like a visible character and is kept.
        if (len == 0 || !isWhitespaceOrNewline(cp)) break;
        begin += len;
    }
    // Text made only of white space has begin at n already, so the loop below is skipped and the
    // result is empty.
    std::size_t end = n;
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (p[start] & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t cp;
        std::size_t bad;
        const std::size_t len = scalarAt(p + start, end - start, cp, bad);
        // The scalar has to fill the whole tail. In 61 20 80 the step back from the stray 80
        // reaches the space, which decodes to length 1 and not 2, so nothing is trimmed.
        if (len != end - start || !isWhitespaceOrNewline(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string CommandResult::text() const { return decodeUTF8Lossy(output); }

namespace RuntimeProcess {

// A time-out is not an exception: a program that dies of SIGTERM comes back with status 15, one
// that needed SIGKILL with 9, along with the output read so far.
CommandResult run(const std::vector<std::string>& arguments, double timeout) {
    if (arguments.empty()) throw HelperError("Unknown operation");
    for (const auto& a : arguments) {
        // Arguments are handed over as C strings, so a NUL would silently cut one short.
        if (a.find('\0') != std::string::npos) throw PlatformError("A program argument contains a NUL character");
    }

    Pipe out, err;
    makePipe(out);
    makePipe(err);

    SpawnSetup setup;
    // The child carries these out in the order they are added, so the pipe ends are copied to 1
    // and 2 before the last step deals with the other descriptors. dup2 also clears close-on-exec
    // on the copies, which keeps them open in the new program.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
    platform::closeNonStandardDescriptors(&setup.actions);
    // The caller may block or ignore signals for its own use; the child starts clean.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // Without these flags the two sets above would be ignored.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow from arguments, which outlives the launch. The null at the end marks the
    // end of the list.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, arguments[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        throw PlatformError("Could not launch " + arguments[0] + ": " + std::strerror(rc));
    }
    // Wrapped at once, so that a later throw still kills and reaps the process.
    Child child(pid);
    const auto launched = Clock::now();
    // The parent has to give up its write ends; while it held them the pipes would never report
    // end of file, and each run would last through the grace period.
    out.write.reset();
    err.write.reset();

    // The cap keeps the conversion to clock ticks in range: 1e9 seconds are 1e18 nanoseconds,
    // below the 64-bit limit of about 9.2e18. With 0, SIGTERM goes out on the first pass if the
    // child is still running.
    const double seconds = timeout > 0 ? std::min(timeout, 1e9) : 0.0; // NaN counts as 0
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto terminateAt = launched + span;
    const auto killAt = terminateAt + std::chrono::seconds(2);
    const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pipeGraceSeconds));
    bool terminated = false, killed = false;
    std::optional<Clock::time_point> drainUntil;

    CommandResult result;
    FileDescriptor* streams[2] = {&out.read, &err.read};
    std::vector<std::uint8_t>* sinks[2] = {&result.output, &result.error};
    std::vector<std::uint8_t> chunk(64 * 1024);

    // A pass reaps first, then sends a signal that is due or decides to stop, and only then waits
    // and reads. The loop ends once the child is reaped and either both pipes are closed or the
    // grace period is over.
    for (;;) {
        auto now = Clock::now();
        child.tryReap();
        const bool open = out.read.get() >= 0 || err.read.get() >= 0;
        if (child.reaped()) {
            if (!open) break;
            // A descendant still holds the pipes: drain briefly, then return what was read.
            if (!drainUntil) drainUntil = now + grace;
            if (now >= *drainUntil) break;
        } else {
            if (!terminated && now >= terminateAt) {
                child.signal(SIGTERM);
                terminated = true;
            }
            if (!killed && now >= killAt) {
                child.signal(SIGKILL);
                killed = true;
            }
        }

        pollfd fds[3];
        int count = 0;
        // Maps a poll slot to its source: 0 for output, 1 for error, 2 for the pidfd. Slots shift
        // as streams close; once output is closed, slot 0 holds the error pipe.
        int index[3] = {-1, -1, -1};
        for (int s = 0; s < 2; ++s) {
            if (streams[s]->get() >= 0) {
                fds[count] = {streams[s]->get(), POLLIN, 0};
                index[count++] = s;
            }
        }
        int waitMs;
        if (child.reaped()) {
            waitMs = millisecondsUntil(*drainUntil, now);
        } else {
            // Sleeps until the next signal is due. After SIGKILL nothing more is scheduled, so the
            // wait is simply long.
            const auto next = !terminated ? terminateAt : (!killed ? killAt : now + std::chrono::seconds(60));
            waitMs = millisecondsUntil(next, now);
            if (child.pollDescriptor() >= 0) {
                fds[count] = {child.pollDescriptor(), POLLIN, 0};
                index[count++] = 2;
            } else if (!open) {
                // Without a pidfd the exit is noticed by polling the status.
                waitMs = std::min(waitMs, 10);
            }
        }
        // With both pipes closed and no pidfd, count is 0 and poll() acts as a plain sleep.
        const int ready = ::poll(fds, static_cast<nfds_t>(count), waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw PlatformError(std::string("Could not wait for a program: ") + std::strerror(errno));
        }
        for (int k = 0; k < count; ++k) {
            // The pidfd only wakes the loop; the next pass does the reaping. A pipe is read on any
            // event, because a closed one may report POLLHUP without POLLIN.
            if (index[k] == 2 || fds[k].revents == 0) continue;
            const int s = index[k];
            // One read per wake-up: the pipe is in blocking mode, so a second read could hang and
            // delay the signals.
            const ssize_t got = ::read(streams[s]->get(), chunk.data(), chunk.size());
            if (got > 0) {
                sinks[s]->insert(sinks[s]->end(), chunk.data(), chunk.data() + got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file or a lasting error takes the stream out of the next poll(); left in,
                // its hang-up would make the loop spin.
                streams[s]->reset();
            }
        }
    }
    result.status = child.status();
    return result;
}

std::vector<std::uint8_t> checked(const std::vector<std::string>& arguments, double timeout) {
    CommandResult result = run(arguments, timeout);
    if (result.status == 0) return std::move(result.output);
    const std::string detail = trimWhitespace(decodeUTF8Lossy(result.error));
    // Lower-cased for the search only; the message keeps its own case.
    std::string lower = detail;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Cancellation is recognised by the error text and not by the status, so it has to be tested
    // before the general failure below.
    if (detail.find("(-128)") != std::string::npos || lower.find("user canceled") != std::string::npos) {
        throw CancellationError();
    }
    throw HelperError(detail.empty() ? "The operation did not complete." : detail);
}

} // namespace RuntimeProcess

} // namespace tarnvik
