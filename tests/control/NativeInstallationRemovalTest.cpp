/*
 * Runs the stop, activate, restore and uninstall operations against doubles of launchd, ps and the
 * helper programs, then checks which commands ran, in which order, and what is left on disk. A
 * test arranges files under the fixture's paths and job states in launchd, calls
 * NativeInstallation, and reads the outcome through ran(), errorOf() and the file system. Time is
 * simulated by clock, which starts at 1000, so timeouts are checked without real waiting. The
 * command log carries over from call to call, so a test that compares the commands of a second
 * call clears it first.
 */
#include "InstallationFixture.h"

#include "routing/HelperError.h"

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

const std::string kLabel = "net.morvell.util.tarnvik.splitd";
// launchctl names a system job by domain, slash and label. This is built from kLabel and has to
// stay below it, because objects at namespace scope are initialised in the order of their
// definitions.
const std::string kJob = "system/" + kLabel;

} // namespace

class StopServiceTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        installCurrent();
        // Needs a loaded job that has a process ID, so installCurrent() must come first. The tests
        // use the ID to reach the same process in launchd->processes.
        pid = *launchd->state.jobs.at(kLabel).pid;
        clearLog();
    }
    std::int64_t pid = 0;
};

// A label that launchd does not know ends the call after one print, without an error. That lets
// stop() ask for labels of older generations whether or not they are loaded.
TEST_F(StopServiceTest, UnknownLabelReturnsWithoutBootout) {
    installation().stopService("local.tarnvik.tarnix_splitd", "tarnix_splitd", paths.destination);
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"print system/local.tarnvik.tarnix_splitd"}));
}

// The label stays loaded after its process has died, so bootout is still needed to drop the job.
// With no process to wait for, ps is not asked.
TEST_F(StopServiceTest, LoadedButNotRunningIsBootedOutWithoutPolling) {
    launchd->processes.at(pid).alive = false; // ended on its own
    installation().stopService(kLabel, "tarnix_splitd", paths.destination);
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"print " + kJob, "bootout " + kJob}));
    EXPECT_TRUE(ran("ps").empty());
    EXPECT_FALSE(launchd->state.jobs.count(kLabel));
}

TEST_F(StopServiceTest, WaitsUntilTheProcessHasGone) {
    launchd->processes.at(pid).lingerPolls = 3;
    installation().stopService(kLabel, "tarnix_splitd", paths.destination);
    // Three polls still see the process and the fourth does not. The three waits of 0.1 seconds
    // between them move the clock from 1000 to 1000.3; a wait after the last poll would give
    // 1000.4.
    EXPECT_EQ(ran("ps").size(), 4u);
    EXPECT_EQ(ran("ps").front(), "-p " + std::to_string(pid) + " -o comm=");
    EXPECT_DOUBLE_EQ(clock, 1000.3);
}

TEST_F(StopServiceTest, ReusedProcessIDCountsAsStopped) {
    auto& process = launchd->processes.at(pid);
    // If the ID alone were compared, this process would hold the call until its timeout. The first
    // ps names a program other than the expected one, which ends the wait at once, so the clock
    // does not move.
    process.ignoresTerminate = true;
    process.program = "/usr/sbin/cupsd"; // the ID now belongs to another program
    installation().stopService(kLabel, "tarnix_splitd", paths.destination);
    EXPECT_EQ(ran("ps").size(), 1u);
    EXPECT_DOUBLE_EQ(clock, 1000);
}

TEST_F(StopServiceTest, GivesUpAfterTenSeconds) {
    launchd->processes.at(pid).ignoresTerminate = true;
    EXPECT_EQ(errorOf([&] { installation().stopService(kLabel, "tarnix_splitd", paths.destination); }),
              "Helper did not stop; recovery files retained");
    // Ten seconds from 1000 is 1010. The upper bound leaves room for one more step of 0.1 seconds
    // and for the rounding of repeated additions.
    EXPECT_GE(clock, 1010.0);
    EXPECT_LT(clock, 1010.2);
}

