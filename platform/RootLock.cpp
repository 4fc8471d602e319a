#include "platform/RootLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tarnvik::platform {

namespace {

constexpr std::chrono::milliseconds kLongestRetry{10};

} // namespace

RootLock::~RootLock() { release(); }

RootLock::RootLock(RootLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RootLock& RootLock::operator=(RootLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void RootLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

bool RootLock::acquire(const std::filesystem::path& file, std::string& error, std::chrono::milliseconds wait) {
    release();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the lock is not a regular file";
        return false;
    }
    // A lock file another user could open is mended in place: it may be in use by a writer that
    // opened it before, so it is never replaced.
    if ((st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0600) &&
        (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        error = "the lock does not belong to root alone";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::microseconds retry{500};
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            error = "the lock is held by another process";
            return false;
        }
        std::this_thread::sleep_for(retry);
        retry = std::min<std::chrono::microseconds>(retry * 2, kLongestRetry);
    }
    fd_ = fd;
    return true;
}

} // namespace tarnvik::platform
