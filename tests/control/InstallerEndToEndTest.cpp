// The installer against the launchctl and ps stand-in programs, with real helper processes: a copy of
// this test program plays the installed helper.

#include "InstallationFixture.h"

#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// Started with a helper mode as its first argument, this program acts as the helper and never
// reaches the tests: "run" waits for its signal, the others succeed at once.
const bool actingAsHelper = [] {
    // This initialiser runs before main, where no argument vector is at hand, so the arguments are
    // read from /proc/self/cmdline, in which each one ends with a NUL.
    const std::string cmdline = readFile("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
        // For "helper\0run\0" the first NUL is at 6, so the next argument starts at 7; its NUL is
        // at 10, which moves the position to 11, the size, and ends the loop. Without a last NUL
        // the rest of the text is taken.
        const auto end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.size() < 2) return false;
    if (args[1] == "run") {
        // pause() returns after a handled signal, hence the loop; a signal with its default action
        // ends the process.
        for (;;) ::pause();
    }
    if (args[1] == "install-right") {
        std::fputs("created\n", stdout);
        // _Exit does not flush the stdio buffers, so without this the word could be lost when the
        // output is a pipe.
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (args[1] == "restore" || args[1] == "remove-right") std::_Exit(0);
    return false;
}();

} // namespace

class InstallerEndToEndTest : public InstallationTest {
public:
    void SetUp() override {
        InstallationTest::SetUp();
        ASSERT_FALSE(actingAsHelper);
        fs::create_directories(root / "bin");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-launchctl", root / "bin/launchctl");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-ps", root / "bin/ps");
        bundle = root / "staging";
        fs::create_directories(bundle);
        fs::copy_file("/proc/self/exe", bundle / "tarnix_splitd");
        writeFile(bundle / "net.morvell.util.tarnvik.splitd.plist", jobFile());
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        platform::resetRootForTesting();
    }
    void TearDown() override {
        // The result is ignored: after a complete test the job is already gone. After a failed one
        // this stops the helper, which would otherwise stay in pause() for good.
        RuntimeProcess::run({(root / "bin/launchctl").string(), "bootout", "system/net.morvell.util.tarnvik.splitd"});
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        InstallationTest::TearDown();
    }

    // Each call builds a new object, so install, update and uninstall share only what is on disk
    // and in the running processes, like separate runs of the installer.
    NativeInstallation realInstallation() {
        auto env = NativeInstallation::Environment::system();
        env.runningExecutable = bundle / "tarnix_splitd"; // the staged copy stands for the running installer
        return NativeInstallation(paths, NativeInstallation::defaultCommand(), &NativeInstallation::trusted, env);
    }

    std::string helperPID() {
        const auto printed = RuntimeProcess::run({(root / "bin/launchctl").string(), "print", "system/net.morvell.util.tarnvik.splitd"});
        const std::string text = printed.text();
        if (printed.status != 0 || text.find("state = running") == std::string::npos) return "";
        const auto at = text.find("\tpid = ");
        // The marker is 7 characters long. In "\tpid = 42\n" the newline is at 9, so 9 - 0 - 7 = 2
        // characters are taken from position 7.
        return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
    }

    bool processGone(const std::string& pid) {
        return RuntimeProcess::run({(root / "bin/ps").string(), "-p", pid, "-o", "comm="}).status != 0;
    }

    fs::path bundle;
};

TEST_F(InstallerEndToEndTest, InstallUpdateUninstall) {
    PlistDict subnet{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}};
    PlistDict configuration{{"serviceIdentifier", "6C1B1E8C-0D6F-4C32-9D07-3F1C9C3B7A11"}, {"protectedSubnets", PlistArray{subnet}}};
    const PlistValue request = PlistDict{
        {"configuration", PlistDict{{"connections", PlistArray{PlistDict{{"configuration", configuration}, {"enabled", true}}}}}},
        {"control", PlistDict{{"clientRequirement", "cdhash H\"" + std::string(40, '0') + "\""}, {"userID", 501}}}};

    realInstallation().apply(request, bundle);
    const std::string first = helperPID();
    ASSERT_FALSE(first.empty());
    const auto exe = RuntimeProcess::run({(root / "bin/ps").string(), "-p", first, "-o", "comm="});
    // The path shows that the process was started from the installed copy and not from the staging
    // directory.
    EXPECT_EQ(exe.text(), (paths.destination / "tarnix_splitd").string() + "\n");

    // The update stops the running helper, waits for it to go, and starts the new one.
    realInstallation().apply(request, bundle);
    const std::string second = helperPID();
    ASSERT_FALSE(second.empty());
    // The same request is applied twice, so the new process ID shows that the helper is restarted
    // even when the configuration has not changed.
    EXPECT_NE(second, first);
    EXPECT_TRUE(processGone(first));

    realInstallation().uninstall();
    EXPECT_TRUE(processGone(second));
    // Uninstalling keeps the configuration as the only entry in the destination. The job and
    // temporary directories stay but are empty, while the runtime directory itself is removed.
    EXPECT_EQ(snapshot(paths.destination).size(), 1u);
    EXPECT_TRUE(fs::exists(paths.destination / "config.plist"));
    EXPECT_TRUE(fs::is_empty(paths.jobs));
    EXPECT_FALSE(fs::exists(paths.runtime));
    EXPECT_TRUE(fs::is_empty(paths.temporary));
}
