/*
 * Asks an external program to decide an authorization request and turns its exit status into a
 * decision. decide() hands the right, user name and prompt to runAgentProgram, which checks the
 * file, starts it and waits for it up to a time limit. There are two ways to start it: a fork that
 * switches to a given user, or posix_spawn with the caller's own identity, which is what decide()
 * uses. A program that cannot start, dies by a signal or overruns the limit gives no status, and
 * that counts as a denial.
 */
#include "platform/AuthorizationAgent.h"

#include "platform/Descriptor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnvik::platform {

namespace fs = std::filesystem;

namespace {

// Runs the agent as root would only run its own files.
bool trustworthy(const fs::path& program) {
    // lstat does not follow links, so a symbolic link fails the regular-file test. The directory
    // is checked too, because whoever can write to it can swap the file.
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || !(st.st_mode & S_IXUSR)) {
        return false;
    }
    struct stat dir {};
    return ::stat(program.parent_path().c_str(), &dir) == 0 && dir.st_uid == 0 && !(dir.st_mode & (S_IWGRP | S_IWOTH));
}

// Waits for the child until the deadline; kills it past the deadline. Returns the wait status,
// or -1 when it had to be killed or its status was lost.
int awaitChild(pid_t pid, double timeout) {
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // The descriptor becomes readable when the child exits, so poll() wakes at once. If the call
    // is not supported the result is negative and the loop sleeps at most 10 ms at a time.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    int status = 0;
    for (;;) {
        // Checked before the deadline on each turn, so a child that has already ended still
        // delivers its status even when time is up.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            // A caller that ignores SIGCHLD has the kernel reap the agent: its answer is lost.
            status = -1;
            break;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            ::kill(pid, SIGKILL); // not reaped yet, so the ID is still the child's
            // Reaps the killed child, which would otherwise stay a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            status = -1;
            break;
        }
        // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1
        // makes it wait.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (pidfd >= 0) {
            pollfd fd{static_cast<int>(pidfd), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 10)));
        }
    }
    if (pidfd >= 0) ::close(static_cast<int>(pidfd));
    return status;
}

} // namespace

bool authorizationAgentInstalled(const fs::path& program) { return trustworthy(program); }

std::string userName(std::uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // pw_name points into buffer; the returned string is a copy.
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return pw.pw_name;
    return std::to_string(uid);
}

fs::path authorizationAgentProgram(const fs::path& root) { return root / "var/db/platform/authorization-agent"; }

ProgramAuthorizationAgent::ProgramAuthorizationAgent(fs::path program, double timeoutSeconds)
    : program_(std::move(program)), timeout_(timeoutSeconds) {}

std::optional<int> runAgentProgram(const fs::path& program, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, std::optional<std::uint32_t> user) {
    if (!trustworthy(program)) return std::nullopt;
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    for (const auto& a : texts) {
        // An argument ends at its first NUL for the new program, so a text containing one would
        // arrive cut short; it is refused instead.
        if (a.find('\0') != std::string::npos) return std::nullopt;
    }
    std::vector<char*> argv;
    // These pointers lead into texts, which must not change from here until the program is
    // started.
    for (auto& a : texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);

    pid_t pid = 0;
    if (user) {
        // Everything the child needs is ready before the fork: it only makes system calls.
        std::vector<char> buffer(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(*user, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        const gid_t group = pw.pw_gid;
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // When the array is too small the call fails and stores the needed size in count. For 100
        // groups the first call fails with 64, the array grows to 100 and the second call fills
        // it.
        if (::getgrouplist(pw.pw_name, group, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(pw.pw_name, group, groups.data(), &count) < 0) return std::nullopt;
        }
        groups.resize(static_cast<std::size_t>(count));
        const uid_t uid = *user;
        pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            // The order matters: groups and group ID need privileges that setresuid gives up, so
            // the user ID changes after them. If any step fails the child exits with 127, which
            // the parent returns like any other exit status.
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
                ::dup2(null, STDERR_FILENO) < 0 || ::setgroups(groups.size(), groups.data()) != 0 ||
                ::setresgid(group, group, group) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) {
                ::_exit(127);
            }
            closeNonStandardDescriptors();
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
        closeNonStandardDescriptors(&actions);
        // A blocked mask and ignored signals survive an exec, so the program is started with an
        // empty mask and default handling.
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return std::nullopt;
    }
    const int status = awaitChild(pid, timeoutSeconds);
    if (status < 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

AuthorizationDecision ProgramAuthorizationAgent::decide(const AuthorizationAgentRequest& request) {
    const auto status = runAgentProgram(program_, {request.right, userName(request.user), request.prompt}, timeout_);
    // No status at all is a denial, as is any status other than 0 and 2, for example 127.
    if (!status) return AuthorizationDecision::Deny;
    switch (*status) {
    case 0: return AuthorizationDecision::Allow;
    case 2: return AuthorizationDecision::Cancel;
    default: return AuthorizationDecision::Deny;
    }
}

} // namespace tarnvik::platform
