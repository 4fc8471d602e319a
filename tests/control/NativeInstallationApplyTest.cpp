/*
 * Exercises the installer's apply step against a temporary directory tree, a simulated launchd and
 * scripted helper programs. SetUp stages a new program with its job file and builds a valid
 * request; a test then arranges an earlier state, runs apply and compares files, launchd jobs and
 * the command log with what was there before. Table-driven tests call TearDown and SetUp
 * themselves, so that a case starts from a clean tree. Snapshots have to be taken after the
 * starting state is arranged and before apply runs, or the comparison proves nothing. Ownership
 * checks look at real file owners, so root must run them.
 */
#include "InstallationFixture.h"

#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// Serves both as the key into launchd's job and disabled tables and, with .plist added, as the
// name of the staged job file.
const std::string kLabel = "net.morvell.util.tarnvik.splitd";
const std::string kRequirement = "cdhash H\"" + std::string(40, 'a') + "\"";
const char* kServiceA = "6C1B1E8C-0D6F-4C32-9D07-3F1C9C3B7A11";
const char* kServiceB = "0F4D5E6A-7B8C-4D9E-8F10-213243546576";

// Builds one valid VPN entry with a single protected subnet and the enabled flag as a real
// Boolean. Tests that need a bad entry copy this one and spoil a single field, so a refusal can be
// traced to that field.
PlistValue connection(const char* service, const char* address = "10.0.0.0") {
    PlistDict subnet{{"address", address}, {"mask", "255.0.0.0"}};
    PlistDict configuration{{"serviceIdentifier", service}, {"protectedSubnets", PlistArray{subnet}}};
    return PlistDict{{"configuration", configuration}, {"enabled", true}};
}

PlistDict settingsWith(PlistArray connections) { return PlistDict{{"connections", std::move(connections)}}; }

// The installed config.plist is compared byte for byte with this encoding, so the expected value
// has to go through the same codec.
std::string binary(const PlistValue& v) { return plist::toBinary(v); }

} // namespace

// Holds the two inputs of apply, the staging directory and the request, as members that a test may
// alter before the call. The helpers that record state return plain values, so results from before
// and after can be compared with ==.
class ApplyTest : public InstallationTest {
public:
    // The base SetUp has to come first, because the paths below are built on root. Looping tests
    // call this again for each case and rely on it to undo hooks, scripted programs and launchd
    // switches set by the case before.
    void SetUp() override {
        InstallationTest::SetUp();
        bundle = root / "staging";
        writeFile(bundle / "tarnix_splitd", "#!program v2", 0755);
        writeFile(bundle / "net.morvell.util.tarnvik.splitd.plist", jobFile());
        // Apply accepts the staged program only if it is the file now running, so the fixture
        // claims to run from the staging directory. Without this line even a good request would
        // end in "Invalid installation request".
        runningExecutable = bundle / "tarnix_splitd";
        // Scripted programs are keyed by file name and first argument. Further arguments don't
        // matter for the match: "routeward-helper restore" also answers a call that goes on with
        // --config and --journal.
        programs["tarnix_splitd install-right"] = [](const std::vector<std::string>&) {
            return CommandResult(0, bytes("created\n"));
        };
        request = PlistDict{{"configuration", settingsWith({connection(kServiceA)})},
                            {"control", PlistDict{{"clientRequirement", kRequirement}, {"userID", 501}}}};
    }

    void apply() { installation().apply(request, bundle); }
    // Turns the exception of a failed apply into its message, so a table can hold the expected
    // text and the loop can go on to compare the tree after the failure.
    std::string applyError() {
        return errorOf([&] { apply(); });
    }

    // What launchd holds for each known label: loaded, enabled.
    std::vector<std::pair<bool, bool>> launchdStates() {
        std::vector<std::pair<bool, bool>> states;
        // The order of paths.services() fixes the position of each pair, so two results can be
        // compared as whole vectors.
        for (const auto& s : paths.services()) {
            // A label that has no entry counts as enabled, as does one whose entry is false. Using
            // find also leaves the table alone; operator[] would add an entry while merely
            // looking.
            const auto disabled = launchd->state.disabled.find(s.label);
            states.emplace_back(launchd->state.jobs.count(s.label) > 0,
                                disabled == launchd->state.disabled.end() || !disabled->second);
        }
        return states;
    }

    // The whole tree but the staging directory and the shared temporary directory.
    std::map<std::string, std::string> tree() {
        // Keys are paths relative to root, such as
        // "var/run/local.quillon.routeward-control/late.sock".
        auto t = snapshot(root);
        for (auto it = t.begin(); it != t.end();) {
            // A result of 0 from rfind(prefix, 0) means "starts with". The prefix "staging" drops
            // the directory itself and what lies in it; "private/tmp/" ends in a slash, so it
            // drops the contents but would not match an entry for the directory.
            const bool skip = it->first.rfind("staging", 0) == 0 || it->first.rfind("private/tmp/", 0) == 0;
            // Erasing invalidates the iterator, so the loop continues from the one erase returns
            // and steps forward itself only when the entry stays.
            it = skip ? t.erase(it) : std::next(it);
        }
        return t;
    }