TEST_F(StopServiceTest, FailedBootoutIsTheError) {
    // The label is loaded, but launchd refuses to unload it.
    programs.clear();
    // Only bootout is answered here. Other commands go on to runCommand, so the print before it
    // still finds the label. The error is launchctl's own text without its final newline.
    const auto inst = NativeInstallation(paths, [&](const std::vector<std::string>& args) {
        if (args[1] == "bootout") return CommandResult(5, {}, bytes("Boot-out failed: 5: Input/output error\n"));
        return runCommand(args);
    });
    EXPECT_EQ(errorOf([&] { inst.stopService(kLabel, "tarnix_splitd", paths.destination); }),
              "Boot-out failed: 5: Input/output error");
}

TEST_F(InstallationTest, StopRestoresWithTheInstalledProgram) {
    installCurrent();
    // Both program names now stand in one directory. The current one has to do the restoring, and
    // the leftover must not run.
    writeFile(paths.destination / "routeward-helper", "old", 0755);
    installation().stop();
    EXPECT_EQ(ran("tarnix_splitd"),
              (std::vector<std::string>{"restore --config " + (paths.destination / "config.plist").string() +
                                        " --journal " + (paths.runtime / "state.plist").string()}));
    EXPECT_TRUE(ran("routeward-helper").empty());
    // The current label is found and booted out. The two older helper labels are asked for but not
    // loaded, so each gets a print and no bootout.
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"print " + kJob, "bootout " + kJob,
                                                           "print system/local.tarnvik.tarnix_splitd",
                                                           "print system/local.quillon.routeward-helper"}));
    EXPECT_FALSE(launchd->running(kLabel));
}

TEST_F(InstallationTest, StopOfPreviousGenerationUsesItsRuntime) {
    fs::create_directories(paths.oldDestination);
    writeFile(paths.oldDestination / "routeward-helper", "old", 0755);
    writeFile(paths.oldDestination / "config.plist", "old settings");
    installation().stop();
    // Settings and journal must come from the same generation: config.plist from oldDestination
    // goes with state.plist from oldRuntime, not with the one in paths.runtime.
    EXPECT_EQ(ran("routeward-helper"),
              (std::vector<std::string>{"restore --config " + (paths.oldDestination / "config.plist").string() +
                                        " --journal " + (paths.oldRuntime / "state.plist").string()}));
}

// The program is installed but has no config.plist to restore with, so it must not run in any of
// the steps. The steps build on one another; nothing is removed between them.
TEST_F(InstallationTest, StopWithoutSettingsFile) {
    fs::create_directories(paths.destination);
    writeFile(paths.destination / "tarnix_splitd", "p", 0755);
    // An empty or missing runtime directory: nothing to restore.
    EXPECT_EQ(errorOf([&] { installation().stop(); }), "");
    fs::create_directories(paths.runtime);
    EXPECT_EQ(errorOf([&] { installation().stop(); }), "");
    // A lock file holds no routes to restore, so it does not count as recovery state.
    writeFile(paths.runtime / "sessions.lock", "", 0600);
    EXPECT_EQ(errorOf([&] { installation().stop(); }), "");
    // An empty sessions.plist is enough to stop the call: its presence counts, not its content.
    writeFile(paths.runtime / "sessions.plist", "", 0600);
    EXPECT_EQ(errorOf([&] { installation().stop(); }), "Recovery state exists without its helper; files retained");
    EXPECT_TRUE(ran("tarnix_splitd").empty());
}

TEST_F(InstallationTest, StopRefusesAnUntrustedProgram) {
    installCurrent(false);
    ::chmod((paths.destination / "tarnix_splitd").c_str(), 0775);
    // 0775 is 0755 plus the group write bit 020. The refusal has to come before the program is
    // executed, which the empty list below confirms.
    EXPECT_EQ(errorOf([&] { installation().stop(); }), "Installed helper file has unexpected ownership or permissions");
    EXPECT_TRUE(ran("tarnix_splitd").empty());
}

TEST_F(InstallationTest, ActivateLoadsStartsAndWaits) {
    writeFile(paths.job(), jobFile());
    installation().activate(true);
    // enable comes first because launchd refuses to load a disabled job. The first print decides
    // whether bootstrap is needed, and the print after kickstart confirms that the job runs.
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"enable " + kJob, "print " + kJob,
                                                           "bootstrap system " + paths.job().string(), "kickstart " + kJob,
                                                           "print " + kJob}));
    EXPECT_TRUE(launchd->running(kLabel));

    // Already loaded: no bootstrap.
    clearLog();
    installation().activate(true);
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"enable " + kJob, "print " + kJob, "kickstart " + kJob,
                                                           "print " + kJob}));
}

