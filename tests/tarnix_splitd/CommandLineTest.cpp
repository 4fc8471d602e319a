// The command line of the real program against a fresh platform root.

#include "DaemonFixture.h"

#include <regex>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// Runs the daemon program as a child process and checks its exit status, its report lines on
// standard output and its plain messages on standard error. Each test installs into the fixture's
// root first, then arranges owners, modes or missing files, and last runs the program as the
// test's own account or as an ordinary user. Tests of commands that must leave the system as it
// was take a snapshot beforehand and compare it with one taken afterwards. The expected texts are
// matched exactly in the table-driven tests, so a changed message must be changed here too.
const std::string kUsage = "Usage: tarnix_splitd check|run|restore --config FILE --journal FILE [--seconds N]";
const std::string kAdmin = "This action requires administrator rights";
const std::string kOwnership = "Privileged configuration/state must be root-owned and not writable by other users";

// The message of a report line: the time stamp and one blank cut off.
std::string reported(const std::string& out) {
    // Only the first line counts. A stamp such as 2024-01-01T00:00:00Z has 20 characters and the
    // blank makes 21, so the message starts at index 21. A line of 21 characters or fewer comes
    // back whole, which lets empty output compare equal to an expected empty message.
    auto line = out.substr(0, out.find('\n'));
    return line.size() > 21 ? line.substr(21) : line;
}

using CommandLine = DaemonRoot;

