#include "control/RuntimeProcess.h"
#include "support/TemporaryDirectory.h"

#include <QImage>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using SnapshotsTest = testing::TemporaryDirectory;

TEST_F(SnapshotsTest, WritesAPictureOfEveryRegisteredWindow) {
    std::filesystem::path out = dir_ / "pictures";
    // A bound for a hang only: every picture under the sanitizers on a loaded machine takes minutes.
    CommandResult result =
        RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/tarnvik-snapshots", out.string()}, 900);
    ASSERT_EQ(result.status, 0) << decodeUTF8Lossy(result.error);
    // One line per picture written, the test window first; each file a picture.
    const std::string text = result.text();
    EXPECT_EQ(text.rfind((out / "test-window.png").string() + "\n", 0), 0u) << text;
    std::size_t files = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        ++files;
        QImage picture(QString::fromStdString(text.substr(start, end - start)), "PNG");
        ASSERT_FALSE(picture.isNull()) << text.substr(start, end - start);
        EXPECT_GT(picture.width(), 0);
        EXPECT_GT(picture.height(), 0);
    }
    EXPECT_EQ(files, std::size_t(std::distance(std::filesystem::directory_iterator(out), {})));
}

TEST_F(SnapshotsTest, WithoutADirectoryItPrintsItsUsage) {
    CommandResult result = RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/tarnvik-snapshots"}, 60);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(decodeUTF8Lossy(result.error), "Usage: tarnvik-snapshots DIR\n");
}

} // namespace
} // namespace tarnvik
