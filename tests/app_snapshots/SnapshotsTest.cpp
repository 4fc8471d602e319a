#include "control/RuntimeProcess.h"
#include "support/TemporaryDirectory.h"

#include <QImage>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using SnapshotsTest = testing::TemporaryDirectory;

TEST_F(SnapshotsTest, WritesAPictureOfEveryRegisteredWindow) {
    std::filesystem::path out = dir_ / "pictures";
    CommandResult result =
        RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/tarnvik-snapshots", out.string()}, 60);
    ASSERT_EQ(result.status, 0) << decodeUTF8Lossy(result.error);
    std::string expected;
    for (const char* name : {"test-window", "menu-bar-icons", "status-panel-checking", "status-panel-no-vpn",
                             "status-panel-connected-split", "status-panel-conflict", "status-panel-pending"})
        expected += (out / (std::string(name) + ".png")).string() + "\n";
    EXPECT_EQ(result.text(), expected);
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        QImage picture(QString::fromStdString(entry.path().string()), "PNG");
        ASSERT_FALSE(picture.isNull()) << entry.path();
        EXPECT_GT(picture.width(), 0);
        EXPECT_GT(picture.height(), 0);
    }
}

TEST_F(SnapshotsTest, WithoutADirectoryItPrintsItsUsage) {
    CommandResult result = RuntimeProcess::run({std::string(TARNVIK_BIN_DIR) + "/tarnvik-snapshots"}, 60);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(decodeUTF8Lossy(result.error), "Usage: tarnvik-snapshots DIR\n");
}

} // namespace
} // namespace tarnvik
