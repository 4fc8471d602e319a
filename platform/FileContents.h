#pragma once
// A whole file read into memory, with the platform's wording when it cannot be.

#include "platform/PlatformError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace tarnvik::platform {

// Close-on-exec: a program that another thread starts meanwhile must not inherit the file.
inline std::string readFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be opened.");
    // Whole blocks: the application reads and hashes its helper's executable on every refresh, and
    // a character at a time is slow for a file of that size.
    std::string bytes;
    char block[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd, block, sizeof block)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be read.");
    return bytes;
}

} // namespace tarnvik::platform
