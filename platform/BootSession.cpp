/*
 * Supplies the boot session identifier through a replaceable process-wide source, created on first
 * use. The Linux source reads its file, normalises the text and caches the first success; a
 * failure is not cached, so a later call tries again.
 */
#include "platform/BootSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <iterator>
#include <mutex>

namespace tarnvik::platform {

namespace {

std::mutex sourceMutex;
std::shared_ptr<const BootSession>& source() {
    static std::shared_ptr<const BootSession> s;
    return s;
}

} // namespace

std::shared_ptr<const BootSession> BootSession::current() {
    std::lock_guard lock(sourceMutex);
    if (!source()) source() = std::make_shared<LinuxBootSession>();
    return source();
}

// Passing null drops the source, and the next current() makes a fresh LinuxBootSession with an
// empty cache.
void BootSession::setCurrentForTesting(std::shared_ptr<const BootSession> replacement) {
    std::lock_guard lock(sourceMutex);
    source() = std::move(replacement);
}

std::optional<std::string> LinuxBootSession::value() const {
    std::lock_guard lock(mutex_);
    if (value_) return value_;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    // The kernel's file is one line; more than a page is not a boot identifier.
    char buffer[4096];
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < sizeof buffer && (n = ::read(fd, buffer + got, sizeof buffer - got)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A read error discards the bytes already gathered, so a partial identifier is neither
    // returned nor cached.
    if (n < 0) return std::nullopt;
    text.assign(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The terminating zero is part of the value: "ab1\n" becomes "AB1" plus a zero byte, size 4.
    text.push_back('\0');
    value_ = text;
    return text;
}

} // namespace tarnvik::platform
