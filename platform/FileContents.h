#pragma once
// A whole file read into memory, with the platform's wording when it cannot be.

#include "platform/PlatformError.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnvik::platform {

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be opened.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be read.");
    return bytes;
}

} // namespace tarnvik::platform
