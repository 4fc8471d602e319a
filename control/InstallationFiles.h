#pragma once
// Small file operations of the installer. Failures are PlatformErrors with the system's reason.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnvik::installfs {

// The whole file; a final symbolic link is not followed.
std::vector<std::uint8_t> read(const std::filesystem::path& path);
// Removes a file, a link or a whole directory tree; a missing path is not an error.
void removeAll(const std::filesystem::path& path);
// Removes one empty directory or a non-directory.
void removeOne(const std::filesystem::path& path);
// A new random UUID in upper-case canonical text.
std::string randomUUID();

} // namespace tarnvik::installfs
