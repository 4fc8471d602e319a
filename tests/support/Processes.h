#pragma once
// Programs run by a test, as root or as an ordinary user, and bounded waits.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnvik::testing {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account, created on first use; a parallel test may hold the user database for a moment.
inline Account account(const std::string& name, uid_t uid, bool administrator) {
    for (int attempt = 0; attempt < 50 && !getpwnam(name.c_str()); ++attempt) {
        std::system(("useradd -M -N -u " + std::to_string(uid) + " -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str());
        if (!getpwnam(name.c_str())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* pw = getpwnam(name.c_str());
    if (!pw) throw std::runtime_error("no account " + name);
    Account a{pw->pw_uid, pw->pw_gid};
    for (int attempt = 0; administrator && attempt < 50; ++attempt) {
        const std::string groups = "id -nG " + name + " | grep -qw sudo";
        if (std::system(groups.c_str()) == 0) break;
        std::system(("usermod -aG sudo " + name + " >/dev/null 2>&1").c_str());
    }
    return a;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Starts a program, as `as` when given, with its output in the files `out` and `err`.
inline pid_t start(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                   std::optional<Account> as = std::nullopt) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0), ::dup2(o, 1), ::dup2(e, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                   ::setresuid(as->uid, as->uid, as->uid) != 0)) {
            ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Runs a program to its end, its output collected through files named `scratch`-out and -err.
inline Ran run(const std::vector<std::string>& argv, const std::string& scratch, std::optional<Account> as = std::nullopt) {
    const std::string out = scratch + "-out";
    const std::string err = scratch + "-err";
    Ran r;
    r.status = waitFor(start(argv, out, err, as));
    std::ifstream o(out), e(err);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// Waits until `condition` holds, for at most `seconds`.
inline bool eventually(const std::function<bool()>& condition, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tarnvik::testing
