// Deregistrar: the rules over the login-item double, then the program against real autostart entries.
#include "control/RuntimeProcess.h"
#include "deregistrar/Deregistrar.h"
#include "platform/FileContents.h"
#include "platform/LoginItem.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;
using platform::LoginItemStatus;

// Checks one contract at two levels: exit status 0 with "removed" on standard output, or 1 with
// this sentence alone on standard error. The parameterised cases call deregistrar::run with an
// in-memory login item and count its calls; the DeregistrarProgram tests start the built
// executable on desktop entries in a temporary configuration directory. Having nothing to remove
// counts as success in both.
const std::string failure = "Previous login registration could not be removed.\n";

struct RuleCase {
    const char* name;
    std::vector<std::string> arguments;
    LoginItemStatus before;
    LoginItemStatus afterUnregister;
    // Empty when unregistering reports no error; the case can still fail if afterUnregister shows
    // the item registered.
    std::string unregisterFailure;
    int status;
    int unregisters;
};

class DeregistrarRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DeregistrarRules, ExitStatusOutputAndCalls) {
    const RuleCase& c = GetParam();
    platform::MemoryLoginItem item;
    item.current = c.before;
    item.afterUnregister = c.afterUnregister;
    item.unregisterFailure = c.unregisterFailure;
    std::ostringstream out, err;
    EXPECT_EQ(deregistrar::run(c.arguments, item, out, err), c.status);
    EXPECT_EQ(out.str(), c.status == 0 ? "removed\n" : "");
    EXPECT_EQ(err.str(), c.status == 0 ? "" : failure);
    EXPECT_EQ(item.unregisters, c.unregisters);
    // The first argument is the program's name, so a valid line has exactly two. Any other line
    // has to be refused before the item's status is even read. The size test comes first and keeps
    // arguments[1] in range.
    if (c.arguments.size() != 2 || c.arguments[1] != "remove") {
        EXPECT_EQ(item.statusReads, 0);
    }
}

const std::vector<std::string> removeLine{"Deregistrar", "remove"};
constexpr auto off = LoginItemStatus::notRegistered;
constexpr auto on = LoginItemStatus::enabled;
constexpr auto waiting = LoginItemStatus::requiresApproval;
constexpr auto missing = LoginItemStatus::notFound;

// Success depends on the status after the call, not on the call alone: stillEnabledAfterwards
// unregisters once without an error, finds the item still enabled and exits with 1, while
// goneAfterwards ends at notFound and exits with 0. An item that starts as notRegistered or
// notFound succeeds with no unregister call.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeregistrarRules,
    ::testing::Values(RuleCase{"noArgument", {"Deregistrar"}, on, off, "", 1, 0},
                      RuleCase{"twoArguments", {"Deregistrar", "remove", "remove"}, on, off, "", 1, 0},
                      RuleCase{"capitalised", {"Deregistrar", "Remove"}, on, off, "", 1, 0},
                      RuleCase{"padded", {"Deregistrar", "remove "}, on, off, "", 1, 0},
                      RuleCase{"enabled", removeLine, on, off, "", 0, 1},
                      RuleCase{"awaitingApproval", removeLine, waiting, off, "", 0, 1},
                      RuleCase{"neverRegistered", removeLine, off, off, "", 0, 0},
                      RuleCase{"notFound", removeLine, missing, missing, "", 0, 0},
                      RuleCase{"unregisterFails", removeLine, on, on, "Operation not permitted", 1, 1},
                      RuleCase{"stillEnabledAfterwards", removeLine, on, on, "", 1, 1},
                      RuleCase{"stillAwaitingAfterwards", removeLine, waiting, waiting, "", 1, 1},
                      RuleCase{"goneAfterwards", removeLine, on, missing, "", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The staged program, run with XDG_CONFIG_HOME in a directory of the test's own.
class DeregistrarProgram : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        // Mode 0755 lets the unprivileged users that some tests switch to reach the entries and
        // the copied program.
        fs::permissions(dir_, fs::perms(0755));
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        fs::create_directories(autostart());
        // The entry's Exec line names this file. It has to exist, because an entry whose program
        // is gone is treated as not found and left in place.
        oldProgram_ = dir_ / "Forkway";
        std::ofstream(oldProgram_) << "#!/bin/sh\n";
        fs::permissions(oldProgram_, fs::perms(0755));
    }
    void TearDown() override {
        // One test makes this directory read-only, which would stop an ordinary user from deleting
        // its contents. The call throws if the directory is gone, so a test that removes it must
        // create it again.
        fs::permissions(autostart(), fs::perms(0755));
        TemporaryDirectory::TearDown();
    }

    fs::path autostart() const { return dir_ / "config" / "autostart"; }
    fs::path entry() const { return autostart() / "local.quillon.Forkway.desktop"; }
    static fs::path program() {
        return fs::path(TARNVIK_BIN_DIR) / "Tarnvik.app/Contents/Helpers/Deregistrar.app/Contents/MacOS/Deregistrar";
    }

    // The extra text lands after Exec, still inside the [Desktop Entry] group, so it can add
    // further keys. An existing entry is overwritten.
    void writeEntry(const std::string& exec, const std::string& extra = "") {
        std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Forkway\nExec=" << exec << "\n" << extra;
    }
    void writeEnabledEntry() { writeEntry("\"" + oldProgram_.string() + "\" --login-item"); }

    // As an ordinary user when the test runs as root, so that file modes hold.
    CommandResult run(std::vector<std::string> arguments, bool asOrdinaryUser = false) {
        arguments.insert(arguments.begin(), program().string());
        if (asOrdinaryUser && ::geteuid() == 0) {
            // Goes in front of the program, giving setpriv, its options, the program and then its
            // arguments. Without root the caller is already an ordinary user and needs no prefix.
            arguments.insert(arguments.begin(),
                             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        return RuntimeProcess::run(arguments, 20);
    }
    static std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

    fs::path oldProgram_;
};

TEST_F(DeregistrarProgram, WrongCommandLinesLeaveTheEntryUntouched) {
    writeEnabledEntry();
    const std::string before = platform::readFile(entry());
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"Remove"}, {"remove", "remove"}, {"delete"}}) {
        CommandResult result = run(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(text(result.output), "");
        EXPECT_EQ(text(result.error), failure);
        EXPECT_EQ(platform::readFile(entry()), before);
    }
}

