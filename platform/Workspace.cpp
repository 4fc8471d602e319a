/*
 * Opens a URL by handing it to the system services: a file URL is turned into a path and the
 * file's bytes are sent for installation as a profile, while any other URL is only recorded. The
 * file is read in this process, so the caller's own permissions decide what can be opened.
 */
#include "platform/Workspace.h"

#include "platform/Descriptor.h"
#include "platform/PlatformServices.h"
#include "platform/ProfileInstallation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarnvik {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most the profile limit and one byte more, read as the calling process; nullopt when the file
// cannot be opened or read, or is no regular file.
std::optional<std::string> readProfile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; fstat then rejects it.
    platform::Descriptor in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    // Stops at the first chunk that takes the size past the limit, so a huge file is not read
    // whole and open can still tell it from one of exactly the limit.
    while (bytes.size() <= platform::ProfileInstallation::kProfileBytes) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace

std::optional<std::string> filePath(const std::string& url) {
    std::string rest;
    if (url.rfind("file://", 0) == 0) {
        rest = url.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos) return std::nullopt;
        const std::string host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = rest.substr(slash);
    } else if (url.rfind("file:/", 0) == 0) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Tested on the raw text, so an escaped %3F stays part of the path.
        if (rest[i] == '?' || rest[i] == '#') break;
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int high = i + 2 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hexDigit(rest[i + 2]) : -1;
        // Refuses cut-off or non-hex escapes, and also %00, since a zero byte would end the path
        // early in c_str().
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

std::string fileURL(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path) {
        // A plain char may be negative from 0x80 up, which isalnum does not accept and which would
        // spoil the digit lookups. A space, 0x20, becomes %20.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("-._~/", c)) {
            url += c;
        } else {
            url += '%';
            url += digits[byte >> 4];
            url += digits[byte & 15];
        }
    }
    return url;
}

bool SystemWorkspace::open(const std::string& url) {
    try {
        // The test is wider than filePath's, so a malformed file URL fails here and is not
        // recorded as an ordinary one.
        if (url.rfind("file:", 0) == 0) {
            const auto path = filePath(url);
            const auto bytes = path ? readProfile(*path) : std::nullopt;
            if (!bytes || bytes->size() > platform::ProfileInstallation::kProfileBytes) return false;
            const PlistData data(bytes->begin(), bytes->end());
            return platform::services::request({{"op", PlistValue("profile.install")}, {"profile", PlistValue(data)}})
                .value_or(false);
        }
        return platform::services::request({{"op", PlistValue("workspace.record")}, {"url", PlistValue(url)}})
            .value_or(false);
    } catch (...) {
        return false;
    }
}

} // namespace tarnvik
