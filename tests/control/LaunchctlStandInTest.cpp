// The launchctl and ps stand-in programs against a platform root of their own, with a real job.

#include "InstallationFixture.h"

#include "platform/PlatformRoot.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <thread>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The job lasts 30 seconds, so a test that needs it running has to be done by then. Although it
// names /bin/sleep, the process that runs is bin/sleep below the platform root, which is why SetUp
// puts a copy there.
const char* kSleeperJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>test.sleeper</string>
	<key>MachServices</key><dict><key>test.sleeper</key><true/></dict>
	<key>ProgramArguments</key><array><string>/bin/sleep</string><string>30</string></array>
</dict>
</plist>
)";

const std::string kUser = "tv-launchctl";

// An ordinary user (user ID at least 501); useradd may find the user database locked by a parallel test.
const passwd* ordinaryUser() {
    // The condition looks the user up again on every round, so one created meanwhile by a parallel
    // test is accepted too. With 50 attempts and pauses of 100 ms, the pauses add up to 5 seconds
    // at most.
    for (int attempt = 0; attempt < 50 && !::getpwnam(kUser.c_str()); ++attempt) {
        if (std::system(("useradd -M -N -u 1705 -s /usr/sbin/nologin " + kUser + " >/dev/null 2>&1").c_str()) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Null if the user could not be created, so callers check it. The record is in storage owned
    // by the C library, which a later lookup may overwrite.
    return ::getpwnam(kUser.c_str());
}

} // namespace

class LaunchctlStandInTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        fs::create_directories(root / "bin");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-launchctl", root / "bin/launchctl");
        fs::copy_file(fs::path(TARNVIK_BIN_DIR) / "standin-ps", root / "bin/ps");
        fs::copy_file("/bin/sleep", root / "bin/sleep");
        // Only the file is put in place here; a test has to bootstrap it before the job exists for
        // launchctl.
        writeFile(paths.jobs / "test.sleeper.plist", kSleeperJob);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        platform::resetRootForTesting();
    }
    void TearDown() override {
        // Never leave a sleeper behind.
        launchctl({"bootout", "system/test.sleeper"});
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        InstallationTest::TearDown();
    }
    CommandResult launchctl(std::vector<std::string> args) {
        args.insert(args.begin(), (root / "bin/launchctl").string());
        return RuntimeProcess::run(args);
    }
    // Works only when the tests run as root, since setpriv has to change the user and group IDs.
    // The supplementary groups are cleared as well, or the command would keep those of root.
    CommandResult launchctlAs(const passwd& user, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
                                   "--regid=" + std::to_string(user.pw_gid), "--clear-groups",
                                   (root / "bin/launchctl").string()});
        return RuntimeProcess::run(args, 10);
    }
    std::string job() const { return (paths.jobs / "test.sleeper.plist").string(); }
    fs::path launchdDirectory() const { return root / "var/run/platform/launchd"; }
};

