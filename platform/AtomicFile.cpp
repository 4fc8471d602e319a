/*
 * Writes whole files by filling a temporary file in the target's directory and then giving it the
 * final name in one rename or link call. Both writers share the temporary step and differ in what
 * happens to an existing target. When a step fails, the temporary is unlinked and the error
 * thrown.
 */
#include "platform/AtomicFile.h"

#include "platform/PlatformError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace tarnvik::platform {

int replaceRuntimeFile(const char* temporary, const char* file) {
    // Any failure of the exchange, not just a missing target, falls through to rename(), whose
    // result and errno the caller gets.
    if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, file, RENAME_EXCHANGE) == 0) {
        // A file left by a failure here is a stale temporary, which its owner's start removes.
        ::unlink(temporary);
        return 0;
    }
    return ::rename(temporary, file);
}

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw PlatformError("Could not write " + file.string() + ": " + std::strerror(error));
}

// A fresh, synchronised temporary file beside `file` holding the bytes; its path.
std::string writeTemporary(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // It has to be in the same directory, since rename and link do not work across file systems.
    std::string temporary = file.string() + ".tmp-" + std::to_string(std::random_device{}());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail(file, errno);
    std::size_t written = 0;
    // The mode given to open() is reduced by the umask; fchmod sets it exactly.
    bool ok = ::fchmod(fd, mode) == 0;
    while (ok && written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The bytes are synchronised before the final name can refer to them.
    ok = ok && ::fsync(fd) == 0;
    // close() and unlink() may change errno, so the cause is kept first.
    int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        fail(file, saved);
    }
    return temporary;
}

} // namespace

void writeFileAtomically(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
    const std::string temporary = writeTemporary(file, bytes, mode);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        fail(file, saved);
    }
}

bool createFileAtomically(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
    const std::string temporary = writeTemporary(file, bytes, mode);
    // link() fails with EEXIST when the name is taken, so check and creation are one step.
    const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
    int saved = errno;
    ::unlink(temporary.c_str());
    // EEXIST is an expected outcome and returns false; other errors throw.
    if (!linked && saved != EEXIST) fail(file, saved);
    return linked;
}

} // namespace tarnvik::platform