    // Looks at the whole temporary directory and not just at backup names, so a stray file of
    // another kind fails the test as well. Tests that put something there themselves can't use it.
    void expectNoBackupLeft() { EXPECT_TRUE(fs::is_empty(paths.temporary)) << "backup left behind"; }

    // The previous generation, installed and running.
    void installPrevious() {
        // These names belong to the set apply recognises in the old directory. A file outside that
        // set, such as notes.txt, makes it refuse the migration.
        for (const auto& name : {"routeward-helper", "routeward-control", "uninstall.py", "manage.py"}) {
            writeFile(paths.oldDestination / name, std::string("old ") + name, 0755);
        }
        writeFile(paths.oldDestination / "config.plist", "old settings");
        const std::string oldJob = "<plist><dict><key>Label</key><string>local.quillon.routeward-helper</string>"
                                   "<key>ProgramArguments</key><array><string>/Library/Application Support/"
                                   "local.quillon.routeward-helper/routeward-helper</string></array>"
                                   "<key>RunAtLoad</key><true/></dict></plist>";
        // Entries 2 and 3 of paths.services() are the previous helper and its control job. The
        // files must exist before the loop below, which hands their paths to launchctl bootstrap.
        writeFile(paths.services()[2].job, oldJob);
        writeFile(paths.services()[3].job, "<plist><dict><key>Label</key><string>local.quillon.routeward-control</string>"
                                           "<key>ProgramArguments</key><array><string>/Library/Application Support/"
                                           "local.quillon.routeward-helper/routeward-control</string></array>"
                                           "<key>RunAtLoad</key><true/></dict></plist>");
        for (int i : {2, 3}) {
            // ASSERT_EQ leaves only this helper when it fails, not the calling test, which would
            // carry on with a half-built installation and report further failures.
            ASSERT_EQ(launchd->command({"/bin/launchctl", "bootstrap", "system", paths.services()[i].job.string()})->status, 0);
        }
        // Apply refuses a control runtime directory that is open to others, so the mode is set
        // explicitly here and does not depend on the umask in force when the directory was
        // created.
        for (const auto& dir : {paths.oldRuntime, paths.controlRuntime}) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0700);
        }
        // This sessions file does not stand in the way of a migration, unlike a leftover journal
        // such as service-ABC.plist, which stops it.
        writeFile(paths.oldRuntime / "sessions.plist", "old sessions", 0600);
        writeFile(paths.controlRuntime / "control.sock", "", 0600);
    }

    fs::path bundle;
    PlistValue request;
};

