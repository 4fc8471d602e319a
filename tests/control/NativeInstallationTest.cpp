/*
 * Checks the building blocks that installing and removing rest on: which files and directories are
 * accepted, how files are replaced, which generation is installed, and how command results and
 * launchctl listings are read. Most tests use real files below the fixture's root, while programs
 * and launchd are doubles. Several are tables in which a null message means that the call must
 * return; errorOf() then gives an empty string. Tests that change the umask, a resource limit or a
 * signal handler put it back, since these belong to the whole process and would affect later
 * tests.
 */
#include "InstallationFixture.h"

#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <csignal>
#include <sys/resource.h>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

// The message follows from what the caller asked for, not from what was found: a file checked as a
// directory gives the directory sentence.
constexpr const char* kFileMessage = "Installed helper file has unexpected ownership or permissions";
constexpr const char* kDirectoryMessage = "Installed helper directory has unexpected ownership or permissions";

} // namespace

TEST_F(InstallationTest, DefaultPathsAndServices) {
    const InstallationPaths defaults;
    EXPECT_EQ(defaults.destination, "/Library/Application Support/net.morvell.util.tarnvik");
    EXPECT_EQ(defaults.temporary, "/private/tmp");
    EXPECT_EQ(defaults.job(), "/Library/LaunchDaemons/net.morvell.util.tarnvik.splitd.plist");
    const auto services = paths.services();
    // The order is part of the contract, because other tests pick services by index: 0 and 1 go
    // with the current directory, 2 and 3 are the helper and control jobs of the previous
    // generation. ASSERT stops here on a wrong count, before the loop indexes past the end.
    ASSERT_EQ(services.size(), 4u);
    const char* labels[] = {"net.morvell.util.tarnvik.splitd", "local.tarnvik.tarnix_splitd",
                            "local.quillon.routeward-helper", "local.quillon.routeward-control"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(services[i].label, labels[i]);
        EXPECT_EQ(services[i].job, paths.jobs / (std::string(labels[i]) + ".plist"));
    }
    // The fixture moves the default locations below its own root, so the tests do not touch the
    // real system directories.
    EXPECT_EQ(paths.destination, root / "Library/Application Support/net.morvell.util.tarnvik");
}

// A trusted path is of the requested kind itself, belongs to user 0 and cannot be written by group
// or others. A private directory must in addition give them no access at all. Changing the owner
// to 501 needs root, so the table does too.
TEST_F(InstallationTest, TrustTable) {
    const fs::path file = root / "f", dir = root / "d", link = root / "link";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path path;
        bool directory, privateDirectory;
        const char* message; // nullptr: trusted
    };
    // Returns a function instead of creating the file, so the table can be built first and each
    // case made just before its check. Mode and owner are captured by value because they must
    // outlive this call. An ASSERT inside leaves only the inner function, not the test.
    const auto makeFile = [&](mode_t mode, uid_t owner) {
        return [=] {
            writeFile(file, "x", mode);
            ASSERT_EQ(::chown(file.c_str(), owner, 0), 0);
        };
    };
    // create_directory applies the umask, so chmod sets the exact mode afterwards.
    const auto makeDir = [&](mode_t mode, uid_t owner) {
        return [=] {
            fs::create_directory(dir);
            ::chmod(dir.c_str(), mode);
            ASSERT_EQ(::chown(dir.c_str(), owner, 0), 0);
        };
    };
    // The write bits are 022: 0644 has none of them, 0664 has 020 and 0646 has 002. For a private
    // directory the mask is 077, so 0750 leaves 050 and 0701 leaves 001, and both are refused. The
    // two links lead to targets that would pass by themselves, which shows that the link is judged
    // and not followed.
    const Case cases[] = {
        {"file 0644", makeFile(0644, 0), file, false, false, nullptr},
        {"file 0600", makeFile(0600, 0), file, false, false, nullptr},
        {"file 0755", makeFile(0755, 0), file, false, false, nullptr},
        {"file 0664", makeFile(0664, 0), file, false, false, kFileMessage},
        {"file 0646", makeFile(0646, 0), file, false, false, kFileMessage},
        {"file of another user", makeFile(0644, 501), file, false, false, kFileMessage},
        {"missing file", [] {}, file, false, false, kFileMessage},
        {"directory as file", makeDir(0755, 0), dir, false, false, kFileMessage},
        {"file as directory", makeFile(0644, 0), file, true, false, kDirectoryMessage},
        {"symbolic link to a good file",
         [&] {
             makeFile(0644, 0)();
             fs::create_symlink(file, link);
         },
         link, false, false, kFileMessage},
        {"symbolic link to a good directory",
         [&] {
             makeDir(0755, 0)();
             fs::create_directory_symlink(dir, link);
         },
         link, true, false, kDirectoryMessage},
        {"directory 0755", makeDir(0755, 0), dir, true, false, nullptr},
        {"directory 0775", makeDir(0775, 0), dir, true, false, kDirectoryMessage},
        {"directory of another user", makeDir(0755, 501), dir, true, false, kDirectoryMessage},
        {"private directory 0700", makeDir(0700, 0), dir, true, true, nullptr},
        {"private directory 0750", makeDir(0750, 0), dir, true, true, kDirectoryMessage},
        {"private directory 0701", makeDir(0701, 0), dir, true, true, kDirectoryMessage},
        {"missing directory", [] {}, dir, true, true, kDirectoryMessage},
    };
    for (const auto& c : cases) {
        // Cases share the three paths, and a leftover from the previous one would hide a missing
        // file or directory. remove_all deletes a link itself, not its target.
        fs::remove_all(file);
        fs::remove_all(dir);
        fs::remove_all(link);
        c.make();
        EXPECT_EQ(errorOf([&] { NativeInstallation::trusted(c.path, c.directory, c.privateDirectory); }),
                  c.message ? c.message : "")
            << c.name;
    }
}

