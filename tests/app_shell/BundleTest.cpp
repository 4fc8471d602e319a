// The staged application bundle: what the program and the client find in it.
#include "app/client/AppBackend.h"
#include "app/client/BuildInfo.h"
#include "app/client/CodeIdentity.h"
#include "app/client/L10n.h"
#include "app/shell/AppSettings.h"
#include "control/RuntimeProcess.h"
#include "platform/AppBundle.h"
#include "platform/CodeSigning.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

// The staged bundle lies in the build's output directory beside the loose helper and job file,
// which is what lets the tests compare the copies with their originals.
const fs::path bundle = fs::path(TARNVIK_BIN_DIR) / "Tarnvik.app";

// Reads in binary mode, so nothing is translated on the way. A file that cannot be opened gives an
// empty string and no error; whether a file exists has to be checked separately.
std::string bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The main bundle is a setting shared by the whole process. It is cleared after each test so that
// tests outside this fixture do not run against the staged bundle.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override { platform::AppBundle::setMainForTesting(bundle); }
    void TearDown() override { platform::AppBundle::setMainForTesting(std::nullopt); }
};

// The installer copies the helper from the bundle and pins it by its hash, so the staged copy must
// be the helper that was just built, byte for byte.
TEST_F(BundleTest, TheClientFindsTheBuiltHelperAndItsJobFileInside) {
    fs::path helper = AppBackend::daemon();
    EXPECT_EQ(helper, bundle / "Contents/Library/LaunchServices/tarnix_splitd");
    ASSERT_TRUE(fs::is_regular_file(helper));
    EXPECT_EQ(bytes(helper), bytes(fs::path(TARNVIK_BIN_DIR) / "tarnix_splitd"));
    EXPECT_EQ(CodeIdentity::requirement(platform::SecStaticCode{helper}),
              CodeIdentity::requirement(platform::SecStaticCode{fs::path(TARNVIK_BIN_DIR) / "tarnix_splitd"}));
    // Equal bytes say nothing about the file mode, and a copy without the execute bit could not be
    // started.
    EXPECT_NE(fs::status(helper).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(bytes(AppBackend::resources() / "net.morvell.util.tarnvik.splitd.plist"),
              bytes(fs::path(TARNVIK_BIN_DIR) / "net.morvell.util.tarnvik.splitd.plist"));
}

TEST_F(BundleTest, TheInformationListAndResourcesAreThere) {
    EXPECT_NE(BuildInfo::version(), "—");
    EXPECT_NE(BuildInfo::number(), "—");
    EXPECT_NE(BuildInfo::date(), "—");
    for (const char* resource : {"en.lproj/Localizable.strings", "AppIcon.icns", "AppIcon.png"})
        EXPECT_TRUE(fs::is_regular_file(AppBackend::resources() / resource)) << resource;
    // Only the last entry is compared, so whatever languages precede English do not affect the
    // result.
    EXPECT_EQ(platform::AppBundle::main()->preferredLocalizations().back(), "en");
}

TEST_F(BundleTest, SentencesTheApplicationShowsHaveTableEntries) {
    // The fallback has to differ from every key. An English entry can read exactly like its key,
    // as the last check here shows, so falling back to the key would make a missing entry look
    // like a present one.
    constexpr const char* missing = "__missing__";
    for (const char* key : {
             "The VPN is no longer connected",
             "Update the helper before changing its settings",
             "The setting could not be saved: %@",
             "The VPN export file \"%@\" could not be written: %@",
             "Enter the VPN description without control characters.",
             "Enter the organization without control characters.",
             "Enter the username without control characters.",
             "Enter the group name without control characters.",
             "Enter the password without control characters.",
             "Enter WLAN names without control characters.",
         })
        EXPECT_NE(platform::AppBundle::main()->localizedString(key, missing), missing) << key;
    // An error with an entry is shown as its sentence, not inside the generic one.
    EXPECT_EQ(L10n::error(HelperError("The VPN is no longer connected")), "The VPN is no longer connected");
}

TEST_F(BundleTest, TheLoginItemListsTheApplicationByItsNameAndIcon) {
    // A writable array, because mkdtemp() replaces the X characters in place with the name it
    // chose.
    char config[] = "/tmp/tarnvik-login-XXXXXX";
    ASSERT_NE(::mkdtemp(config), nullptr);
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string, since the pointer from getenv() may no longer be valid once setenv()
    // has changed the variable.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config, 1);
    const auto item = SystemLoginItem::make();
    item->registerItem();
    // Restored before anything is checked, so a failed expectation cannot leave the variable
    // changed. One that was absent is unset, not set to empty.
    saved ? ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    const std::string entry = bytes(fs::path(config) / "autostart" / "net.morvell.util.tarnvik.desktop");
    fs::remove_all(config);
    for (const std::string& line : {std::string("Name=Tarnvik"),
                                   "Icon=" + (AppBackend::resources() / "AppIcon.png").string(),
                                   std::string("Comment=Split tunneling for your existing VPN connections.")})
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line << "\n" << entry;
}

// Needs no fixture: the program runs as a process of its own, which an override of the main bundle
// in this one would not reach.
TEST(TarnvikProgramTest, StartsFromTheBundleAndExitsCleanly) {
    CommandResult result = RuntimeProcess::run({(bundle / "Contents/MacOS/Tarnvik").string()}, 30);
    EXPECT_EQ(result.status, 0) << decodeUTF8Lossy(result.error);
}

} // namespace
} // namespace tarnvik
