// The clean-up of the previous generation, and the defaults and login item it and the settings keep,
// against real files: INI defaults, autostart entries and the staged Deregistrar.
#include "app/shell/AppSettings.h"
#include "platform/Workspace.h"
#include "app/support/Executor.h"
#include "platform/FileContents.h"
#include "routing/HelperError.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

// Gives each test its own configuration directory under the temporary one, so the defaults and
// autostart entries are real files but not those of the user who runs the tests.
class UserFiles : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        // The base class comes first because config() is built on its directory. The variable is
        // then set before the defaults are created, so that they are placed there.
        TemporaryDirectory::SetUp();
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        defaults = std::make_shared<IniUserDefaults>("net.morvell.util.tarnvik");
    }
    fs::path config() const { return dir_ / "config"; }
    fs::path oldEntry() const { return config() / "autostart" / "local.quillon.Forkway.desktop"; }
    fs::path oldDomain() const { return config() / "local.quillon.Forkway.conf"; }
    // Leaves the two traces a clean-up has to remove, an autostart entry and a defaults file.
    // Calling it again after a clean-up shows whether a second one runs.
    void writeOldGeneration() {
        fs::create_directories(config() / "autostart");
        std::ofstream(oldEntry()) << "[Desktop Entry]\nType=Application\nExec=/bin/sh --login-item\n";
        std::ofstream(oldDomain()) << "[General]\nHideDockIcon=true\n";
    }

    std::shared_ptr<IniUserDefaults> defaults;
};

TEST_F(UserFiles, DefaultsLiveInOneFilePerDomain) {
    EXPECT_EQ(defaults->file("net.morvell.util.tarnvik"), config() / "net.morvell.util.tarnvik.conf");
    // An unset key reads as false, so only contains() tells it from a stored false. After
    // setBool(false) the key is present while its value is still false.
    EXPECT_FALSE(defaults->contains("HideDockIcon"));
    EXPECT_FALSE(defaults->boolValue("HideDockIcon"));
    defaults->setBool("HideDockIcon", false);
    defaults->setBool("MonochromeMenuBarIcon", true);

    // A second object for the same domain finds the values only if they have reached the file.
    IniUserDefaults again("net.morvell.util.tarnvik");
    EXPECT_TRUE(again.contains("HideDockIcon"));
    EXPECT_FALSE(again.boolValue("HideDockIcon"));
    EXPECT_TRUE(again.boolValue("MonochromeMenuBarIcon"));

    writeOldGeneration();
    // Removing another domain must leave this one's values alone, and removing one that is already
    // gone is no error.
    again.removePersistentDomain("local.quillon.Forkway");
    EXPECT_FALSE(fs::exists(oldDomain()));
    EXPECT_TRUE(again.boolValue("MonochromeMenuBarIcon"));
    EXPECT_NO_THROW(again.removePersistentDomain("local.quillon.Forkway"));
    // A domain name becomes part of a file name, so one that would lead out of the configuration
    // directory is refused.
    EXPECT_THROW(again.removePersistentDomain("../elsewhere"), PlatformError);
}

TEST_F(UserFiles, CleanUpRunsTheStagedDeregistrarOnce) {
    writeOldGeneration();
    const fs::path bundle = fs::path(TARNVIK_BIN_DIR) / "Tarnvik.app";
    // With an empty runner the program from the built bundle is really started, so the files
    // vanish through its work.
    PreviousInstallation::removeLoginRegistration(*defaults, {}, bundle);
    EXPECT_FALSE(fs::exists(oldEntry()));
    EXPECT_FALSE(fs::exists(oldDomain()));
    // Read through a new object, because the mark has to be in the file for a later start to find
    // it.
    EXPECT_TRUE(IniUserDefaults("net.morvell.util.tarnvik").boolValue("PreviousNamespaceRemoved"));

    // Done once: a later start runs nothing.
    writeOldGeneration();
    PreviousInstallation::removeLoginRegistration(*defaults, {}, bundle);
    // The files written anew are still there, so the mark alone stopped the second clean-up.
    EXPECT_TRUE(fs::exists(oldEntry()));
    EXPECT_TRUE(fs::exists(oldDomain()));
}

TEST_F(UserFiles, AFailedCleanUpLeavesEverythingForTheNextStart) {
    writeOldGeneration();
    // No program at the bundle's place.
    EXPECT_ANY_THROW(PreviousInstallation::removeLoginRegistration(*defaults, {}, dir_ / "Empty.app"));
    std::vector<std::vector<std::string>> runs;
    // Takes the place of starting the program: it records the command, checks the time limit
    // passed to it and fails as a program that could not do its work.
    auto failing = [&runs](const std::vector<std::string>& arguments, double timeout) {
        runs.push_back(arguments);
        EXPECT_EQ(timeout, 20);
        throw HelperError("Previous login registration could not be removed.");
    };
    EXPECT_THROW(PreviousInstallation::removeLoginRegistration(*defaults, failing, dir_ / "Tarnvik.app"), HelperError);
    // The runner was reached at all, so the failed attempt before it left no mark that the work
    // was done.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{
                           (dir_ / "Tarnvik.app/Contents/Helpers/Deregistrar.app/Contents/MacOS/Deregistrar").string(),
                           "remove"}));
    // The old defaults and the missing mark are what let the next start try again.
    EXPECT_TRUE(fs::exists(oldDomain()));
    EXPECT_FALSE(defaults->contains("PreviousNamespaceRemoved"));
}

TEST_F(UserFiles, TheFirstRunWritesTheLoginEntryOnce) {
    const fs::path program = dir_ / "Tarnvik.app/Contents/MacOS/Tarnvik";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    auto login = std::make_shared<platform::AutostartLoginItem>("net.morvell.util.tarnvik", program,
                                                                std::vector<std::string>{"--login-item"});
    ManualExecutor executor;
    MemoryDock dock;
    // Each call acts as one start of the program: new settings over the same defaults and login
    // item, so only what was stored carries over.
    auto run = [&] {
        AppSettings settings(executor, std::make_shared<RecordingWorkspace>(), defaults, login, {}, {}, &dock);
        settings.initialize();
        return settings.launchAtLogin();
    };
    EXPECT_TRUE(run());
    const fs::path entry = config() / "autostart" / "net.morvell.util.tarnvik.desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The line breaks around the text make it match a whole line, with the program and its
    // argument each in quotes.
    EXPECT_NE(platform::readFile(entry).find("\nExec=\"" + program.string() + "\" \"--login-item\"\n"), std::string::npos);
    EXPECT_TRUE(IniUserDefaults("net.morvell.util.tarnvik").boolValue("LoginItemDefaultInitialized"));

    // The user removed it; the next start leaves it removed.
    fs::remove(entry);
    // The stored mark says the default was applied once, so the second start does not write the
    // entry again, and the setting reads false because the entry is gone.
    EXPECT_FALSE(run());
    EXPECT_FALSE(fs::exists(entry));
}

} // namespace
} // namespace tarnvik