TEST_F(ApplyTest, FreshInstallWritesTheLayoutDefinesTheRightAndStarts) {
    // A umask of 077 strips the group and other bits from newly created files: 0755 would become
    // 0700 and 0644 would become 0600. The modes expected below therefore hold only if apply sets
    // them regardless of the umask.
    const mode_t previous = ::umask(077);
    apply();
    ::umask(previous);

    const struct {
        fs::path path;
        mode_t mode;
    } layout[] = {
        {paths.destination, 0755},
        {paths.runtime, 0700},
        {paths.destination / "tarnix_splitd", 0755},
        {paths.destination / "config.plist", 0644},
        {paths.destination / "control.plist", 0644},
        {paths.job(), 0644},
    };
    for (const auto& entry : layout) {
        EXPECT_EQ(modeOf(entry.path), entry.mode) << entry.path;
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of an installed file would be
        // judged by its own owner and not by its target's.
        ASSERT_EQ(::lstat(entry.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path;
    }
    EXPECT_EQ(readFile(paths.destination / "tarnix_splitd"), "#!program v2");
    EXPECT_EQ(readFile(paths.job()), jobFile());
    EXPECT_EQ(readFile(paths.destination / "config.plist"), binary(settingsWith({connection(kServiceA)})));
    // Compared by content, since the layout of the XML text does not matter. The check after it
    // makes sure that the file really is XML, whereas config.plist is kept in binary form.
    const auto control = plist::parse(readFile(paths.destination / "control.plist"));
    EXPECT_TRUE(equal(control, PlistDict{{"clientRequirement", kRequirement}, {"userID", 501}}));
    EXPECT_EQ(readFile(paths.destination / "control.plist").rfind("<?xml", 0), 0u);
    // Exactly one run is allowed: with nothing installed before, there is no routing state to
    // restore, so no restore call may appear.
    EXPECT_EQ(ran("tarnix_splitd"), (std::vector<std::string>{"install-right"}));
    EXPECT_TRUE(launchd->running(kLabel));
    expectNoBackupLeft();
}

TEST_F(ApplyTest, UpdateStopsRestoresWritesThenStarts) {
    installCurrent();
    // Plants two leftovers, a script in the current directory and a job file for another known
    // label. Both have to be gone after the update, although the new version brings no file to
    // replace them.
    writeFile(paths.destination / "manage.py", "leftover");
    writeFile(paths.services()[1].job, "earlier job");
    apply();

    // The order of the process steps: stop, restore, write, define the right, start.
    std::vector<std::string> steps;
    // An entry is either a command with its arguments or the word "write" followed by the target
    // path, so args[1] is a verb in one case and a path in the other.
    for (const auto& args : log) {
        const std::string name = fs::path(args[0]).filename();
        const std::string verb = args.size() > 1 ? args[1] : "";
        // Keeps the launchctl verbs that change a job and leaves out queries such as print, whose
        // number and place are not part of the contract tested here.
        if ((name == "launchctl" && (verb == "bootout" || verb == "bootstrap" || verb == "kickstart")) ||
            name == "tarnix_splitd") {
            steps.push_back(name + " " + verb);
        } else if (name == "write" && fs::path(verb).parent_path() != paths.temporary &&
                   fs::path(verb).parent_path().parent_path() != paths.temporary) {
            // Writes into the temporary directory or one level below it have been filtered out. A
            // backup copy at temporary/tarnvik-daemon-backup-X/0, for instance, has the temporary
            // directory as its grandparent and is no installation step.
            steps.push_back("write " + fs::path(verb).filename().string());
        }
    }
    // Restore has to come before the first write, while the old program and its settings are still
    // in place. The right is defined after the writes, because the newly written program does it,
    // and before the start, so that the helper does not run without it.
    EXPECT_EQ(steps, (std::vector<std::string>{"launchctl bootout", "tarnix_splitd restore", "write tarnix_splitd",
                                               "write config.plist", "write control.plist",
                                               "write net.morvell.util.tarnvik.splitd.plist",
                                               "tarnix_splitd install-right", "launchctl bootstrap",
                                               "launchctl kickstart"}));
    EXPECT_EQ(readFile(paths.destination / "tarnix_splitd"), "#!program v2");
    EXPECT_EQ(readFile(paths.destination / "config.plist"), binary(settingsWith({connection(kServiceA)})));
    EXPECT_FALSE(fs::exists(paths.destination / "manage.py"));
    EXPECT_FALSE(fs::exists(paths.services()[1].job));
    // The runtime directory outlives an update; the sessions recorded there must come through
    // unchanged.
    EXPECT_EQ(readFile(paths.runtime / "sessions.plist"), "sessions");
    EXPECT_TRUE(launchd->running(kLabel));
    expectNoBackupLeft();
}

TEST_F(ApplyTest, LoneSettingsFileIsKept) {
    // Differs from the request in both service and address, so the comparison below can tell
    // whether the file on disk or the requested configuration won. A settings file found alone
    // takes precedence over the request.
    const std::string old = binary(settingsWith({connection(kServiceB, "11.0.0.0")}));
    writeFile(paths.destination / "config.plist", old);
    apply();
    EXPECT_EQ(readFile(paths.destination / "config.plist"), old);
    EXPECT_TRUE(fs::exists(paths.destination / "control.plist"));
    EXPECT_TRUE(launchd->running(kLabel));
}

TEST_F(ApplyTest, MigrationRemovesThePreviousGeneration) {
    installPrevious();
    std::string removedBy;
    // Records the full path the program was started from, since the command log alone would not
    // make the point of the check below.
    programs["routeward-control remove-right"] = [&](const std::vector<std::string>& args) {
        removedBy = args[0];
        return CommandResult(0);
    };
    apply();

    for (const auto& gone : {paths.oldDestination, paths.oldRuntime, paths.controlRuntime, paths.services()[2].job,
                             paths.services()[3].job}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    // Run from its backup copy, since its directory was already gone.
    EXPECT_EQ(fs::path(removedBy).parent_path().parent_path(), paths.temporary);
    EXPECT_EQ(fs::path(removedBy).parent_path().filename().string().rfind("tarnvik-daemon-backup-", 0), 0u);
    // The arguments name the original locations, not the backup, so restore must run before these
    // directories are removed. It is run even though installPrevious creates no state.plist.
    EXPECT_EQ(ran("routeward-helper"), (std::vector<std::string>{"restore --config " +
                                                                 (paths.oldDestination / "config.plist").string() +
                                                                 " --journal " + (paths.oldRuntime / "state.plist").string()}));
    EXPECT_FALSE(launchd->state.jobs.count("local.quillon.routeward-helper"));
    EXPECT_TRUE(launchd->running(kLabel));
    // The new settings come from the request; the old generation's config.plist is not carried
    // over.
    EXPECT_EQ(readFile(paths.destination / "config.plist"), binary(settingsWith({connection(kServiceA)})));
    expectNoBackupLeft();
}

TEST_F(ApplyTest, RefusesStatesItDoesNotUnderstand) {
    // One starting state that apply must refuse, with the exact message. The message matters
    // because several checks could reject the same tree, and the text shows which one did.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {"both installation directories",
         [&] {
             installCurrent(false);
             fs::create_directories(paths.oldDestination);
         },
         "Both installation directories exist; recovery is required before updating"},
        {"job file without an installation", [&] { writeFile(paths.services()[3].job, "job"); },
         "An incomplete installation needs recovery before it can be replaced"},
        {"runtime directory without an installation",
         [&] {
             // The directory gets the mode apply accepts, so the refusal comes from the missing
             // installation and not from the permission check.
             fs::create_directories(paths.runtime);
             ::chmod(paths.runtime.c_str(), 0700);
         },
         "An incomplete installation needs recovery before it can be replaced"},
        {"settings file beside a hidden file",
         [&] {
             // A settings file is kept only when it is truly alone. Even a hidden file beside it
             // turns the directory into an incomplete installation.
             writeFile(paths.destination / "config.plist", binary(settingsWith({})));
             writeFile(paths.destination / ".DS_Store", "");
         },
         "An incomplete installation needs recovery before it can be replaced"},
        {"current files without a job file",
         [&] {
             installCurrent(false);
             fs::remove(paths.job());
         },
         "An incomplete installation needs recovery before it can be replaced"},
        {"lone file of another name",
         [&] { writeFile(paths.destination / "settings.plist", binary(settingsWith({connection(kServiceB)}))); },
         "An incomplete installation needs recovery before it can be replaced"},
        {"lone settings file writable by its group",
         [&] { writeFile(paths.destination / "config.plist", binary(settingsWith({})), 0664); },
         "Installed helper file has unexpected ownership or permissions"},
        {"installed settings writable by others, helper running",
         [&] {
             // With the helper running, this also proves the order of work: permissions are
             // checked before anything is stopped, since the loop below allows no launchctl verb
             // but print.
             installCurrent();
             ::chmod((paths.destination / "config.plist").c_str(), 0666);
         },
         "Installed helper file has unexpected ownership or permissions"},
        {"installed program owned by another user, helper running",
         [&] {
             installCurrent();
             ASSERT_EQ(::chown((paths.destination / "tarnix_splitd").c_str(), 501, 0), 0);
         },
         "Installed helper file has unexpected ownership or permissions"},
        {"runtime entry open to others, helper running",
         [&] {
             // Mode 0606 gives others read and write access while the group has none, so a check
             // that looked at the group bits alone would miss it.
             installCurrent();
             ::chmod((paths.runtime / "sessions.plist").c_str(), 0606);
         },
         "Installed helper file has unexpected ownership or permissions"},
        {"lone settings file that fails the whitelist",
         [&] { writeFile(paths.destination / "config.plist", binary(PlistDict{{"connections", 1}})); },
         "Invalid VPN settings"},
        {"lone settings file that is not a dictionary",
         [&] { writeFile(paths.destination / "config.plist", binary(PlistArray{})); },
         "This file contains unsupported VPN settings."},
        {"previous generation beside the current runtime",
         [&] {
             // Both generations' runtime directories now exist. Apply can't tell which holds the
             // valid routing state, so it refuses instead of choosing.
             installPrevious();
             fs::create_directories(paths.runtime);
             ::chmod(paths.runtime.c_str(), 0700);
         },
         "Both runtime directories exist; recovery is required before updating"},
        {"previous generation not installed", [&] { writeFile(paths.oldDestination / "routeward-helper", "x", 0755); },
         "An incomplete installation needs recovery before it can be replaced"},
        {"previous generation with an unknown file",
         [&] {
             installPrevious();
             writeFile(paths.oldDestination / "notes.txt", "mine");
         },
         "Unexpected installation files; recovery is required before updating"},
        {"group-writable installation directory",
         [&] {
             installCurrent(false);
             ::chmod(paths.destination.c_str(), 0775);
         },
         "Installed helper directory has unexpected ownership or permissions"},
        {"control runtime open to others",
         [&] {
             installCurrent(false);
             fs::create_directories(paths.controlRuntime);
             ::chmod(paths.controlRuntime.c_str(), 0755);
         },
         "Installed helper directory has unexpected ownership or permissions"},
    };
    for (const auto& c : cases) {
        // Google Test has already called SetUp for the test and will call TearDown at its end, so
        // this order keeps the calls paired.
        TearDown();
        SetUp();
        c.make();
        const auto before = tree();
        const auto states = launchdStates();
        // Drops what arranging the state has logged, such as the bootstrap calls of
        // installPrevious, so that the launchctl check below sees only what apply did.
        clearLog();
        EXPECT_EQ(applyError(), c.message) << c.name;
        EXPECT_EQ(tree(), before) << c.name;
        EXPECT_EQ(launchdStates(), states) << c.name;
        // Refusal may query launchd but not change it. Any bootout, bootstrap or kickstart would
        // show that a job was touched before the state was understood.
        for (const auto& line : ran("launchctl")) {
            EXPECT_TRUE(line.rfind("print", 0) == 0) << c.name << ": " << line;
        }
        expectNoBackupLeft();
    }
}

TEST_F(ApplyTest, BadRequestsChangeNothing) {
    const PlistDict control{{"clientRequirement", kRequirement}, {"userID", 501}};
    // Puts any two values into the outer request, valid or not, so that most cases below spoil
    // just one half of it.
    const auto make = [&](PlistValue configuration, PlistValue controlPart) {
        return PlistValue(PlistDict{{"configuration", std::move(configuration)}, {"control", std::move(controlPart)}});
    };
    PlistArray many;
    // All 65 entries share one service, yet the expected message is "Invalid VPN settings" and not
    // the one about duplicates. The size of the list is thus checked before the bindings are
    // compared.
    for (int i = 0; i < 65; ++i) many.push_back(connection(kServiceA));
    // The dictionary is copied while the temporary value still exists; the pointer from
    // asDictionary would dangle after this statement.
    PlistDict numberEnabled = *connection(kServiceA).asDictionary();
    // The integer 1 must not pass for true; the type is checked, not just the truth value.
    numberEnabled["enabled"] = 1;
    PlistDict unknownKey = *connection(kServiceA).asDictionary();
    (*unknownKey["configuration"].asDictionary())["name"] = "VPN";
    PlistDict manySubnets = *connection(kServiceA).asDictionary();
    PlistArray subnets;
    // The subnets are valid one by one, so the refusal can only come from their number, 33.
    for (int i = 0; i < 33; ++i) subnets.push_back(PlistDict{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}});
    (*manySubnets["configuration"].asDictionary())["protectedSubnets"] = subnets;
    PlistDict thirdSubnetKey = *connection(kServiceA).asDictionary();
    (*thirdSubnetKey["configuration"].asDictionary())["protectedSubnets"] =
        PlistArray{PlistDict{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}, {"gateway", "10.0.0.1"}}};
    // Names a match domain but no server, which leaves split DNS with nowhere to send the matching
    // queries.
    PlistDict halfDNS = *connection(kServiceA).asDictionary();
    (*halfDNS["configuration"].asDictionary())["dns"] = PlistDict{{"matchDomains", PlistArray{"corp.example"}}};
    PlistDict noSubnets = *connection(kServiceA).asDictionary();
    (*noSubnets["configuration"].asDictionary()).erase("protectedSubnets");
    PlistDict extraControl = control;
    extraControl["extra"] = 1;
    PlistDict booleanUser = control;
    // The reverse of the enabled case: a Boolean must not pass as the number 1.
    booleanUser["userID"] = true;
    PlistDict lowUser = control;
    // One below the 501 used by the valid request, so this pins the lower limit: 500 is refused
    // and 501 accepted.
    lowUser["userID"] = 500;
    PlistDict withExtra = *make(settingsWith({}), control).asDictionary();
    withExtra["third"] = "x";

    struct Case {
        const char* name;
        PlistValue request;
        const char* message;
    };
    const Case cases[] = {
        {"not a dictionary", PlistArray{}, "Invalid installation request"},
        {"a third top-level key", withExtra, "Invalid installation request"},
        {"missing control", PlistDict{{"configuration", settingsWith({})}}, "Invalid installation request"},
        {"control not a dictionary", make(settingsWith({}), "x"), "Invalid installation request"},
        {"configuration not a dictionary", make(PlistArray{}, control), "Invalid installation request"},
        {"control with an extra key", make(settingsWith({}), extraControl), "Invalid installation request"},
        {"Boolean userID", make(settingsWith({}), booleanUser), "Invalid installation request"},
        {"65 connections", make(settingsWith(many), control), "Invalid VPN settings"},
        {"settings with another key", make(PlistDict{{"connections", PlistArray{}}, {"x", 1}}, control), "Invalid VPN settings"},
        {"enabled as a number", make(settingsWith({numberEnabled}), control), "Invalid VPN entry"},
        {"unknown configuration key", make(settingsWith({unknownKey}), control), "Invalid VPN entry"},
        {"33 subnets", make(settingsWith({manySubnets}), control), "Invalid VPN entry"},
        {"subnet with a third key", make(settingsWith({thirdSubnetKey}), control), "Invalid VPN entry"},
        {"no subnets", make(settingsWith({noSubnets}), control), "Invalid VPN entry"},
        {"split DNS without servers", make(settingsWith({halfDNS}), control),
         "Invalid split DNS settings; use internal DNS servers within the VPN subnet and domain names without wildcards"},
        {"duplicate bindings", make(settingsWith({connection(kServiceA), connection(kServiceA, "11.0.0.0")}), control),
         "Duplicate VPN bindings or too many VPNs"},
        {"user ID of a system account", make(settingsWith({}), lowUser), "Invalid control-service identity"},
    };
    // Installed once for the whole table. Since no case may change anything, the cases share one
    // tree and one snapshot, and no reset is needed between them.
    installCurrent();
    const auto before = tree();
    for (const auto& c : cases) {
        clearLog();
        EXPECT_EQ(errorOf([&] { installation().apply(c.request, bundle); }), c.message) << c.name;
        // Stricter than the refusals of a bad state: not even a launchctl query may run, so the
        // request is validated before the system is looked at.
        EXPECT_TRUE(log.empty()) << c.name;
        EXPECT_EQ(tree(), before) << c.name;
    }
    expectNoBackupLeft();
}

