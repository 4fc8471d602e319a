// The system profile installer over a recording workspace: what it opens, in which order, and what
// it removes.

#include "app/authoring/VPNProfileGeneration.h"
#include "app/editor/SystemVPNProfileInstaller.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace tarnvik;

namespace {

// Each test gets its own runtime folder: XDG_RUNTIME_DIR points at the temporary directory while
// the test runs, and the staged file is expected two levels below it.
class ProfileInstaller : public tarnvik::testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        // The pointer from getenv may go stale once setenv changes the variable, so the value is
        // copied first. An absent optional keeps "was not set" apart from "was set to an empty
        // string".
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before is removed again, not left behind as an empty one, so
        // later tests in this process see the environment as it was.
        if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        TemporaryDirectory::TearDown();
    }
    std::optional<std::string> saved;
    // Must stay declared before installer: members are initialized in declaration order, and
    // installer is built from this pointer.
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    SystemVPNProfileInstaller installer{workspace};
};

TEST_F(ProfileInstaller, OpensTheFileFirstAndThePaneOnlyWhenTheFileOpened) {
    const auto file = installer.stage("<plist/>");
    EXPECT_EQ(file.parent_path().parent_path(), dir_);
    EXPECT_TRUE(installer.openInstaller(file));
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{fileURL(file.string()), profilesSettingsURL}));

    // A new workspace starts with an empty record, so the list below holds just what the refusing
    // run tried to open.
    workspace = std::make_shared<RecordingWorkspace>();
    workspace->answer = false;
    SystemVPNProfileInstaller refused{workspace};
    EXPECT_FALSE(refused.openInstaller(file));
    EXPECT_EQ(workspace->opened(), std::vector<std::string>{fileURL(file.string())});

    refused.openSettings();
    EXPECT_EQ(workspace->opened().back(), profilesSettingsURL);
}

TEST_F(ProfileInstaller, RemovesOnlyItsOwnStagedProfile) {
    const auto staged = installer.stage("<plist/>");
    // Look-alikes: the right file name in a folder of another name, and the wrong file name.
    const auto other = dir_ / "Other-VPN" / "VPN.mobileconfig";
    const auto renamed = staged.parent_path() / "Other.mobileconfig";
    std::filesystem::create_directories(other.parent_path());
    std::ofstream(other) << "x";
    std::ofstream(renamed) << "x";
    // Neither call may touch anything: the first path has the wrong folder name, the second the
    // wrong file name beside the real profile.
    installer.remove(other);
    installer.remove(renamed);
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(staged));
    // Removing the profile takes its folder along, the stray Other.mobileconfig inside it
    // included.
    installer.remove(staged);
    EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));
    EXPECT_TRUE(workspace->opened().empty());
}

TEST(FileURL, EscapesWhatAURLCannotCarryAndReadsBackThePath) {
    const struct {
        std::string path, url;
    } cases[] = {{"/tmp/Tarnvik-VPN-1/VPN.mobileconfig", "file:///tmp/Tarnvik-VPN-1/VPN.mobileconfig"},
                 {"/tmp/a b/%#?.x", "file:///tmp/a%20b/%25%23%3F.x"},
                 {"/tmp/\xc3\xa9", "file:///tmp/%C3%A9"}};
    // Both directions are checked per case. The percent sign itself becomes %25, or reading back
    // would take it for the start of an escape; é is two bytes in UTF-8 and so becomes two
    // escapes, %C3%A9.
    for (const auto& c : cases) {
        EXPECT_EQ(fileURL(c.path), c.url);
        EXPECT_EQ(filePath(c.url), c.path);
    }
    // Refused in turn: a foreign host, an encoded zero byte, an escape cut off after one digit,
    // and a scheme other than file.
    for (const char* url : {"file://host/x", "file:///a%00b", "file:///a%2", "https://example.com/x"})
        EXPECT_FALSE(filePath(url)) << url;
    EXPECT_EQ(filePath("file://localhost/a"), "/a");
}

} // namespace
