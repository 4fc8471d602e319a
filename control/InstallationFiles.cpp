#include "control/InstallationFiles.h"

#include "control/NativePropertyList.h"
#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarnvik::installfs {

namespace {

using platform::Descriptor;

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw PlatformError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}
} // namespace

std::vector<std::uint8_t> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("Could not read", path, errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int e = errno;
            ::close(fd);
            fail("Could not read", path, e);
        }
    }
    ::close(fd);
    return bytes;
}

PlistDict readRequest(const std::filesystem::path& path) {
    const auto invalid = [] { return HelperError("Invalid installation request"); };
    const auto unopened = [&] {
        return PlatformError("The file \"" + path.filename().string() + "\" couldn't be opened.");
    };
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const Descriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || path.filename().empty()) throw unopened();
    const Descriptor file(::openat(directory.get(), path.filename().c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throw unopened();
    struct stat dir {}, st {};
    if (::fstat(directory.get(), &dir) != 0 || ::fstat(file.get(), &st) != 0) throw unopened();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRequestBytes) throw invalid();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Could not read", path, errno);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > kMaxRequestBytes) throw invalid();
    }
    // The user the request names; without one only root's own files are trusted.
    uid_t user = 0;
    const PlistDict request = NativePropertyList::dictionary(bytes);
    if (auto control = request.find("control"); control != request.end() && control->second.asDictionary()) {
        const auto* id = control->second.find("userID");
        const auto* number = id ? id->asInteger() : nullptr;
        if (!number || *number < 0 || *number > std::numeric_limits<uid_t>::max()) throw invalid();
        user = static_cast<uid_t>(*number);
    }
    const auto owned = [&](const struct stat& s) { return s.st_uid == 0 || s.st_uid == user; };
    if (!owned(st) || !owned(dir) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw invalid();
    return request;
}

void removeAll(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec); // does not follow symbolic links
    if (ec) fail("Could not remove", path, ec.value());
}

void removeOne(const std::filesystem::path& path) {
    if (::remove(path.c_str()) != 0 && errno != ENOENT) fail("Could not remove", path, errno);
}

std::string randomUUID() {
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError(std::string("Could not read random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace tarnvik::installfs