TEST_F(ApplyTest, StagedFilesMustBeTheRunningProgramAndTheHelpersJob) {
    const std::string good = jobFile();
    // Changes the first occurrence only. If the text is not found, find returns npos and replace
    // throws std::out_of_range, so a reworded job file breaks the test instead of quietly leaving
    // a valid job in place.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"program is another file", [&] { runningExecutable = root / "elsewhere"; }},
        {"program is a link to the running file",
         [&] {
             // The link leads to the very file that is running, and it is still refused: the
             // staged name has to be the program itself.
             fs::rename(bundle / "tarnix_splitd", bundle / "real");
             fs::create_symlink(bundle / "real", bundle / "tarnix_splitd");
             runningExecutable = bundle / "real";
         }},
        {"job runs another program", [&] { writeFile(bundle / paths.job().filename(), replaced("tarnix_splitd</string>", "evil</string>")); }},
        {"job kept alive", [&] { writeFile(bundle / paths.job().filename(), replaced("<key>KeepAlive</key>\n\t<false/>", "<key>KeepAlive</key>\n\t<true/>")); }},
        {"job with another label", [&] { writeFile(bundle / paths.job().filename(), replaced("<string>net.morvell.util.tarnvik.splitd</string>", "<string>x</string>")); }},
        {"job with an extra key",
         [&] { writeFile(bundle / paths.job().filename(), replaced("<key>RunAtLoad</key>", "<key>UserName</key><string>nobody</string><key>RunAtLoad</key>")); }},
        {"job with a number for a Boolean", [&] { writeFile(bundle / paths.job().filename(), replaced("<key>RunAtLoad</key>\n\t<false/>", "<key>RunAtLoad</key>\n\t<integer>0</integer>")); }},
        {"job file missing", [&] { fs::remove(bundle / paths.job().filename()); }},
        {"job file not a property list", [&] { writeFile(bundle / paths.job().filename(), "junk"); }},
    };
    writeFile(root / "elsewhere", "#!program v2", 0755);
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Has the same bytes as the staged program, so the first case shows that apply compares
        // which file it is and not what the file contains.
        writeFile(root / "elsewhere", "#!program v2", 0755);
        c.make();
        const auto before = tree();
        EXPECT_EQ(applyError(), "Invalid installation request") << c.name;
        EXPECT_TRUE(log.empty()) << c.name;
        EXPECT_EQ(tree(), before) << c.name;
    }
    // The job file shipped with the programs is exactly the accepted definition.
    EXPECT_EQ(plist::toXML(plist::parse(good)), plist::toXML(NativeInstallation::jobDefinition()));
}