TEST_F(InstallationTest, WriteReplacesAtomicallyWithItsMode) {
    const auto inst = installation();
    const fs::path target = root / "target";
    writeFile(target, "old", 0600);
    // Under this umask a plain creation with 0644 would end up as 0600, which is also the mode of
    // the old file. The 0644 expected below can therefore only come from setting the mode
    // explicitly.
    const mode_t previous = ::umask(077);
    inst.write(target, bytes("new"), 0644);
    ::umask(previous);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0644u);
    // rfind with position 0 matches only at the start of the name, so this asks that no temporary
    // file is left beside the target.
    for (const auto& entry : fs::directory_iterator(root)) EXPECT_NE(entry.path().filename().string().rfind(".tarnvik-", 0), 0u);
}

TEST_F(InstallationTest, FailedWriteLeavesNoTemporaryFileAndTargetUntouched) {
    const fs::path dir = root / "w";
    fs::create_directory(dir);
    const fs::path target = dir / "target";
    // A fixed ID makes the temporary name predictable. The file lies in the target's own
    // directory, as rename cannot move a file to another file system.
    uuid = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
    const fs::path temporary = dir / ".tarnvik-11111111-2222-4333-8444-555555555555";
    const auto inst = installation();

    // The temporary name is taken: nothing is touched, the other file stays.
    writeFile(target, "old");
    writeFile(temporary, "someone else's");
    // The temporary file must be created exclusively. Opening an existing one would overwrite a
    // file that belongs to someone else, and cleaning up would delete it.
    EXPECT_EQ(errorOf([&] { inst.write(target, bytes("new"), 0644); }), "Could not write helper installation files");
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(temporary), "someone else's");
    // Free the name again, or the later cases would fail here too and not reach the step they are
    // about.
    fs::remove(temporary);

    // The directory is missing.
    EXPECT_EQ(errorOf([&] { inst.write(root / "missing" / "x", bytes("new"), 0644); }),
              "Could not write helper installation files");

    // The rename fails: a non-empty directory stands at the target.
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(errorOf([&] { inst.write(blocked, bytes("new"), 0644); }), "Could not replace helper installation files");

    // Writing the bytes fails (file size limit): the platform's error passes through.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Two bytes are allowed and "much longer" has eleven. Only the soft limit is lowered, so it
    // can be raised again. SIGXFSZ is ignored because by default it would end the process;
    // ignored, the write fails with an error instead.
    small.rlim_cur = 2;
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(inst.write(target, bytes("much longer"), 0644), PlatformError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(readFile(target), "old");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Failures during writing and renaming must both have removed their temporary file. The names
    // are sorted because directory iteration has no fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"blocked", "target"}));
}

