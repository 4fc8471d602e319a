// Jobs started on demand: a client connecting to the Mach service of a loaded, enabled job that is
// not running starts it (through the system services, whoever the client is), at most once per
// throttle interval; a disabled or booted-out job stays down.

#include "ServicesFixture.h"
#include "platform/Launchd.h"
#include "platform/Xpc.h"

#include <csignal>
#include <thread>

using namespace tarnvik;
using namespace tarnvik::testing;
using platform::OnDemandStart;

namespace {

// The in-memory launchd with one loaded job for the Mach service "test.echo".
class OnDemand : public ::testing::Test {
protected:
    platform::MemoryLaunchd launchd;

    void SetUp() override {
        platform::LaunchdJob job;
        job.label = "test.echo";
        job.programArguments = {"/usr/libexec/xpc-echo", "serve", "test.echo"};
        job.machServices = {"test.echo"};
        launchd.state.jobs["test.echo"] = job;
    }
    void end() {
        for (auto& [pid, process] : launchd.processes) process.alive = false;
    }
    std::size_t starts() const { return launchd.processes.size(); }
};

TEST_F(OnDemand, AConnectStartsTheStoppedJobAtMostOncePerThrottleInterval) {
    // Each step: the time of the connect, whether the job's process ended before it, the outcome.
    struct Step {
        std::int64_t at;
        bool endedBefore;
        OnDemandStart outcome;
        std::size_t starts;
    };
    const Step steps[] = {
        {0, false, OnDemandStart::Started, 1},
        {100, false, OnDemandStart::Running, 1},
        {200, true, OnDemandStart::Throttled, 1}, // ended at once: not started again in a loop
        {9999, false, OnDemandStart::Throttled, 1},
        {10000, false, OnDemandStart::Started, 2},
        {25000, true, OnDemandStart::Started, 3}, // it ran longer than the interval
        {25000, true, OnDemandStart::Throttled, 3},
    };
    for (const Step& step : steps) {
        launchd.clock = step.at;
        if (step.endedBefore) end();
        EXPECT_EQ(launchd.connect("test.echo"), step.outcome) << "at " << step.at;
        EXPECT_EQ(starts(), step.starts) << "at " << step.at;
    }
    // A start recorded on a clock ahead of this one's is of an earlier boot.
    end();
    launchd.clock = 10;
    EXPECT_EQ(launchd.connect("test.echo"), OnDemandStart::Started);
}

TEST_F(OnDemand, NothingStartsWithoutAnEnabledLoadedJobOfTheService) {
    struct Case {
        const char* what;
        std::function<void(platform::MemoryLaunchd&)> make;
        std::string service;
        OnDemandStart outcome;
    };
    const Case cases[] = {
        {"another service", [](auto&) {}, "test.other", OnDemandStart::Down},
        {"the label is no service", [](auto& l) { l.state.jobs["test.echo"].machServices = {"test.else"}; }, "test.echo",
         OnDemandStart::Down},
        {"disabled", [](auto& l) { l.state.disabled["test.echo"] = true; }, "test.echo", OnDemandStart::Down},
        {"booted out", [](auto& l) { l.state.jobs.clear(); }, "test.echo", OnDemandStart::Down},
        {"enabled again", [](auto& l) { l.state.disabled["test.echo"] = false; }, "test.echo", OnDemandStart::Started},
        {"cannot be started", [](auto& l) { l.failStarts = true; }, "test.echo", OnDemandStart::Failed},
    };
    for (const Case& c : cases) {
        platform::MemoryLaunchd fresh;
        fresh.state = launchd.state;
        c.make(fresh);
        EXPECT_EQ(fresh.connect(c.service), c.outcome) << c.what;
        EXPECT_EQ(fresh.processes.size(), c.outcome == OnDemandStart::Started ? 1u : 0u) << c.what;
    }
}

// The real programs: the launchctl stand-in, platformd, a job serving a Mach service and clients of
// ordinary users.
class OnDemandRoot : public ServicesRoot {
protected:
    void SetUp() override {
        ServicesRoot::SetUp();
        if (root.empty()) return;
        fs::create_directories(root / "usr/libexec");
        fs::copy_file(kBin + "/xpc-echo", root / "usr/libexec/xpc-echo");
        startServices();
    }
    void TearDown() override {
        if (!root.empty())
            for (const char* label : {"test.echo", "test.brief"}) launchctl({"bootout", std::string("system/") + label});
        ServicesRoot::TearDown();
    }