TEST_F(ApplyTest, BackupDirectoryIsCreatedExclusively) {
    // Fixes the random part of the backup directory's name, so the test can create that directory
    // in advance.
    uuid = [] { return std::string("99999999-0000-4000-8000-000000000000"); };
    const fs::path prepared = paths.temporary / "tarnvik-daemon-backup-99999999-0000-4000-8000-000000000000";
    fs::create_directory(prepared);
    // Backup copies are named by number from 0, so this file sits exactly where the first copy
    // would go. It must be neither reused nor overwritten.
    writeFile(prepared / "0", "planted", 0755);
    installCurrent();
    // Takes the full snapshot, because tree() leaves out the temporary directory and would miss a
    // change to the planted file.
    const auto before = snapshot(root);
    EXPECT_THROW(apply(), PlatformError);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_TRUE(launchd->running(kLabel)); // nothing was stopped
}

// A failure in each step after the stop puts everything back as it was.
TEST_F(ApplyTest, FailuresAfterTheStopRollBackToTheSameTree) {
    // The injection gets the fixture as an argument because it only sets hooks on it; the failure
    // itself happens later, inside apply.
    struct Failure {
        const char* name;
        std::function<void(ApplyTest&)> inject;
        const char* message;
    };
    const auto failWrite = [](const char* name) {
        return [name](ApplyTest& t) {
            // The hook fires once. The rollback writes the same file again through the same hook,
            // and that second write must succeed. The lambda is mutable because armed is its own
            // copy, changed between calls.
            t.beforeWrite = [name, armed = true](const fs::path& target) mutable {
                if (armed && target.filename() == name && target.parent_path().filename() != "" &&
                    target.string().find("tarnvik-daemon-backup-") == std::string::npos) {
                    // Disarmed before the throw, since nothing after the throw would run.
                    armed = false;
                    throw HelperError("Could not write helper installation files");
                }
            };
        };
    };
    const Failure failures[] = {
        {"program", failWrite("tarnix_splitd"), "Could not write helper installation files"},
        {"settings", failWrite("config.plist"), "Could not write helper installation files"},
        {"identity", failWrite("control.plist"), "Could not write helper installation files"},
        {"job file", failWrite("net.morvell.util.tarnvik.splitd.plist"), "Could not write helper installation files"},
        {"right",
         [](ApplyTest& t) {
             // The program's message ends in a line break and the expected error does not, so
             // apply passes the text on trimmed.
             t.programs["tarnix_splitd install-right"] = [](const std::vector<std::string>&) {
                 return CommandResult(1, {}, bytes("The right could not be defined (-60005)\n"));
             };
         },
         "The right could not be defined (-60005)"},
        {"start", [](ApplyTest& t) { t.launchd->failStarts = true; }, "The helper could not be started"},
    };
    struct Scenario {
        const char* name;
        std::function<void(ApplyTest&)> make;
    };
    // Combined with the six failures these five states give 30 pairs, less the one skipped below.
    // The disabled labels check that a rollback brings back launchd's disabled flags as well as
    // its jobs.
    const Scenario scenarios[] = {
        {"fresh", [](ApplyTest&) {}},
        {"fresh over a disabled label", [](ApplyTest& t) { t.launchd->state.disabled[kLabel] = true; }},
        {"update",
         [](ApplyTest& t) {
             t.installCurrent();
             writeFile(t.paths.destination / "manage.py", "leftover");
             writeFile(t.paths.services()[1].job, "earlier job");
             t.launchd->state.disabled["local.tarnvik.tarnix_splitd"] = true;
         }},
        {"kept settings", [](ApplyTest& t) { writeFile(t.paths.destination / "config.plist", binary(settingsWith({}))); }},
        {"migration", [](ApplyTest& t) { t.installPrevious(); }},
    };
    for (const auto& scenario : scenarios) {
        for (const auto& failure : failures) {
            // Kept settings are not written again, so the hook on config.plist would not fire and
            // apply would succeed.
            if (std::string(scenario.name) == "kept settings" && std::string(failure.name) == "settings") continue;
            TearDown();
            SetUp();
            scenario.make(*this);
            // Recorded before the injection and after the state is built; this is what the
            // rollback has to reproduce exactly.
            const auto before = tree();
            const auto states = launchdStates();
            failure.inject(*this);
            const std::string context = std::string(scenario.name) + ", " + failure.name;
            EXPECT_EQ(applyError(), failure.message) << context;
            EXPECT_EQ(tree(), before) << context;
            EXPECT_EQ(launchdStates(), states) << context;
            expectNoBackupLeft();
        }
    }
}