TEST_F(InstallationTest, MakeDirectory) {
    const auto inst = installation();
    const fs::path existing = root / "open";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0777);
    inst.makeDirectory(existing, 0700);
    // The mode applies only to a directory that is created here. An existing one keeps its own,
    // even 0777; judging it is left to trusted().
    EXPECT_EQ(modeOf(existing), 0777u);

    const mode_t previous = ::umask(077);
    inst.makeDirectory(root / "fresh", 0755);
    ::umask(previous);
    // 0755 under umask 077 would be 0700, so the mode has to be set after creation. Missing
    // parents are not created, as the next check shows.
    EXPECT_EQ(modeOf(root / "fresh"), 0755u);
    EXPECT_THROW(inst.makeDirectory(root / "no" / "parent", 0755), PlatformError);
}

TEST_F(InstallationTest, SourceDirectory) {
    const auto inst = installation();
    // The answer depends only on which directories exist, not on their content. With neither, the
    // current one is named although it is not there; with both, no choice is made and the call
    // fails.
    EXPECT_EQ(inst.sourceDirectory(), paths.destination); // nothing installed
    fs::create_directories(paths.oldDestination);
    EXPECT_EQ(inst.sourceDirectory(), paths.oldDestination);
    fs::create_directories(paths.destination);
    EXPECT_EQ(errorOf([&] { inst.sourceDirectory(); }),
              "Both installation directories exist; recovery is required before updating");
    fs::remove(paths.oldDestination);
    EXPECT_EQ(inst.sourceDirectory(), paths.destination);
}

// A directory counts as installed when its marker files and a matching job file exist. The current
// one takes job index 0 or 1, the previous one needs index 2 and also uninstall.py. The case names
// count jobs from 1, the table from 0.
TEST_F(InstallationTest, InstalledMarkerSets) {
    const auto services = paths.services();
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<int> jobs; // service indexes whose job file exists
        bool old;
        bool installed;
    };
    const Case cases[] = {
        {"nothing", {}, {}, false, false},
        {"current files without job file", {"tarnix_splitd", "config.plist", "control.plist"}, {}, false, false},
        {"current files with job 1", {"tarnix_splitd", "config.plist", "control.plist"}, {0}, false, true},
        {"current files with job 2 only", {"tarnix_splitd", "config.plist", "control.plist"}, {1}, false, true},
        {"current files with job 3 only", {"tarnix_splitd", "config.plist", "control.plist"}, {2}, false, false},
        {"current without control.plist", {"tarnix_splitd", "config.plist"}, {0}, false, false},
        {"previous generation with its job", {"routeward-helper", "config.plist", "uninstall.py"}, {2}, true, true},
        {"previous generation without its job", {"routeward-helper", "config.plist", "uninstall.py"}, {0}, true, false},
        {"previous generation without uninstall.py", {"routeward-helper", "config.plist"}, {2}, true, false},
    };
    for (const auto& c : cases) {
        // Both directories and the job files are removed first, as a marker left from the case
        // before could complete the next set.
        fs::remove_all(paths.destination);
        fs::remove_all(paths.oldDestination);
        for (const auto& s : services) fs::remove(s.job);
        const fs::path dir = c.old ? paths.oldDestination : paths.destination;
        fs::create_directories(dir);
        for (const auto& f : c.files) writeFile(dir / f, "x");
        for (int j : c.jobs) writeFile(services[static_cast<std::size_t>(j)].job, "job");
        EXPECT_EQ(installation().installed(dir), c.installed) << c.name;
    }
    // Current markers follow symbolic links; a dangling one does not count.
    fs::remove_all(paths.destination);
    fs::create_directories(paths.destination);
    writeFile(paths.job(), "job");
    writeFile(paths.destination / "config.plist", "x");
    writeFile(paths.destination / "control.plist", "x");
    fs::create_symlink(root / "nowhere", paths.destination / "tarnix_splitd");
    // exists() looks at the link itself and says yes, while installed() looks through it and finds
    // no program. The two must not be swapped for each other.
    EXPECT_TRUE(NativeInstallation::exists(paths.destination / "tarnix_splitd"));
    EXPECT_FALSE(installation().installed(paths.destination));
}