    // A root-owned job file in the launch daemons' folder.
    std::string job(const std::string& label, const std::vector<std::string>& arguments, int throttle) {
        PlistArray args(arguments.begin(), arguments.end());
        const PlistDict job{{"Label", PlistValue(label)},
                            {"ProgramArguments", PlistValue(args)},
                            {"MachServices", PlistValue(PlistDict{{label, PlistValue(true)}})},
                            {"ThrottleInterval", PlistValue(throttle)}};
        const fs::path file = root / "Library/LaunchDaemons" / (label + ".plist");
        std::ofstream(file) << plist::toXML(job);
        ::chmod(file.c_str(), 0644);
        return file.string();
    }

    Ran launchctl(std::vector<std::string> args) {
        args.insert(args.begin(), (root / "bin/launchctl").string());
        return runProgram(args);
    }

    Ran call(const std::string& service, const Account& as, double seconds = 30) {
        return runProgram({kBin + "/xpc-echo", "call", service, std::to_string(seconds)}, as);
    }

    // The job's pid while it runs; nullopt once launchd finds it not running.
    std::optional<std::string> pid(const std::string& label) {
        const std::string printed = launchctl({"print", "system/" + label}).out;
        const auto at = printed.find("\tpid = ");
        if (printed.find("state = running") == std::string::npos || at == std::string::npos) return std::nullopt;
        return printed.substr(at + 7, printed.find('\n', at) - at - 7);
    }

    bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ends the job's process as a crash would, its socket left behind.
    void kill(const std::string& label) {
        const auto running = pid(label);
        ASSERT_TRUE(running);
        ASSERT_EQ(::kill(std::stoi(*running), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return !pid(label); }));
    }

    std::size_t lines(const std::string& label, const std::string& text) {
        std::ifstream log(root / "var/run/platform/launchd" / (label + ".log"));
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);) n += line == text;
        return n;
    }
};

TEST_F(OnDemandRoot, AnyUsersConnectStartsTheLoadedStoppedJob) {
    // A second's throttle: the start right after the first one waits for it.
    ASSERT_EQ(launchctl({"bootstrap", "system", job("test.echo", {"/usr/libexec/xpc-echo", "serve", "test.echo"}, 1)}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(platform::xpc::servicePath("test.echo")); }));
    struct Case {
        const char* what;
        Account as;
        bool removeSocket; // no socket at all, rather than one nobody listens on
    };
    for (const Case& c : {Case{"stale socket", alice, false}, Case{"no socket", bob, true}}) {
        const std::string before = *pid("test.echo");
        kill("test.echo");
        if (c.removeSocket) fs::remove(platform::xpc::servicePath("test.echo"));
        const Ran answered = call("test.echo", c.as);
        EXPECT_EQ(answered.status, 0) << c.what << ": " << answered.out << answered.err;
        const auto now = pid("test.echo");
        ASSERT_TRUE(now) << c.what;
        EXPECT_NE(*now, before) << c.what;
        EXPECT_EQ(answered.out, "pong " + *now + "\n") << c.what;
    }
}

TEST_F(OnDemandRoot, ADisabledOrBootedOutJobStaysDown) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool loaded;
    };
    const Case cases[] = {
        {"disabled", {"disable", "system/test.echo"}, true},
        {"booted out", {"bootout", "system/test.echo"}, false},
    };
    for (const Case& c : cases) {
        launchctl({"enable", "system/test.echo"});
        ASSERT_EQ(launchctl({"bootstrap", "system", job("test.echo", {"/usr/libexec/xpc-echo", "serve", "test.echo"}, 0)}).status, 0)
            << c.what;
        kill("test.echo");
        ASSERT_EQ(launchctl(c.command).status, 0) << c.what;
        const Ran refused = call("test.echo", alice);
        EXPECT_EQ(refused.status, 3) << c.what << ": " << refused.out << refused.err;
        EXPECT_FALSE(pid("test.echo")) << c.what;
        EXPECT_EQ(launchctl({"print", "system/test.echo"}).status, c.loaded ? 0 : 113) << c.what;
        if (c.loaded) launchctl({"bootout", "system/test.echo"});
    }
    // A service no job declares.
    EXPECT_EQ(call("test.none", bob).status, 3);
}

TEST_F(OnDemandRoot, AJobThatEndsAtOnceIsNotStartedInALoop) {
    ASSERT_EQ(launchctl({"bootstrap", "system", job("test.brief", {"/usr/libexec/xpc-echo", "exit"}, 3600)}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return lines("test.brief", "started") == 1 && !pid("test.brief"); }));
    // Each client waits for the service, asking again and again; within the throttle interval no
    // ask starts the job.
    for (const Account& as : {alice, bob, alice}) EXPECT_EQ(call("test.brief", as, 1).status, 4);
    EXPECT_EQ(lines("test.brief", "started"), 1u);
    EXPECT_FALSE(pid("test.brief"));
    EXPECT_EQ(launchctl({"print", "system/test.brief"}).status, 0) << "still loaded";
}

} // namespace