// A failed stop of the helpers puts back the previous control job, which was stopped first; a control
// job whose own process may still run after a failed stop is never bootstrapped again.
TEST_F(ApplyTest, AFailedStopPutsBackOnlyAControlJobThatStopped) {
    // controlBack tells whether the control job has to be loaded again after the failure.
    struct Case {
        const char* name;
        std::function<void()> inject;
        const char* message;
        bool controlBack;
    };
    const Case cases[] = {
        {"the control job does not stop", [&] { launchd->terminateIgnored = true; },
         "Helper did not stop; recovery files retained", false},
        {"the routing restore fails",
         [&] {
             programs["routeward-helper restore"] = [](const std::vector<std::string>&) {
                 return CommandResult(1, {}, bytes("Some VPN journals could not be restored; recovery files retained\n"));
             };
         },
         "Some VPN journals could not be restored; recovery files retained", true},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        c.inject();
        installPrevious();
        // installPrevious itself bootstraps both jobs. Without this, the search for a bootstrap
        // line below would succeed in both cases.
        clearLog();
        EXPECT_EQ(applyError(), c.message) << c.name;
        bool bootstrapped = false;
        for (const auto& line : ran("launchctl")) bootstrapped = bootstrapped || line.rfind("bootstrap", 0) == 0;
        // The log and the job table are checked separately: a job could be bootstrapped and
        // removed again, which the table alone would not show.
        EXPECT_EQ(bootstrapped, c.controlBack) << c.name;
        EXPECT_EQ(launchd->state.jobs.count("local.quillon.routeward-control"), c.controlBack ? 1u : 0u) << c.name;
        expectNoBackupLeft();
    }
}