TEST_F(InstallationTest, RunRequiredUsesTheProgramsText) {
    struct Case {
        CommandResult result;
        bool required;
        const char* message; // nullptr: returns
    };
    // Error output comes first, with surrounding white space removed. If nothing is left of it,
    // standard output is used untrimmed, as in the second case. With both empty a fixed sentence
    // is used. A failure that is not required is returned, and error output with status 0 is no
    // failure.
    const Case cases[] = {
        {CommandResult(1, {}, bytes("  broken line  \n")), true, "broken line"},
        {CommandResult(1, bytes(" from output \n"), bytes(" \n")), true, " from output \n"},
        {CommandResult(1), true, "System operation failed"},
        {CommandResult(1, {}, bytes("ignored")), false, nullptr},
        {CommandResult(0, {}, bytes("warning")), true, nullptr},
    };
    for (const auto& c : cases) {
        // Doubles are found by program name and first argument, without the directory. The lambda
        // refers to c, which lives as long as this pass of the loop.
        programs["tool x"] = [&](const std::vector<std::string>&) { return c.result; };
        const auto inst = installation();
        EXPECT_EQ(errorOf([&] {
                      const auto r = inst.run({"/usr/libexec/tool", "x"}, c.required);
                      // Reached only when run() returns, so it checks the status for the last two
                      // cases; the others have thrown by then.
                      EXPECT_EQ(r.status, c.result.status);
                  }),
                  c.message ? c.message : "");
    }
}

TEST_F(InstallationTest, EnabledReadsTheDisabledList) {
    struct Case {
        const char* listing;
        bool enabled;
    };
    // Only the whole quoted label followed by "disabled" counts, with or without spaces around the
    // arrow. The ".extra" row guards against matching a prefix, the "netX" row against reading the
    // label's dots as wildcards. A label that is not listed is enabled.
    const Case cases[] = {
        {"disabled services = {\n\t\"net.morvell.util.tarnvik.splitd\" => disabled\n}\n", false},
        {"disabled services = {\n\t\"net.morvell.util.tarnvik.splitd\"=>disabled\n}\n", false},
        {"disabled services = {\n\t\"net.morvell.util.tarnvik.splitd\" => enabled\n}\n", true},
        {"disabled services = {\n\t\"net.morvell.util.tarnvik.splitd.extra\" => disabled\n}\n", true},
        {"disabled services = {\n\t\"netXmorvell.util.tarnvik.splitd\" => disabled\n}\n", true},
        {"disabled services = {\n}\n", true},
    };
    for (const auto& c : cases) {
        const auto inst = NativeInstallation(paths, [&](const std::vector<std::string>& args) {
            EXPECT_EQ(args, (std::vector<std::string>{NativeInstallation::launchctlPath(), "print-disabled", "system"}));
            return CommandResult(0, bytes(c.listing));
        });
        EXPECT_EQ(inst.enabled("net.morvell.util.tarnvik.splitd"), c.enabled) << c.listing;
    }
    // Against the launchd double: disable, then enable again.
    const auto inst = installation();
    EXPECT_TRUE(inst.enabled("net.morvell.util.tarnvik.splitd"));
    inst.run({NativeInstallation::launchctlPath(), "disable", "system/net.morvell.util.tarnvik.splitd"});
    EXPECT_FALSE(inst.enabled("net.morvell.util.tarnvik.splitd"));
    inst.run({NativeInstallation::launchctlPath(), "enable", "system/net.morvell.util.tarnvik.splitd"});
    EXPECT_TRUE(inst.enabled("net.morvell.util.tarnvik.splitd"));
}

TEST_F(InstallationTest, ChildrenIncludeHiddenEntries) {
    const fs::path dir = root / "c";
    writeFile(dir / "b", "");
    writeFile(dir / ".hidden", "");
    writeFile(dir / "a", "");
    // The result is sorted by path, so the order does not depend on the file system: the dot comes
    // before the letters. A missing directory throws and is not taken for an empty one.
    EXPECT_EQ(installation().children(dir), (std::vector<fs::path>{dir / ".hidden", dir / "a", dir / "b"}));
    EXPECT_THROW(installation().children(root / "none"), PlatformError);
}
