// Whole files read into memory, and the wording when they cannot be.
#include "platform/AtomicFile.h"
#include "platform/BootSession.h"
#include "platform/FileContents.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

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

// While a reader has a file open, a program that another thread starts must not inherit it: the
// reader is held on a FIFO, and the flags of its descriptor looked at meanwhile.
TEST_F(FileContents, FilesAreReadCloseOnExec) {
    struct Reader {
        const char* name;
        std::function<std::string(const std::filesystem::path&)> read;
        std::string expected;
    };
    const std::vector<Reader> readers{
        {"readFile", [](const std::filesystem::path& file) { return readFile(file); }, "id\n"},
        {"boot session", [](const std::filesystem::path& file) { return LinuxBootSession(file).value().value_or(""); },
         std::string("ID\0", 3)}};
    for (const auto& [name, read, expected] : readers) {
        const auto fifo = dir_ / "fifo";
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto result = std::async(std::launch::async, [&read = read, fifo] { return read(fifo); });
        // Opens once the reader has opened its end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::optional<bool> closeOnExec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            std::error_code ec;
            if (fd == writer || std::filesystem::read_symlink(entry.path(), ec) != fifo) continue;
            std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
            for (std::string key; info >> key;) {
                if (key != "flags:") continue;
                std::string octal;
                info >> octal;
                closeOnExec = (std::stol(octal, nullptr, 8) & O_CLOEXEC) != 0;
            }
        }
        ASSERT_EQ(::write(writer, "id\n", 3), 3);
        ::close(writer);
        EXPECT_EQ(result.get(), expected) << name;
        ASSERT_TRUE(closeOnExec.has_value()) << name;
        EXPECT_TRUE(*closeOnExec) << name;
    }
}

// Replaced whole, over a file or where there is none; whoever has the old file open still reads it.
TEST_F(FileContents, ARuntimeFileIsReplacedWholeAndTheTemporaryIsGone) {
    const auto write = [](const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
    };
    for (const bool existing : {true, false}) {
        const auto file = dir_ / (existing ? "over" : "fresh");
        const auto temporary = dir_ / (existing ? ".over.tmp" : ".fresh.tmp");
        int old = -1;
        if (existing) {
            write(file, "old bytes", 0644);
            old = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        }
        write(temporary, "new", 0600);
        ASSERT_EQ(replaceRuntimeFile(temporary.c_str(), file.c_str()), 0) << existing;
        EXPECT_EQ(readFile(file), "new") << existing;
        EXPECT_FALSE(std::filesystem::exists(temporary)) << existing;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << existing;
        if (old >= 0) {
            char buffer[16] = {};
            EXPECT_EQ(::read(old, buffer, sizeof buffer), 9);
            EXPECT_STREQ(buffer, "old bytes");
            ::close(old);
        }
    }
    // Nothing to put in place: the file stays as it was.
    errno = 0;
    EXPECT_EQ(replaceRuntimeFile((dir_ / "missing").c_str(), (dir_ / "over").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readFile(dir_ / "over"), "new");
}

} // namespace
} // namespace tarnvik::platform