TEST_F(CommandLine, ModesArgumentsAndPrivilege) {
    install();
    const std::string c = config.string(), j = journal.string(), d = daemon.string();
    // A journal folder an ordinary user owns, private to that user.
    const fs::path foreign = root / "private/tmp/foreign";
    // The restore case that uses this folder runs without switching to another account, so the
    // refusal it expects comes from who owns the folder and not from a failure to enter it.
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), plain.uid, plain.gid), 0);
    ::chmod(foreign.c_str(), 0700);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::optional<Account> as;
        std::string out; // the reported message, when there is one
        std::string err;
    };
    // Three ways of failing are told apart: check, run and restore report on standard output
    // alone, install and uninstall write to standard error alone, and the two right modes do both.
    // The durations 4 and 31 lie just outside the accepted 5 to 30, and "5s" shows that a valid
    // number with trailing text is refused as well.
    const std::vector<Case> cases{
        {"no arguments", {d}, std::nullopt, "Error: " + kUsage, ""},
        {"unknown mode", {d, "split", "--config", c, "--journal", j}, std::nullopt, "Error: " + kUsage, ""},
        {"--config last", {d, "check", "--journal", j, "--config"}, std::nullopt, "Error: " + kUsage, ""},
        {"--journal missing", {d, "restore", "--config", c}, std::nullopt, "Error: " + kUsage, ""},
        {"restore as a user", {d, "restore", "--config", c, "--journal", j}, plain, "Error: " + kAdmin, ""},
        {"run as a user", {d, "run", "--config", c, "--journal", j}, plain, "Error: " + kAdmin, ""},
        {"restore into another user's folder", {d, "restore", "--config", c, "--journal", (foreign / "state.plist").string()},
         std::nullopt, "Error: " + kOwnership, ""},
        // The installer runs the right modes and takes their standard error as the failure's text.
        {"install-right as a user", {d, "install-right"}, plain, "Error: " + kAdmin, kAdmin + "\n"},
        {"remove-right as a user", {d, "remove-right"}, plain, "Error: " + kAdmin, kAdmin + "\n"},
        {"install as a user", {d, "install", "/tmp/request.plist"}, plain, "", kAdmin + "\n"},
        {"uninstall as a user", {d, "uninstall"}, plain, "", kAdmin + "\n"},
        {"install without a request", {d, "install"}, std::nullopt, "", "Invalid installation request\n"},
        {"uninstall with arguments", {d, "uninstall", "now"}, std::nullopt, "", "Unknown operation\n"},
        {"four seconds", {d, "run", "--config", c, "--journal", j, "--seconds", "4"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
        {"thirty-one seconds", {d, "run", "--config", c, "--journal", j, "--seconds", "31"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
        {"not a number", {d, "run", "--config", c, "--journal", j, "--seconds", "5s"}, std::nullopt,
         "Error: Test duration must be 5–30 seconds", ""},
    };
    for (const auto& k : cases) {
        auto r = run(k.argv, k.as);
        // Both streams are compared for every case, so a message that moves to the other stream
        // fails even if its text is unchanged.
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_EQ(reported(r.out), k.out) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
    }
    // Report lines carry an ISO-8601 time in UTC.
    auto r = run({d});
    // The helper above cuts the stamp off by length without looking at it, so its form is checked
    // here once.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ Error: "))) << r.out;
}

// The installer reads its request only from a file the request's own user or root controls.
TEST_F(CommandLine, InstallReadsOnlyARequestFileItsUserControls) {
    const std::string d = daemon.string();
    install();
    const fs::path tmp = root / "private/tmp";
    // A request whose settings are refused after it was read: two entries for one VPN.
    const auto requestBytes = [&](std::optional<uid_t> user) {
        // The same connection is listed twice, so a request that passes the file checks still ends
        // in an error and nothing has to be undone between cases. Without a given user the request
        // names the administrator, and the owners in the cases below are to be read against that.
        const Preferences one = settings();
        PlistArray twice{one.connections[0].toPlist(), one.connections[0].toPlist()};
        PlistDict r{{"configuration", PlistDict{{"connections", twice}}},
                    {"control", PlistDict{{"clientRequirement", "cdhash H\"" + std::string(40, '0') + "\""},
                                          {"userID", static_cast<std::int64_t>(user.value_or(admin.uid))}}}};
        return plist::toXML(r);
    };
    const auto place = [&](const fs::path& dir, uid_t dirOwner, mode_t dirMode, uid_t fileOwner, mode_t fileMode,
                           const std::string& bytes) {
        // The mode is set explicitly after creation because the umask would otherwise narrow it,
        // and because the folder may exist already, as the shared temporary one does.
        fs::create_directories(dir);
        ::chown(dir.c_str(), dirOwner, 0);
        ::chmod(dir.c_str(), dirMode);
        const fs::path file = dir / "request.plist";
        writeFile(file, bytes, fileMode);
        ::chown(file.c_str(), fileOwner, 0);
        return file;
    };
    // This message comes from judging the settings, so seeing it proves that the file was accepted
    // and parsed. The next one stands for a file turned down before that, and the third for one
    // that could not even be opened.
    const std::string read = "Duplicate VPN bindings or too many VPNs\n";
    const std::string refused = "Invalid installation request\n";
    const std::string unopened = "The file \"request.plist\" couldn't be opened.\n";

    struct Case {
        const char* what;
        // Called in the loop just before the program runs, so each case sets up its own folder and
        // file only when its turn comes.
        std::function<fs::path()> make;
        std::string err;
    };
    const std::vector<Case> cases{
        {"the user's own file in the user's private directory",
         [&] { return place(tmp / "own", admin.uid, 0700, admin.uid, 0600, requestBytes(std::nullopt)); }, read},
        {"root's file in root's directory",
         [&] { return place(tmp / "root", 0, 0755, 0, 0644, requestBytes(std::nullopt)); }, read},
        {"another user's file naming the installing user",
         [&] { return place(tmp / "other", admin.uid, 0700, plain.uid, 0644, requestBytes(std::nullopt)); }, refused},
        {"a file in a directory another user owns",
         [&] { return place(tmp / "foreign", plain.uid, 0755, admin.uid, 0644, requestBytes(std::nullopt)); }, refused},
        {"a file in the shared temporary directory",
         [&] { return place(tmp, 0, 01777, admin.uid, 0644, requestBytes(std::nullopt)); }, refused},
        {"a group-writable directory",
         [&] { return place(tmp / "group", admin.uid, 0770, admin.uid, 0600, requestBytes(std::nullopt)); }, refused},
        {"a request larger than 1 MiB",
         [&] {
             std::string big = requestBytes(std::nullopt);
             // Blanks between the XML prolog and the root element are legal, so the request stays
             // well formed. With 1,048,576 of them plus the original text it is over 1 MiB, while
             // owner and modes equal those of the accepted first case; size alone makes the
             // difference.
             big.insert(big.find("<plist"), std::string(1024 * 1024, ' '));
             return place(tmp / "big", admin.uid, 0700, admin.uid, 0600, big);
         },
         refused},
        {"a symbolic link to a valid request",
         [&] {
             // The target has the owner and modes of the accepted first case, and the link's
             // folder is private to the same user, so only the link itself can be the reason for
             // the failure.
             const fs::path target = place(tmp / "target", admin.uid, 0700, admin.uid, 0600, requestBytes(std::nullopt));
             fs::create_directories(tmp / "link");
             ::chown((tmp / "link").c_str(), admin.uid, 0);
             ::chmod((tmp / "link").c_str(), 0700);
             fs::create_symlink(target, tmp / "link/request.plist");
             return tmp / "link/request.plist";
         },
         unopened},
        {"a FIFO, which nobody writes",
         [&] {
             // Opening a FIFO to read normally blocks until a writer appears. The folder and the
             // FIFO keep the test's own account as owner, so the refusal is about the kind of
             // file.
             fs::create_directories(tmp / "fifo");
             ::chmod((tmp / "fifo").c_str(), 0700);
             ::mkfifo((tmp / "fifo/request.plist").c_str(), 0600);
             return tmp / "fifo/request.plist";
         },
         refused},
    };
    for (const auto& c : cases) {
        const fs::path file = c.make();
        // Bounded: an installer that waits on a FIFO ends with the time-out's status.
        auto r = run({"/usr/bin/timeout", "10", d, "install", file.string()});
        // If the time limit strikes, timeout exits with 124, so a hanging installer cannot pass
        // for one that refused with 1.
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // For the link case this removes the link and leaves its target in place.
        fs::remove(file);
    }
}

TEST_F(CommandLine, CheckAsAUserChangesAndCreatesNothing) {
    install();
    connectVpn();
    // Removed before the snapshot, so that a check which creates the folder again is caught below.
    fs::remove_all(runtimeDir);
    const auto before = snapshot();
    auto r = run({daemon.string(), "check", "--config", config.string(), "--journal", journal.string()}, plain);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Read-only check passed; no system state changed."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(runtimeDir));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CommandLine, RestoreWithoutJournalsSucceedsAndCreatesTheJournalDirectory) {
    install();
    // With the folder gone there is no journal to restore, and the folder found afterwards must
    // have been made by the command.
    fs::remove_all(runtimeDir);
    auto r = run({daemon.string(), "restore", "--config", config.string(), "--journal", journal.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(reported(r.out), "Routing journal restored or session already ended.");
    struct stat st {};
    ASSERT_EQ(::stat(runtimeDir.c_str(), &st), 0);
    // The mask keeps the set-ID and sticky bits too, so the mode must be exactly 0700 with none of
    // them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CommandLine, RunWithoutAControlServiceStopsItsEnginesAndFails) {
    install();
    connectVpn();
    // Taken once the VPN is connected and before the daemon starts, so the comparison at the end
    // covers what the daemon changed and not the connection itself.
    const auto seed = snapshot();
    // Taken away only after the installation, so the daemon starts with everything else in place.
    fs::remove(installDir / "control.plist");
    pid_t pid = startDaemon();
    EXPECT_EQ(reap(pid), 1);
    EXPECT_NE(daemonLog().find("Error: "), std::string::npos);
    // Failing is not enough: the state must equal the one before the start, and no journal may
    // remain that a later restore would act on.
    EXPECT_EQ(snapshot(), seed);
    EXPECT_FALSE(journalled());
}

} // namespace
