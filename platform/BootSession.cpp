#include "platform/BootSession.h"

#include <fstream>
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

void BootSession::setCurrentForTesting(std::shared_ptr<const BootSession> replacement) {
    std::lock_guard lock(sourceMutex);
    source() = std::move(replacement);
}

std::optional<std::string> LinuxBootSession::value() const {
    std::lock_guard lock(mutex_);
    if (value_) return value_;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // The kernel's file is one line; more than a page is not a boot identifier.
    char buffer[4096];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text.push_back('\0');
    value_ = text;
    return text;
}

} // namespace tarnvik::platform
