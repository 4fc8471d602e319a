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

// Puts a complete temporary file in the place of `file`, as rename() does (0, or -1 and errno), for
// state that needs to outlive a crash of the process but not of the machine. ext4 writes out a file
// renamed over another before the rename returns, which costs more than the rest of a small write:
// where `file` exists the two are exchanged instead, and the old one, now at the temporary name,
// removed. Where exchange is unknown, or there is no file yet, this is rename().
int replaceRuntimeFile(const char* temporary, const char* file);

} // namespace tarnvik::platform
