#pragma once
// Small file operations of the installer. Failures are PlatformErrors with the system's reason.

#include <cstdint>
#include <filesystem>
#include "platform/PropertyList.h"
#include <string>
#include <vector>

namespace tarnvik::installfs {

// The whole file; a final symbolic link is not followed.
std::vector<std::uint8_t> read(const std::filesystem::path& path);
// The installation request the application wrote, read as root: opened without following a final
// link and without blocking, it must be a regular file of at most kMaxRequestBytes, owned by root
// or by the user its "control" names, in a directory owned by root or that user that neither
// group nor others may write. Otherwise "Invalid installation request"; an open that fails is the
// platform's file error.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
PlistDict readRequest(const std::filesystem::path& path);
// Removes a file, a link or a whole directory tree; a missing path is not an error.
void removeAll(const std::filesystem::path& path);
// Removes one empty directory or a non-directory.
void removeOne(const std::filesystem::path& path);
// A new random UUID in upper-case canonical text.
std::string randomUUID();

} // namespace tarnvik::installfs