TEST_F(InstallationTest, ActivateFailsWhenTheJobNeverRuns) {
    writeFile(paths.job(), jobFile());
    // The job loads but no process appears, so activate() keeps asking until five seconds have
    // passed, from 1000 to 1005. The upper bound again allows for one last step.
    launchd->failStarts = true;
    EXPECT_EQ(errorOf([&] { installation().activate(true); }), "The helper could not be started");
    EXPECT_GE(clock, 1005.0);
    EXPECT_LT(clock, 1005.2);
}

TEST_F(InstallationTest, ActivateFailsWithLaunchctlsTextWhenTheJobFileIsMissing) {
    // A failed bootstrap reports launchctl's text. The general sentence about starting is kept for
    // a job that loads and then does not run.
    EXPECT_EQ(errorOf([&] { installation().activate(true); }), "Bootstrap failed: 2: No such file or directory");
}

TEST_F(InstallationTest, DeactivateStopsAndDisables) {
    installCurrent();
    installation().activate(false);
    EXPECT_FALSE(launchd->state.jobs.count(kLabel));
    // Unloading alone would not last, since launchd loads the job file again at the next boot. The
    // disable at the end keeps the job off.
    EXPECT_EQ(ran("launchctl").back(), "disable " + kJob);
    EXPECT_FALSE(installation().enabled(kLabel));
}

TEST_F(InstallationTest, RestoreServicesPutsRecordedStatesBack) {
    writeFile(paths.job(), jobFile());
    // The two flags are loaded and enabled, in that order. The second row is enabled but not
    // loaded, so it gets an enable and neither a print nor a bootstrap.
    const std::vector<NativeInstallation::ServiceState> states = {
        {kLabel, paths.job(), true, false},
        {"local.tarnvik.tarnix_splitd", paths.services()[1].job, false, true},
    };
    installation().restoreServices(states);
    // launchd refuses to load a disabled job, so it is loaded enabled and disabled again.
    EXPECT_EQ(ran("launchctl"),
              (std::vector<std::string>{"disable " + kJob, "print " + kJob, "enable " + kJob,
                                        "bootstrap system " + paths.job().string(), "disable " + kJob,
                                        "enable system/local.tarnvik.tarnix_splitd"}));
    EXPECT_TRUE(launchd->state.jobs.count(kLabel));
    EXPECT_FALSE(installation().enabled(kLabel));
    // Forget both the loaded job and the disabled mark, so that the next call starts from a system
    // where bootstrap is needed.
    launchd->state.jobs.clear();
    launchd->state.disabled.clear();
    clearLog();
    installation().restoreServices({{kLabel, paths.job(), true, true}});
    EXPECT_TRUE(launchd->state.jobs.count(kLabel));
    clearLog();
    installation().restoreServices({{kLabel, paths.job(), true, true}}); // loaded already: left alone
    EXPECT_EQ(ran("launchctl"), (std::vector<std::string>{"enable " + kJob, "print " + kJob}));
}

TEST_F(InstallationTest, UninstallLeavesOnlyTheSettingsFile) {
    installCurrent();
    writeFile(paths.services()[1].job, "earlier job");
    writeFile(paths.destination / "manage.py", "old script");
    // launchd keeps a disabled mark apart from the job file. Uninstalling has to clear it even for
    // a label that is not loaded; the loop at the end checks this for all four labels.
    launchd->state.disabled["local.quillon.routeward-helper"] = true;
    bool filesPresentAtRemoveRight = false;
    // Stands in for the program's remove-right command and looks at the disk while it runs. The
    // command needs its program, so files may be deleted only afterwards.
    programs["tarnix_splitd remove-right"] = [&](const std::vector<std::string>&) {
        filesPresentAtRemoveRight = fs::exists(paths.destination / "control.plist") && fs::exists(paths.job());
        return CommandResult(0);
    };
    installation().uninstall();

    EXPECT_TRUE(filesPresentAtRemoveRight);
    EXPECT_EQ(ran("tarnix_splitd"),
              (std::vector<std::string>{"restore --config " + (paths.destination / "config.plist").string() +
                                        " --journal " + (paths.runtime / "state.plist").string(),
                                        "remove-right"}));
    // The mode is printed in decimal: 420 is 0644, from 6*64 + 4*8 + 4.
    EXPECT_EQ(snapshot(paths.destination), (std::map<std::string, std::string>{{"config.plist", "file 420 settings v1"}}));
    EXPECT_TRUE(fs::is_empty(paths.jobs));
    EXPECT_FALSE(fs::exists(paths.runtime));
    EXPECT_FALSE(launchd->state.jobs.count(kLabel));
    for (const auto& service : paths.services()) EXPECT_TRUE(installation().enabled(service.label)) << service.label;
}