TEST_F(LaunchctlStandInTest, BootstrapStartsPrintShowsBootoutStops) {
    auto r = launchctl({"print", "system/test.sleeper"});
    EXPECT_EQ(r.status, 113);
    EXPECT_EQ(str(r.error), "Bad request.\nCould not find service \"test.sleeper\" in domain for system\n");

    // An ASSERT, because the checks that follow read the process ID of the running job.
    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    r = launchctl({"print", "system/test.sleeper"});
    ASSERT_EQ(r.status, 0);
    const std::string printed = r.text();
    EXPECT_NE(printed.find("\tstate = running\n"), std::string::npos) << printed;
    const auto at = printed.find("\tpid = ");
    ASSERT_NE(at, std::string::npos) << printed;
    // Skips the 7 characters of the marker and stops before the newline that ends this entry.
    const std::string pid = printed.substr(at + 7, printed.find('\n', at) - at - 7);

    r = RuntimeProcess::run({(root / "bin/ps").string(), "-p", pid, "-o", "comm="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text(), (root / "bin/sleep").string() + "\n");

    // Loading a job that is already loaded is refused, and the running process is left alone:
    // stopService below still has it to stop.
    r = launchctl({"bootstrap", "system", job()});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(str(r.error), "Bootstrap failed: 5: Input/output error\n");

    // The installer's own stop: bootout, then wait through ps until the process has gone.
    const NativeInstallation installation(paths);
    installation.stopService("test.sleeper", "sleep", root / "bin");
    EXPECT_NE(RuntimeProcess::run({(root / "bin/ps").string(), "-p", pid, "-o", "comm="}).status, 0);
    EXPECT_EQ(launchctl({"print", "system/test.sleeper"}).status, 113);

    // stopService has already unloaded the job, so bootout finds nothing. It answers with status
    // 3, where print and kickstart answer 113 for an unknown service.
    r = launchctl({"bootout", "system/test.sleeper"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(str(r.error), "Boot-out failed: 3: No such process\n");
}

TEST_F(LaunchctlStandInTest, KickstartEnableDisable) {
    auto r = launchctl({"kickstart", "system/test.sleeper"});
    EXPECT_EQ(r.status, 113);
    EXPECT_EQ(str(r.error), "Could not find service \"test.sleeper\" in domain for system\n");

    // The mark goes by label and needs no loaded job. It takes effect at the next bootstrap, which
    // is refused with 119.
    EXPECT_EQ(launchctl({"disable", "system/test.sleeper"}).status, 0);
    r = launchctl({"print-disabled", "system"});
    EXPECT_NE(r.text().find("\t\"test.sleeper\" => disabled\n"), std::string::npos) << r.text();
    r = launchctl({"bootstrap", "system", job()});
    EXPECT_EQ(r.status, 119);
    EXPECT_EQ(str(r.error), "Bootstrap failed: 119: Service is disabled\n");

    EXPECT_EQ(launchctl({"enable", "system/test.sleeper"}).status, 0);
    // Enabling turns the entry around and does not delete it, so the label is still listed, now as
    // enabled.
    EXPECT_NE(launchctl({"print-disabled", "system"}).text().find("\"test.sleeper\" => enabled"), std::string::npos);
    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    // Kickstarting a job that already runs succeeds, and the job is still running afterwards.
    EXPECT_EQ(launchctl({"kickstart", "system/test.sleeper"}).status, 0);
    EXPECT_NE(launchctl({"print", "system/test.sleeper"}).text().find("state = running"), std::string::npos);
}

TEST_F(LaunchctlStandInTest, RefusesJobFilesLaunchdWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void()> make;
        int status;
    };
    const fs::path file = paths.jobs / "bad.plist";
    // A file that does not exist gives 2, while one that exists but is not acceptable gives 5. The
    // group-writable row uses the good job text, so its mode is the only reason left for the
    // refusal.
    const Case cases[] = {
        {"missing", [] {}, 2},
        {"group-writable", [&] { writeFile(file, kSleeperJob, 0664); }, 5},
        {"not a property list", [&] { writeFile(file, "junk"); }, 5},
        {"no label", [&] { writeFile(file, "<plist><dict><key>ProgramArguments</key><array><string>/bin/sleep</string></array></dict></plist>"); }, 5},
        {"no program", [&] { writeFile(file, "<plist><dict><key>Label</key><string>x</string></dict></plist>"); }, 5},
    };
    for (const auto& c : cases) {
        // Removing the file first means that a row inherits neither text nor mode from the one
        // before. It is no error if there is nothing to remove, as in the first row.
        fs::remove(file);
        c.make();
        EXPECT_EQ(launchctl({"bootstrap", "system", file.string()}).status, c.status) << c.name;
    }
    // A target that names no domain is a usage error with a status of its own, and ps answers a
    // process ID that is not a number with plain failure.
    EXPECT_EQ(launchctl({"print", "nonsense"}).status, 64);
    EXPECT_EQ(RuntimeProcess::run({(root / "bin/ps").string(), "-p", "abc", "-o", "comm="}).status, 1);
}

// On macOS anyone may print the system domain; only root may change it.
TEST_F(LaunchctlStandInTest, OrdinaryUserPrintsTheSystemDomainButCannotChangeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the ordinary user";
    const passwd* user = ordinaryUser();
    ASSERT_NE(user, nullptr);
    ASSERT_GE(user->pw_uid, 501u);
    // A running job and a disabled label give the queries below something to report.
    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    ASSERT_EQ(launchctl({"disable", "system/test.other"}).status, 0);
    // The state has to be readable by everyone, since the user's queries depend on it.
    EXPECT_EQ(modeOf(launchdDirectory() / "state.plist"), 0644u);

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> refused; // a change refused with status 1; otherwise root's very answer
    };
    // The rows with "nonsense" and "frobnicate" expect the answer root gets: bad arguments are
    // reported before the permission is checked, even for bootout, which is a change. A
    // well-formed change is refused with its own sentence.
    const Case cases[] = {
        {{"print", "system/test.sleeper"}, std::nullopt},
        {{"print-disabled", "system"}, std::nullopt},
        {{"print", "system/test.none"}, std::nullopt},
        {{"print", "nonsense"}, std::nullopt},
        {{"bootout", "nonsense"}, std::nullopt},
        {{"frobnicate"}, std::nullopt},
        {{"bootstrap", "system", job()}, "Bootstrap failed: 1: Operation not permitted\n"},
        {{"bootout", "system/test.sleeper"}, "Boot-out failed: 1: Operation not permitted\n"},
        {{"kickstart", "system/test.sleeper"}, "Could not kickstart service \"test.sleeper\": 1: Operation not permitted\n"},
        {{"enable", "system/test.other"}, "Could not enable service: 1: Operation not permitted\n"},
        {{"disable", "system/test.sleeper"}, "Could not disable service: 1: Operation not permitted\n"},
    };
    std::vector<CommandResult> rootAnswers;
    // The refused changes are not run as root, because they would take effect; bootout, for one,
    // would stop the job. An empty result fills their place so that both arrays keep the same
    // index.
    for (const auto& c : cases) rootAnswers.push_back(c.refused ? CommandResult(0) : launchctl(c.args));
    // Taken after root's own queries, so a difference found later can come only from the user's
    // commands.
    const auto before = snapshot(launchdDirectory());

    // Root holding the lock for a change must not hold up the user's queries.
    const int lock = ::open((launchdDirectory() / "launchd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // The lock belongs to this open file description, so a launchctl that opens the file itself
    // has to compete for it although this process started it. O_CLOEXEC keeps the descriptor from
    // being inherited by the commands run below.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        const CommandResult r = launchctlAs(*user, c.args);
        if (c.refused) {
            // The refusal arrives while the lock is held, so the permission check does not wait
            // for it either.
            EXPECT_EQ(r.status, 1) << c.args[0];
            EXPECT_EQ(str(r.error), *c.refused);
            EXPECT_TRUE(r.output.empty()) << c.args[0];
        } else {
            EXPECT_EQ(r.status, rootAnswers[n].status) << c.args[0] << " " << str(r.error);
            EXPECT_EQ(str(r.output), str(rootAnswers[n].output)) << c.args[0];
            EXPECT_EQ(str(r.error), str(rootAnswers[n].error)) << c.args[0];
        }
    }
    ::close(lock);
    EXPECT_EQ(snapshot(launchdDirectory()), before);
    // Equal answers would prove little if both were empty, so root's own are checked for real
    // content.
    EXPECT_NE(rootAnswers[0].text().find("state = running"), std::string::npos) << rootAnswers[0].text();
    EXPECT_NE(rootAnswers[1].text().find("\"test.other\" => disabled"), std::string::npos) << rootAnswers[1].text();
    // The refused bootout must not have reached the process.
    EXPECT_NE(launchctl({"print", "system/test.sleeper"}).text().find("state = running"), std::string::npos);
}

TEST_F(LaunchctlStandInTest, AQueryFindsAnEndedJobNotRunningWithoutRecordingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the ordinary user";
    const passwd* user = ordinaryUser();
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(launchctl({"bootstrap", "system", job()}).status, 0);
    const std::string printed = launchctl({"print", "system/test.sleeper"}).text();
    const auto at = printed.find("\tpid = ");
    ASSERT_NE(at, std::string::npos) << printed;
    // std::stoi stops at the first character that is no digit, here the end of the line, so the
    // rest of the output needs no cutting.
    const pid_t pid = std::stoi(printed.substr(at + 7));
    // The job is killed directly and not through launchctl, so the recorded state still says that
    // it runs.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Gone or a zombie: either way no longer the job's process.
    for (int n = 0; n < 500; ++n) {
        // The state letter follows the name in parentheses, as in "42 (sleep) Z 1", and an empty
        // text means that the process is gone. The wait is limited to 500 rounds of 10 ms, about 5
        // seconds.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto before = snapshot(launchdDirectory());
    // The user asks first, so that answer cannot rest on anything root's query might have done.
    // Both have to find out for themselves that the process has ended.
    for (const bool asUser : {true, false}) {
        const CommandResult r = asUser ? launchctlAs(*user, {"print", "system/test.sleeper"})
                                       : launchctl({"print", "system/test.sleeper"});
        ASSERT_EQ(r.status, 0) << str(r.error);
        EXPECT_NE(r.text().find("\tstate = not running\n"), std::string::npos) << r.text();
        EXPECT_EQ(r.text().find("pid = "), std::string::npos) << r.text();
    }
    // Not even root's query, which would be allowed to write, updates the record.
    EXPECT_EQ(snapshot(launchdDirectory()), before);
}

// Root replaces the state while the user reads it: every read sees a whole file, whatever root's umask.
TEST_F(LaunchctlStandInTest, ReadersNeverSeeAPartlyWrittenState) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the ordinary user";
    const passwd* user = ordinaryUser();
    ASSERT_NE(user, nullptr);
    // The umask is inherited by the commands started here, so a state file created with plain
    // defaults would be closed to the user. It belongs to the whole process and is therefore set
    // before the thread starts.
    const mode_t umask = ::umask(077);
    std::thread writer([&] {
        // Even rounds disable and odd ones enable. The last round is 39, so the label ends up
        // enabled, which the final check relies on.
        for (int n = 0; n < 40; ++n) launchctl({n % 2 ? "enable" : "disable", "system/test.toggled"});
    });
    int failures = 0;
    for (int n = 0; n < 40; ++n) {
        const CommandResult r = launchctlAs(*user, {"print-disabled", "system"});
        if (r.status != 0) ++failures;
        // ADD_FAILURE records the error and goes on, whereas an ASSERT would leave the function
        // with the thread still joinable, and destroying such a thread terminates the program. The
        // loop gives up after the fourth failure.
        if (r.status != 0) ADD_FAILURE() << str(r.error);
        if (failures > 3) break;
    }
    // The umask is restored only after the writer has finished, so all of its commands run under
    // the strict one.
    writer.join();
    ::umask(umask);
    // Under a umask of 077 these modes can come only from launchctl setting them itself.
    EXPECT_EQ(modeOf(launchdDirectory()), 0755u);
    EXPECT_EQ(modeOf(launchdDirectory() / "state.plist"), 0644u);
    const CommandResult last = launchctlAs(*user, {"print-disabled", "system"});
    EXPECT_NE(last.text().find("\"test.toggled\" => enabled"), std::string::npos) << last.text();
}