TEST_F(DeregistrarProgram, RemovesAnEnabledOrSwitchedOffEntryAndSucceedsAgain) {
    // The second entry is switched off by its own key but still registered, so it must be removed
    // as well.
    for (const std::string extra : {"", "X-GNOME-Autostart-enabled=false\n"}) {
        writeEntry("\"" + oldProgram_.string() + "\" --login-item", extra);
        CommandResult result = run({"remove"});
        EXPECT_EQ(result.status, 0) << extra;
        EXPECT_EQ(text(result.output), "removed\n");
        EXPECT_EQ(text(result.error), "");
        EXPECT_FALSE(fs::exists(entry()));

        result = run({"remove"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(text(result.output), "removed\n");
    }
}

TEST_F(DeregistrarProgram, NothingToRemoveSucceeds) {
    // Without an autostart directory at all.
    fs::remove_all(autostart());
    CommandResult result = run({"remove"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text(result.output), "removed\n");

    // An entry whose program is gone is not found: nothing is unregistered.
    fs::create_directories(autostart());
    writeEntry("\"" + (dir_ / "gone").string() + "\" --login-item");
    result = run({"remove"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text(result.output), "removed\n");
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(DeregistrarProgram, OnlyItsOwnEntryIsTouched) {
    // Its Exec line equals that of the entry to be removed, so only the file name tells the two
    // apart.
    std::ofstream(autostart() / "net.morvell.util.tarnvik.desktop")
        << "[Desktop Entry]\nExec=\"" << oldProgram_.string() << "\" --login-item\n";
    writeEnabledEntry();
    EXPECT_EQ(run({"remove"}).status, 0);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(fs::exists(autostart() / "net.morvell.util.tarnvik.desktop"));
}

TEST_F(DeregistrarProgram, AnEntryThatCannotBeRemovedFailsWithTheSentenceOnly) {
    writeEnabledEntry();
    // Deleting a file needs write permission on its directory, not on the file, and root passes
    // such checks; hence the ordinary user below.
    fs::permissions(autostart(), fs::perms(0555));
    CommandResult result = run({"remove"}, true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(text(result.output), "");
    EXPECT_EQ(text(result.error), failure);
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(DeregistrarProgram, NoConfigurationDirectoryFailsWithTheSentenceOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a user without a passwd entry";
    // No HOME, no XDG_CONFIG_HOME and a user the passwd database does not know, who may not be able
    // to reach the build tree: a copy of the program in the test's directory.
    const fs::path copy = dir_ / "Deregistrar";
    fs::copy_file(program(), copy);
    // env -i drops the XDG_CONFIG_HOME that SetUp exported, along with HOME. The run helper would
    // put the staged program first, so the whole command is spelled out here.
    CommandResult result = RuntimeProcess::run({"/usr/bin/env", "-i", "/usr/bin/setpriv", "--reuid=54329",
                                                "--regid=54329", "--clear-groups", copy.string(), "remove"},
                                               20);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(text(result.output), "");
    EXPECT_EQ(text(result.error), failure);
}

} // namespace
} // namespace tarnvik
