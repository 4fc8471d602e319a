#pragma once
// The exclusive lock beside one of the platform's shared files. An exclusive flock needs only a
// read-only descriptor, so a lock file that others can open is one that anyone can hold: the lock
// file is root's alone (mode 0600), and one that is not is mended on the descriptor or refused.

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnvik::platform {

class RootLock {
public:
    static constexpr std::chrono::milliseconds kWait{5000};

    RootLock() = default;
    ~RootLock();
    RootLock(RootLock&& other) noexcept;
    RootLock& operator=(RootLock&& other) noexcept;
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    // Opens (creating when missing) and locks `file`, waiting at most `wait` for another holder.
    // Returns false with `error` (the reason, without the caller's wording) when the file cannot
    // be made root's 0600 regular file or the lock was not free in time.
    bool acquire(const std::filesystem::path& file, std::string& error,
                 std::chrono::milliseconds wait = kWait);

    bool held() const { return fd_ >= 0; }

private:
    void release();
    int fd_ = -1;
};

} // namespace tarnvik::platform
