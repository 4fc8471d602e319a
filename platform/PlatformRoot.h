#pragma once
// Where the simulated macOS lives. Every fixed system path is resolved under the platform root.

#include <filesystem>
#include <string_view>

namespace tarnvik::platform {

// The root named by TARNVIK_PLATFORM_ROOT ("/" when unset), read once per process.
// A process running as root refuses a root that is not root-owned or is group/other writable.
const std::filesystem::path& root();

// A fixed absolute macOS path ("/Library/...") at its place under the root.
std::filesystem::path path(std::string_view macPath);

// Checks a candidate root as root() does; throws PlatformError "Untrusted platform root: <path>".
void checkRootTrusted(const std::filesystem::path& candidate, bool runningAsRoot);

// Tests only: forget the cached root so that the next call reads the environment again.
void resetRootForTesting();

} // namespace tarnvik::platform