// Unlike the current generation, nothing is kept here: config.plist goes with the rest of the
// directory.
TEST_F(InstallationTest, UninstallOfThePreviousGenerationRemovesItsDirectory) {
    fs::create_directories(paths.oldDestination);
    for (const auto& name : {"routeward-helper", "routeward-control", "uninstall.py", "manage.py", "config.plist"}) {
        writeFile(paths.oldDestination / name, name, 0755);
    }
    writeFile(paths.services()[2].job, "helper job");
    writeFile(paths.services()[3].job, "control job");
    fs::create_directories(paths.oldRuntime);
    ::chmod(paths.oldRuntime.c_str(), 0700);
    // Session state does not block the removal this time, because the helper that can restore it
    // is still installed and runs once.
    writeFile(paths.oldRuntime / "sessions.plist", "", 0600);
    fs::create_directories(paths.controlRuntime);
    ::chmod(paths.controlRuntime.c_str(), 0700);
    writeFile(paths.controlRuntime / "control.sock", "", 0600);

    installation().uninstall();
    EXPECT_EQ(ran("routeward-helper").size(), 1u);
    EXPECT_EQ(ran("routeward-control"), (std::vector<std::string>{"remove-right"}));
    for (const auto& gone : {paths.oldDestination, paths.oldRuntime, paths.controlRuntime}) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::is_empty(paths.jobs));
}

TEST_F(InstallationTest, UninstallRefusesUntrustedDirectories) {
    installCurrent();
    ::chmod(paths.runtime.c_str(), 0750);
    EXPECT_EQ(errorOf([&] { installation().uninstall(); }),
              "Installed helper directory has unexpected ownership or permissions");
    // The directories are checked before the first command, so a refusal leaves the running
    // service as it was.
    EXPECT_TRUE(log.empty());
}

TEST_F(InstallationTest, LeftoverJournalWithoutItsProgram) {
    // The program is gone but a routing journal is left: nothing can restore it.
    fs::create_directories(paths.destination);
    writeFile(paths.destination / "config.plist", "settings");
    fs::create_directories(paths.runtime);
    ::chmod(paths.runtime.c_str(), 0700);
    // A service journal counts as recovery state just as sessions.plist does.
    writeFile(paths.runtime / "service-ABC.plist", "journal", 0600);
    EXPECT_EQ(errorOf([&] { installation().uninstall(); }), "Recovery state exists without its helper; files retained");
    EXPECT_TRUE(fs::exists(paths.runtime / "service-ABC.plist"));
}

TEST_F(InstallationTest, RemoveFilesKeepsAJournalAndFails) {
    installCurrent(false);
    writeFile(paths.runtime / "service-ABC.plist", "journal", 0600);
    // The error comes after the deletions: program and job file are already gone, and only the
    // journal is held back. Callers therefore cannot take a failure to mean that nothing changed.
    EXPECT_EQ(errorOf([&] { installation().removeFiles(); }), "Recovery state exists without its helper; files retained");
    EXPECT_FALSE(fs::exists(paths.destination / "tarnix_splitd"));
    EXPECT_FALSE(fs::exists(paths.job()));
    // 384 is 0600 in decimal, so the journal keeps its mode as well as its content.
    EXPECT_EQ(snapshot(paths.runtime), (std::map<std::string, std::string>{{"service-ABC.plist", "file 384 journal"}}));
}
