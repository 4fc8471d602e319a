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

// The same, but a file that exists (or appears meanwhile) is left as it is: the complete file is
// linked into place, never renamed over another. Returns whether it wrote the file.
bool createFileAtomically(const std::filesystem::path& file, const std::string& bytes, mode_t mode = 0644);

} // namespace tarnvik::platform
