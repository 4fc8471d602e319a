/*
 * Checks how the environment variable moves absolute platform paths below another root, and which
 * directories are accepted as that root. The tests share one directory per process and reset the
 * remembered root after each change of the variable, so that the next lookup sees it.
 */
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tarnvik;

namespace {

struct RootEnv : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("tarnvik-root-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        fs::remove_all(dir);
    }
};

TEST_F(RootEnv, UnsetMeansSlashAndPathsStayLiteral) {
    ::unsetenv("TARNVIK_PLATFORM_ROOT");
    platform::resetRootForTesting();
    EXPECT_EQ(platform::root(), "/");
    EXPECT_EQ(platform::path("/Library/LaunchDaemons/x.plist"), "/Library/LaunchDaemons/x.plist");
}

TEST_F(RootEnv, FixedPathsResolveUnderTheRoot) {
    ::setenv("TARNVIK_PLATFORM_ROOT", dir.c_str(), 1);
    platform::resetRootForTesting();
    EXPECT_EQ(platform::path("/var/run/tarnvik"), dir / "var/run/tarnvik");
    // A relative path is returned unchanged, even with a root set.
    EXPECT_EQ(platform::path("relative/stays"), "relative/stays");
}

TEST_F(RootEnv, UntrustedRootsAreRefusedWhenRunningAsRoot) {
    // 0775 adds write permission for the group and 0757 for others; either one is enough for
    // refusal.
    struct Case {
        mode_t mode;
        bool trusted;
    };
    for (auto c : {Case{0755, true}, Case{0775, false}, Case{0757, false}}) {
        ::chmod(dir.c_str(), c.mode);
        if (c.trusted) {
            EXPECT_NO_THROW(platform::checkRootTrusted(dir, true)) << std::oct << c.mode;
        } else {
            try {
                platform::checkRootTrusted(dir, true);
                ADD_FAILURE() << "accepted mode " << std::oct << c.mode;
            } catch (const PlatformError& e) {
                EXPECT_EQ(std::string(e.what()), "Untrusted platform root: " + dir.string());
            }
        }
    }
    EXPECT_THROW(platform::checkRootTrusted(dir / "missing", true), PlatformError);
    // A relative root is refused even with false as the second argument.
    EXPECT_THROW(platform::checkRootTrusted("relative", false), PlatformError);
    // The loop left dir at mode 0757, which is refused with true; with false the same directory
    // passes.
    EXPECT_NO_THROW(platform::checkRootTrusted(dir, false));
}

} // namespace