TEST_F(ApplyTest, MigrationKeepsRoutingStateItCouldNotRestore) {
    installPrevious();
    // The scripted restore does not remove this journal, so it is still there after a restore that
    // reported success. Apply has to notice that and stop before it deletes the only record of
    // that routing state.
    writeFile(paths.oldRuntime / "service-ABC.plist", "journal", 0600);
    const auto before = tree();
    EXPECT_EQ(applyError(), "Routing recovery is incomplete; migration stopped");
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(launchd->state.jobs.count("local.quillon.routeward-helper"));
    EXPECT_TRUE(launchd->state.jobs.count("local.quillon.routeward-control"));
}

// Only this system's program can define the previous right again. When the previous generation's
// own program removed it, the rollback cannot, and says so with the retained backup.
TEST_F(ApplyTest, RollbackRedefinesThePreviousRightOnlyThroughThisSystemsProgram) {
    struct Case {
        const char* program; // the previous generation's program that removed its right
        bool redefined;
    };
    for (const Case c : {Case{"routeward-control", false}, Case{"tarnix_splitd", true}}) {
        TearDown();
        SetUp();
        installPrevious();
        // An old directory may also hold a program of this name, and apply then uses it to remove
        // the previous right, in place of routeward-control.
        if (std::string(c.program) == "tarnix_splitd") writeFile(paths.oldDestination / "tarnix_splitd", "old tarnix_splitd", 0755);
        const auto before = tree();
        // After the previous right is gone, a new entry in the control runtime makes its removal fail.
        programs[std::string(c.program) + " remove-right"] = [&](const std::vector<std::string>&) {
            writeFile(paths.controlRuntime / "late.sock", "", 0600);
            return CommandResult(0);
        };
        const std::string error = applyError();
        std::vector<std::string> verbs;
        for (std::size_t n = 0; n < log.size(); ++n) {
            // names runs parallel to log and gives the program of each entry. Restore calls are
            // left out, so only the handling of rights remains.
            if ((names[n] == "tarnix_splitd" || names[n] == c.program) && log[n][1] != "restore") verbs.push_back(log[n][1]);
        }
        auto after = tree();
        // The test added this file itself, so it is taken out before the comparison; the rollback
        // is not expected to remove it.
        after.erase("var/run/local.quillon.routeward-control/late.sock");
        // The files come back in both cases. What differs is the right, which can't be recovered
        // by copying files.
        EXPECT_EQ(after, before) << c.program;
        if (c.redefined) {
            // The new program's right is removed again, the old one redefined by the restored old program.
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("Helper recovery incomplete"), std::string::npos) << error;
            EXPECT_EQ(verbs, (std::vector<std::string>{"install-right", "remove-right", "remove-right", "install-right"}))
                << c.program;
            // The last command is a launchctl call, so the old jobs are started only after their
            // right has been defined again.
            EXPECT_EQ(log.back()[0], NativeInstallation::launchctlPath());
            EXPECT_TRUE(launchd->state.jobs.count("local.quillon.routeward-helper")) << c.program;
            expectNoBackupLeft();
        } else {
            const std::string prefix = "Helper recovery incomplete; backup retained at ";
            // Must be fatal: the path is cut out after the prefix, and substr would throw on a
            // shorter message.
            ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
            EXPECT_TRUE(fs::exists(fs::path(error.substr(prefix.size())) / "manifest.plist"));
            EXPECT_EQ(verbs, (std::vector<std::string>{"install-right", "remove-right", "remove-right"})) << c.program;
        }
    }
}

