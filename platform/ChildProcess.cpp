/*
 * Starts another program with a controlled set of descriptors and signals and can collect what it
 * writes. run() makes two pipes, hands their write ends to start(), then alternates between
 * reading the pipes and checking whether the child has exited. It normally returns once both pipes
 * have ended and the child is reaped, or when the time allowed for late output is over.
 */
#include "platform/ChildProcess.h"

#include "platform/Descriptor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <utility>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvik::platform::ChildProcess {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        for (int fd : {read, write})
            if (fd >= 0) ::close(fd);
    }
};

} // namespace

int start(const std::vector<std::string>& arguments, int output, int error) {
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (const auto& [fd, target] : {std::pair{output, STDOUT_FILENO}, std::pair{error, STDERR_FILENO}}) {
        if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
        else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added, so this must follow the dup2 steps: the
    // descriptors those copy from are usually above 2 and would be gone.
    closeNonStandardDescriptors(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits blocked and ignored signals, and threads from startBackgroundThread() block
    // nearly all of them.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

Result run(const std::vector<std::string>& arguments) {
    Result result;
    Pipe out, err;
    int fds[2];
    // Close-on-exec: only the child's standard output and error are these pipes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    err.read = fds[0], err.write = fds[1];

    const pid_t pid = start(arguments, out.write, err.write);
    if (pid < 0) return result;
    ::close(out.write);
    ::close(err.write);
    // The parent's write ends have to be closed or read() would never report the end; -1 stops
    // ~Pipe from closing a number that may since be reused.
    out.write = err.write = -1;

    using Clock = std::chrono::steady_clock;
    bool reaped = false;
    Clock::time_point drainUntil;
    pollfd ends[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.error};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        if (reaped && Clock::now() >= drainUntil) break;
        // The 50 ms limit lets waitpid() be tried even while a silent descendant holds a pipe
        // open.
        if (::poll(ends, 2, 50) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || !ends[i].revents) continue;
            char buffer[65536];
            const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
            // A finished pipe is marked -1, which poll() ignores and the loop condition counts as
            // done.
            if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) ends[i].fd = -1;
        }
        if (!reaped) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                // exit(3) gives 3 and death by SIGKILL gives 9, the same as exit(9).
                result.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
                drainUntil = Clock::now() + std::chrono::milliseconds(500);
            }
        }
    }
    // Both pipes can end while the child still runs, so this wait blocks.
    if (!reaped) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    }
    return result;
}

} // namespace tarnvik::platform::ChildProcess
