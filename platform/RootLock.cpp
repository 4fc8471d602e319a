#include "platform/RootLock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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

struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    int error = 0;
};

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
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        // Wait in the kernel's queue rather than by polling: a writer that takes the lock again at
        // once would otherwise starve a polling one. A thread does the blocking wait so that the
        // wait stays bounded; it gives the lock up again if it gets it after the caller left.
        const int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (other < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        auto waiter = std::make_shared<Waiter>();
        std::thread([waiter, other] {
            int rc = 0;
            do {
                rc = ::flock(other, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            const int err = rc == 0 ? 0 : errno;
            std::lock_guard lock(waiter->mutex);
            waiter->done = true;
            waiter->error = err;
            if (waiter->abandoned && rc == 0) ::flock(other, LOCK_UN);
            ::close(other);
            waiter->changed.notify_all();
        }).detach();
        std::unique_lock lock(waiter->mutex);
        if (!waiter->changed.wait_until(lock, deadline, [&] { return waiter->done; })) {
            waiter->abandoned = true;
            lock.unlock();
            ::close(fd);
            error = "the lock is held by another process";
            return false;
        }
        if (waiter->error != 0) {
            error = std::strerror(waiter->error);
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    return true;
}

} // namespace tarnvik::platform
