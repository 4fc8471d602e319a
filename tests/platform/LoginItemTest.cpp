// The login-item stand-in over real autostart entries.
#include "platform/FileContents.h"
#include "platform/LoginItem.h"
#include "platform/PlatformError.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnvik::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own program file below a directory with a space in its name, so an Exec line
// must quote the path to keep it one argument. The fixture creates no autostart directory itself,
// so a test begins unregistered.
class AutostartTest : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        program_ = dir_ / "App Dir" / "Tarnvik";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "#!/bin/sh\n";
        fs::permissions(program_, fs::perms(0755));
    }
    // Builds a new object on each call. A test that registers through one and asks another for the
    // status therefore checks what the entry on disk says.
    AutostartLoginItem item(const fs::path& program) const {
        return AutostartLoginItem("net.morvell.util.tarnvik", program, {"--login-item"}, dir_ / "autostart");
    }
    // Replaces any earlier entry. The temporary stream closes at the end of its statement, so the
    // whole body is on disk before status() reads it. The file name must stay the identity given
    // in item() plus ".desktop".
    void writeEntry(const std::string& body) const {
        fs::create_directories(dir_ / "autostart");
        std::ofstream(dir_ / "autostart" / "net.morvell.util.tarnvik.desktop") << body;
    }
    fs::path program_;
};

TEST_F(AutostartTest, StatusComesFromTheEntry) {
    const std::string exec = "Exec=\"" + program_.string() + "\" --login-item\n";
    // The two rows with the switch at false differ in their program: an existing one gives
    // requiresApproval, a missing one notFound. A missing program thus outweighs the switch.
    struct Case {
        std::string body;
        LoginItemStatus status;
    } cases[] = {
        {"[Desktop Entry]\n" + exec, LoginItemStatus::enabled},
        {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\nExec=" + (dir_ / "gone").string() + " --login-item\n", LoginItemStatus::notFound},
        {"[Desktop Entry]\nExec=\"" + (dir_ / "gone").string() + "\"\nX-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::notFound},
        {"[Desktop Entry]\nName=Tarnvik\n", LoginItemStatus::notFound},
        {"[Other Group]\n" + exec, LoginItemStatus::notFound},
        {"[Desktop Entry]\nExec=\"" + program_.string() + "\n", LoginItemStatus::notFound}, // unbalanced quote
        {"[Desktop Entry]\nExec=sh -c true\n", LoginItemStatus::enabled},                    // found on PATH
    };
    // This has to come before the first writeEntry: no entry at all is notRegistered, while an
    // entry that names nothing startable is notFound.
    EXPECT_EQ(item(program_).status(), LoginItemStatus::notRegistered);
    for (const Case& c : cases) {
        writeEntry(c.body);
        EXPECT_EQ(item(program_).status(), c.status) << c.body;
    }
}

TEST_F(AutostartTest, RegisterWritesAnEntryThatStartsTheProgramAndUnregisterRemovesIt) {
    // Characters the Exec line must quote or escape.
    fs::path awkward = dir_ / "odd \"name\" $HOME 100% back\\slash";
    // The file must exist, because registerItem throws for a missing program.
    std::ofstream(awkward) << "#!/bin/sh\n";
    AutostartLoginItem login("net.morvell.util.tarnvik", awkward, {"--login-item"}, dir_ / "autostart");
    login.registerItem();
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
    EXPECT_EQ((fs::status(dir_ / "autostart" / "net.morvell.util.tarnvik.desktop").permissions() & fs::perms::mask),
              fs::perms(0644));

    const std::string text = readFile(login.entry());
    // The search includes the newline so that a key merely ending in "Exec=" cannot match; newline
    // and "Exec=" are the 6 characters skipped.
    const auto start = text.find("\nExec=") + 6;
    std::string exec = text.substr(start, text.find('\n', start) - start);
    // Undo the file format's own escape before reading the command.
    std::string unescaped;
    // The inner ++i drops a backslash and keeps the character after it. A backslash in the path is
    // doubled by the Exec quoting and again by the file format, four in all: this loop leaves two
    // and parseDesktopExec one.
    for (std::size_t i = 0; i < exec.size(); ++i) unescaped += exec[i] == '\\' ? exec[++i] : exec[i];
    EXPECT_EQ(parseDesktopExec(unescaped), (std::vector<std::string>{awkward.string(), "--login-item"}));

    login.unregisterItem();
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    // Unregistering is not idempotent: without an entry it throws.
    EXPECT_THROW(login.unregisterItem(), PlatformError);
}

TEST_F(AutostartTest, TheEntryListsThePresentationOrElseTheIdentity) {
    // Entries of lines must appear whole, those of absent are key beginnings that may not start a
    // line. In the last row a backslash followed by n is written with two backslashes and a real
    // newline with one, so a reader can tell them apart.
    struct Case {
        const char* name;
        LoginItemPresentation presentation;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"none", {}, {"Name=net.morvell.util.tarnvik"}, {"Icon=", "Comment="}},
        {"the application's",
         {"Tarnvik", dir_ / "App Dir" / "AppIcon.png", "Split tunneling for your VPN."},
         {"Name=Tarnvik", "Icon=" + (dir_ / "App Dir" / "AppIcon.png").string(), "Comment=Split tunneling for your VPN."},
         {}},
        {"with the format's escapes", {"Tar\\nvik", "", "One\nTwo"}, {"Name=Tar\\\\nvik", "Comment=One\\nTwo"}, {"Icon="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutostartLoginItem login = item(program_);
        login.setPresentation(c.presentation);
        login.registerItem();
        const std::string text = readFile(login.entry());
        // Newlines on both sides make this a whole-line match: "Name=Tar" would not pass for
        // "Name=Tarnvik".
        for (const std::string& line : c.lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
        for (const std::string& key : c.absent) EXPECT_EQ(text.find("\n" + key), std::string::npos) << key;
        EXPECT_EQ(login.status(), LoginItemStatus::enabled);
        login.unregisterItem();
    }
    AutostartLoginItem odd = item(program_);
    // The hex escape ends at 01 because v is no hex digit. The control character is accepted by
    // setPresentation and refused when the entry is to be written.
    odd.setPresentation({"Tarn\x01vik", "", ""});
    EXPECT_THROW(odd.registerItem(), PlatformError);
}

TEST_F(AutostartTest, AMissingProgramIsNeverRegistered) {
    // A path that does not exist, a relative one and a directory are all refused, and the failed
    // call leaves no entry behind.
    for (const fs::path& program : {dir_ / "gone", fs::path("Tarnvik"), dir_ / "App Dir"}) {
        EXPECT_THROW(item(program).registerItem(), PlatformError) << program;
        EXPECT_FALSE(fs::exists(dir_ / "autostart" / "net.morvell.util.tarnvik.desktop"));
    }
}

// Registering over an existing entry carries its disabled switch along, so a user's choice in the
// desktop settings survives.
TEST_F(AutostartTest, RegisteringKeepsTheDesktopsSwitch) {
    writeEntry("[Desktop Entry]\nExec=\"" + program_.string() + "\"\nX-GNOME-Autostart-enabled=false\n");
    item(program_).registerItem();
    EXPECT_EQ(item(program_).status(), LoginItemStatus::requiresApproval);
}

TEST(DesktopExec, RefusesControlCharacters) {
    // A raw newline would end the Exec line and let the rest be read as another key.
    EXPECT_THROW(desktopExec({"/bin/true", "a\nb"}), PlatformError);
    EXPECT_EQ(desktopExec({"/a b/c", "--x"}), "\"/a b/c\" \"--x\"");
}

} // namespace
} // namespace tarnvik::platform
