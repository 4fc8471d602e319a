#pragma once
// Replacing a whole file so that readers see the old bytes or the new ones, never a mix.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace tarnvik::platform {

// Writes bytes to a fresh temporary file beside `file` (created exclusively, links not followed),
// synchronises it and renames it over `file`; creates the parent directories. Throws PlatformError
// "Could not write <file>: <reason>".
void writeFileAtomically(const std::filesystem::path& file, const std::string& bytes, mode_t mode = 0644);

} // namespace tarnvik::platform
