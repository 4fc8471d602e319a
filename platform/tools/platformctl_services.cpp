// platformctl start|stop ROOT: the system services (platformd) of a platform root.

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlatformServices.h"
#include "platform/tools/platformctl.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarnvik::platformctl {

namespace {

// Applies to each wait on its own: start gives the daemon this long to answer, and stop gives it
// this long to release its lock.
constexpr auto kWait = std::chrono::seconds(10);

fs::path rootOf(const Invocation& call) {
    if (call.args.size() != 1) throw UsageError();
    // Made absolute because the child receives the root through its environment. The normalization
    // works on the text alone, so symbolic links in the path stay unresolved.
    return fs::absolute(call.args[0]).lexically_normal();
}

fs::path pidFile(const fs::path& root) { return root / "var/run/platform/platformd.pid"; }

// The pid of the platformd that holds the root's pid file, if one does.
std::optional<pid_t> running(const fs::path& root) {
    const fs::path file = pidFile(root);
    // Opened without O_CREAT, so asking never creates the file. With O_NOFOLLOW a symbolic link in
    // its place fails with an error other than ENOENT and is reported.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (fd < 0 && error != ENOENT) throw PlatformError("Cannot read " + file.string() + ": " + std::strerror(error));
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    // The lock tells whether platformd lives, not the file: platformd keeps an exclusive lock for
    // its whole life, so a shared one is refused only meanwhile. A file left by a killed platformd
    // can be locked here and yields nullopt, whatever pid it holds. Closing fd drops the lock
    // again.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        // One byte less than the zeroed buffer is read, so atol finds a terminator. A file that is
        // still empty leaves pid unset.
        if (::pread(fd, text, sizeof text - 1, 0) > 0) pid = static_cast<pid_t>(std::atol(text));
        // stop passes this number to kill, where zero or a negative value would address a process
        // group.
        if (pid && *pid <= 0) pid.reset();
    }
    ::close(fd);
    return pid;
}

bool answers(const fs::path& root) {
    const fs::path socket = root / "var/run/platform/xpc" / platform::services::kServiceName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminator, so the path must be strictly shorter than sun_path:
    // of 108 bytes, a path may use 107.
    if (socket.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

int start(const Invocation& call) {
    const fs::path root = rootOf(call);
    const fs::path program = root / "usr/libexec/platformd";
    if (!fs::exists(program)) throw PlatformError("platformd is not installed in " + root.string());
    // Only a shortcut. When two starts race past it, the pid file lock decides, and the losing
    // child exits and is reported below.
    if (running(root)) {
        call.out << "platformd already runs\n";
        return 0;
    }
    // This string and the next are built before the fork, so the child only has to use their
    // pointers.
    const std::string log = (root / "var/run/platform/platformd.log").string();
    const std::string environment = "TARNVIK_PLATFORM_ROOT=" + root.string();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        throw PlatformError(std::string("Cannot start platformd: ") + std::strerror(error));
    }
    if (child == 0) {
        ::setsid();
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        // The parent sees this exit through waitpid and reports it like any other early end.
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
        platform::closeNonStandardDescriptors();
        sigset_t none;
        // A signal mask survives execve, so one inherited from the caller would otherwise stay in
        // force in platformd.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* envp[] = {const_cast<char*>(environment.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked first in each round, so a child that dies at once is reported without using up
        // the whole wait, and is reaped.
        if (::waitpid(child, &status, WNOHANG) == child)
            throw PlatformError("platformd ended at its start; see " + log);
        // Both tests are needed. The pid shows that this child, not one started elsewhere, holds
        // the lock; and platformd takes the lock before it opens its listener, so the lock alone
        // would report success too early.
        if (running(root) == child && answers(root)) {
            call.out << "platformd started (pid " << child << ")\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    throw PlatformError("platformd did not start in time; see " + log);
}

// Connected VPNs stay as they are: platformd only goes away.
int stop(const Invocation& call) {
    const fs::path root = rootOf(call);
    auto pid = running(root);
    // Nothing to stop counts as success, so stop can be repeated.
    if (!pid) return 0;
    ::kill(*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // platformd is not a child of this process and cannot be waited for, so the lock is polled. A
    // missing pid file ends the loop too, as platformd unlinks it on its way out.
    while (running(root)) {
        if (std::chrono::steady_clock::now() >= deadline) throw PlatformError("platformd did not stop in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

const VerbRegistration startVerb{"start", "start ROOT", start};
const VerbRegistration stopVerb{"stop", "stop ROOT", stop};

} // namespace

} // namespace tarnvik::platformctl
