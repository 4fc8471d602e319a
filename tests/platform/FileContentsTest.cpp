// Whole files read into memory, and the wording when they cannot be.
#include "platform/FileContents.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnvik::platform {
namespace {

using FileContents = testing::TemporaryDirectory;

TEST_F(FileContents, ReadsEveryByteOfFilesOfAnySize) {
    // Empty, one byte, and sizes around the reading block.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536), std::size_t(65537),
                             std::size_t(200001)}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + size) % 256);
        const auto file = dir_ / ("file-" + std::to_string(size));
        std::ofstream(file, std::ios::binary) << bytes;
        EXPECT_EQ(readFile(file), bytes) << size;
    }
}

TEST_F(FileContents, AMissingFileAndADirectoryAreTheirSentences) {
    try {
        readFile(dir_ / "missing");
        ADD_FAILURE() << "a missing file was read";
    } catch (const PlatformError& e) {
        EXPECT_STREQ(e.what(), "The file \"missing\" couldn't be opened.");
    }
    std::filesystem::create_directory(dir_ / "folder");
    try {
        readFile(dir_ / "folder");
        ADD_FAILURE() << "a directory was read";
    } catch (const PlatformError& e) {
        EXPECT_STREQ(e.what(), "The file \"folder\" couldn't be read.");
    }
}

} // namespace
} // namespace tarnvik::platform
