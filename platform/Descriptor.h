#pragma once
// An open file descriptor, closed when it goes out of scope.

#include <spawn.h>
#include <unistd.h>
#include <utility>

namespace tarnvik::platform {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A spawned program gets only its standard descriptors: another thread may have a descriptor open
// at that moment that was never meant for a child (and a child may run as another user).
inline void closeNonStandardDescriptors(posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// The same in a forked child before its execve; only a system call, so it is safe after fork().
inline void closeNonStandardDescriptors() { ::close_range(STDERR_FILENO + 1, ~0U, 0); }

} // namespace tarnvik::platform
