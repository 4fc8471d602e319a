/*
 * Places fixed absolute paths under a root directory taken from the environment. path() asks
 * root(), which reads and checks the variable on first use and caches it under a mutex.
 */
#include "platform/PlatformRoot.h"

#include "platform/PlatformError.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

std::mutex rootMutex;
std::optional<std::filesystem::path> cachedRoot;

std::filesystem::path readRoot() {
    const char* env = std::getenv("TARNVIK_PLATFORM_ROOT");
    if (!env || !*env) return "/";
    std::filesystem::path candidate(env);
    if (candidate == "/") return candidate;
    checkRootTrusted(candidate, geteuid() == 0);
    return candidate.lexically_normal();
}

} // namespace

void checkRootTrusted(const std::filesystem::path& candidate, bool runningAsRoot) {
    if (candidate.is_relative()) throw PlatformError("Untrusted platform root: " + candidate.string());
    if (!runningAsRoot) return;
    struct stat st {};
    if (lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw PlatformError("Untrusted platform root: " + candidate.string());
    }
}

const std::filesystem::path& root() {
    std::lock_guard lock(rootMutex);
    // If readRoot() throws, the cache stays empty and the next call tries again.
    if (!cachedRoot) cachedRoot = readRoot();
    return *cachedRoot;
}

std::filesystem::path path(std::string_view macPath) {
    const auto& r = root();
    std::filesystem::path p(macPath);
    if (r == "/" || p.is_relative()) return p;
    // Joining an absolute path would discard r, hence relative_path(): with root "/tmp/r",
    // "/var/run" becomes "/tmp/r/var/run".
    return r / p.relative_path();
}

// References returned by root() point into the cache, so none may be used after this.
void resetRootForTesting() {
    std::lock_guard lock(rootMutex);
    cachedRoot.reset();
}

} // namespace tarnvik::platform