TEST_F(ApplyTest, FailedRollbackLeavesTheBackupAndAManifest) {
    installCurrent();
    // Makes the very last step fail, when all files have been written, so the rollback has the
    // whole installation to put back.
    launchd->failStarts = true;
    int programWrites = 0;
    beforeWrite = [&](const fs::path& target) {
        // The second write of the program is the rollback's.
        if (target == paths.destination / "tarnix_splitd" && ++programWrites == 2) throw HelperError("disk full");
    };
    const std::string message = applyError();
    const std::string prefix = "Helper recovery incomplete; backup retained at ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const fs::path backup = message.substr(prefix.size());
    EXPECT_EQ(backup.parent_path(), paths.temporary);

    const auto manifest = plist::parse(readFile(backup / "manifest.plist"));
    EXPECT_EQ(readFile(backup / "manifest.plist").rfind("<?xml", 0), 0u);
    const PlistArray* list = manifest.asArray();
    ASSERT_NE(list, nullptr);
    // The position in this list is also the name of the copy: entry 0 is the program, saved as
    // "0", and entry 4 is sessions.lock, saved as "4". Someone recovering by hand depends on this
    // link between path and number.
    const std::vector<std::pair<fs::path, std::int64_t>> expected = {
        {paths.destination / "tarnix_splitd", 0755}, {paths.destination / "config.plist", 0644},
        {paths.destination / "control.plist", 0644}, {paths.job(), 0644},
        {paths.runtime / "sessions.lock", 0600},      {paths.runtime / "sessions.plist", 0600},
    };
    // Fatal, because the loop indexes the parsed list by the expected length.
    ASSERT_EQ(list->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PlistDict& entry = *(*list)[i].asDictionary();
        EXPECT_EQ(*entry.at("path").asString(), expected[i].first.string());
        EXPECT_EQ(*entry.at("backup").asString(), std::to_string(i));
        // The mode is stored as a plain integer, so 0755 appears in the manifest as 493.
        EXPECT_EQ(*entry.at("mode").asInteger(), expected[i].second);
        EXPECT_TRUE(fs::exists(backup / std::to_string(i)));
    }
    // The copy must hold the old version. Finding v2 here would mean that the backup was made
    // after the program had been replaced.
    EXPECT_EQ(readFile(backup / "0"), "#!program v1");
}
