#pragma once
// A whole file read into memory, with the platform's wording when it cannot be.

#include "platform/PlatformError.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnvik::platform {

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be opened.");
    // Whole blocks: the application reads and hashes its helper's executable on every refresh, and
    // a character at a time is slow for a file of that size.
    std::string bytes;
    char block[1 << 16];
    while (in.read(block, sizeof block), in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be read.");
    return bytes;
}

} // namespace tarnvik::platform
