#include "platform/AuthorizationAgent.h"

#include "platform/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnvik::platform {

namespace fs = std::filesystem;

namespace {

// Runs the agent as root would only run its own files.
bool trustworthy(const fs::path& program) {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    int status = 0;
    for (;;) {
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
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            status = -1;
            break;
        }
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
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return pw.pw_name;
    return std::to_string(uid);
}

fs::path authorizationAgentProgram(const fs::path& root) { return root / "var/db/platform/authorization-agent"; }

ProgramAuthorizationAgent::ProgramAuthorizationAgent(fs::path program, double timeoutSeconds)
    : program_(std::move(program)), timeout_(timeoutSeconds) {}

AuthorizationDecision ProgramAuthorizationAgent::decide(const AuthorizationAgentRequest& request) {
    if (!trustworthy(program_)) return AuthorizationDecision::Deny;
    std::vector<std::string> arguments{program_.string(), request.right, userName(request.user), request.prompt};
    for (const auto& a : arguments) {
        if (a.find('\0') != std::string::npos) return AuthorizationDecision::Deny;
    }
    const pid_t pid = ChildProcess::start(arguments);
    if (pid < 0) return AuthorizationDecision::Deny;

    const int status = awaitChild(pid, timeout_);
    if (status < 0 || !WIFEXITED(status)) return AuthorizationDecision::Deny;
    switch (WEXITSTATUS(status)) {
    case 0: return AuthorizationDecision::Allow;
    case 2: return AuthorizationDecision::Cancel;
    default: return AuthorizationDecision::Deny;
    }
}

} // namespace tarnvik::platform
