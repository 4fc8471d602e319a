/*
 * Drives DaemonRuntime through start, refresh, stop and configure with settings held in memory and
 * scripted monitors, then tries RootPreferenceStorage on real files. The fakes log what is asked
 * of them and throw when armed, so a test sets up a failure, makes its call and compares the exact
 * order of builds, starts and stops. Session overrides use a real store in a temporary directory.
 * The expected order in configure is build, stop, write, start: a failure before the stop changes
 * nothing, a later one rolls back, and a rollback that fails itself surfaces as
 * DaemonRecoveryFailure.
 */
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "tarnix_splitd/DaemonRuntime.h"

#include <gtest/gtest.h>

#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvik;
namespace fs = std::filesystem;

namespace {

// Eight hex digits, so name(1) is "00000001"; the ninth byte holds the terminator. The monitor
// factory cuts these same eight characters back out of the service identifier.
std::string name(unsigned n) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", n);
    return id;
}

Preferences settings(unsigned n) {
    Configuration c;
    c.serviceIdentifier = name(n) + "-0000-4000-8000-00000000000" + std::to_string(n % 10);
    c.protectedSubnets = {{"10." + std::to_string(n) + ".0.0", "255.255.0.0"}};
    return Preferences{{VPNSetting{c, true}}};
}

// The tests compare stored settings as whole strings, so this has to serialise exactly as the
// runtime does.
std::string bytesOf(const Preferences& p) { return plist::toXML(p.toPlist()); }

// Settings bytes in memory; the next writes can be made to fail.
struct MemoryStorage : DaemonPreferenceStorage {
    // No value stands for a missing file, which makes read throw.
    std::optional<std::string> bytes;
    // Counts down by one per write: 1 fails only the new settings, 2 also fails the attempt to put
    // the old ones back.
    int failWrites = 0;
    std::vector<std::string> written;
    std::string read() override {
        if (!bytes) throw PlatformError("missing settings");
        return *bytes;
    }
    void write(const std::string& b) override {
        // Throws before touching bytes, so a failed write leaves the previous contents whole.
        if (failWrites > 0) {
            --failWrites;
            throw PlatformError("disk full");
        }
        written.push_back(b);
        bytes = b;
    }
};

// One monitor per settings value, named after its VPN; failures are armed per name.
struct Monitors {
    // Shared by all monitors, which makes the order between an old and a new one visible.
    std::vector<std::string> log;
    std::map<std::string, int> failStarts, failStops, failBuilds;
    std::function<void(const std::string&)> onStart; // what a starting engine set does to the overrides

    // Uses up one armed failure. With failStops[one] = 1 the first stop throws and the second
    // succeeds; a name that is absent or at zero never fails.
    static bool take(std::map<std::string, int>& failures, const std::string& n) {
        auto it = failures.find(n);
        if (it == failures.end() || it->second == 0) return false;
        --it->second;
        return true;
    }

    struct Monitor : DaemonRouting {
        Monitors* owner;
        std::string name;
        void start() override {
            // Logged before any failure, so an attempt that throws still shows in the expected
            // list.
            owner->log.push_back("start " + name);
            // Runs ahead of the armed failure: a start that goes on to fail has already changed
            // the overrides, and the rollback has something to undo.
            if (owner->onStart) owner->onStart(name);
            if (take(owner->failStarts, name)) throw HelperError("start failed");
        }
        void stop() override {
            owner->log.push_back("stop " + name);
            if (take(owner->failStops, name)) throw HelperError("stop failed");
        }
        void refresh() override { owner->log.push_back("refresh " + name); }
    };

    DaemonRuntime::MakeMonitor factory() {
        return [this](const Preferences& p) -> std::shared_ptr<DaemonRouting> {
            // Only the first connection names the monitor, so the settings need at least one, with
            // its identifier set.
            const std::string n = p.connections.at(0).configuration.serviceIdentifier->substr(0, 8);
            log.push_back("build " + n);
            if (take(failBuilds, n)) throw HelperError("cannot build");
            auto m = std::make_shared<Monitor>();
            m->owner = this;
            m->name = n;
            return m;
        };
    }
};

using Log = std::vector<std::string>;

class Runtime : public tarnvik::testing::TemporaryDirectory {
public:
    // An empty result means nothing was thrown. The recovery failure is caught first and gets a
    // fixed word, so tests don't depend on its text. Public because the storage test calls it from
    // outside this fixture.
    template <class F>
    static std::string errorOf(F f) {
        try {
            f();
        } catch (const DaemonRecoveryFailure&) {
            return "recovery failure";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

protected:
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    // Declared before runtime and so destroyed after it; monitors and the factory hold plain
    // pointers to this object.
    Monitors monitors;
    std::shared_ptr<SessionOverrideStore> sessions;
    std::shared_ptr<DaemonRuntime> runtime;
    const std::string one = name(1), two = name(2);

    void SetUp() override {
        TemporaryDirectory::SetUp();
        ::chmod(dir_.c_str(), 0700);
        sessions = std::make_shared<SessionOverrideStore>(dir_, true);
        storage->bytes = bytesOf(settings(1));
        // Creation alone builds no monitor: the logs begin with the build that start or configure
        // makes.
        runtime = DaemonRuntime::create(storage, sessions, monitors.factory());
    }

    void storeOverride(const std::string& binding) {
        sessions->update([&](SessionOverrides& set) {
            ConnectionSession s;
            s.service = "9F1C2D3E-0000-4000-8000-000000000001";
            s.interface = "utun4";
            s.interfaceIndex = 12;
            s.addresses = {"10.1.0.5"};
            s.router = "10.1.0.5";
            s.server = "192.0.2.10";
            s.boot = "B0075E55-0000-4000-8000-000000000000";
            set.records[binding] = SessionOverride{"5E551011-0000-4000-8000-000000000001", s, false, true, std::nullopt};
        });
    }

};

TEST_F(Runtime, StartRefreshAndStop) {
    runtime->start();
    runtime->refresh();
    runtime->stop();
    EXPECT_EQ(monitors.log, (Log{"build " + one, "start " + one, "refresh " + one, "stop " + one}));
    EXPECT_FALSE(runtime->running());
    // Without a monitor both do nothing.
    runtime->refresh();
    runtime->stop();
    EXPECT_EQ(monitors.log.size(), 4u);
}

// The logs show how far start gets: unreadable or unparsable settings end it before a monitor is
// built.
TEST_F(Runtime, StartFailuresLeaveNoMonitor) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
        Log log;
    };
    const Case cases[] = {
        {"missing file", [&] { storage->bytes.reset(); }, "missing settings", {}},
        {"not a property list", [&] { storage->bytes = "garbage"; }, plist::kParseError, {}},
        {"monitor cannot start", [&] { monitors.failStarts[one] = 1; }, "start failed", {"build " + one, "start " + one}},
    };
    for (const auto& c : cases) {
        // Earlier cases removed or spoiled the bytes, so each round begins from good settings.
        storage->bytes = bytesOf(settings(1));
        monitors.log.clear();
        c.arrange();
        EXPECT_EQ(errorOf([&] { runtime->start(); }), c.error) << c.what;
        EXPECT_EQ(monitors.log, c.log) << c.what;
        EXPECT_FALSE(runtime->running()) << c.what;
    }
}

TEST_F(Runtime, ConfigureReplacesFileAndMonitorEvenForEqualSettings) {
    runtime->start();
    runtime->configure(settings(1));
    runtime->configure(settings(2));
    EXPECT_EQ(monitors.log, (Log{"build " + one, "start " + one, "build " + one, "stop " + one, "start " + one,
                                 "build " + two, "stop " + one, "start " + two}));
    EXPECT_EQ(storage->bytes, bytesOf(settings(2)));
    EXPECT_EQ(storage->written.back().rfind("<?xml", 0), 0u);
}

TEST_F(Runtime, ConfigureWithoutAMonitorInstallsTheNewOne) {
    runtime->configure(settings(2));
    EXPECT_EQ(monitors.log, (Log{"build " + two, "start " + two}));
    EXPECT_TRUE(runtime->running());
}

TEST_F(Runtime, FailuresBeforeTheStopChangeNothing) {
    runtime->start();
    monitors.log.clear();
    Preferences invalid = settings(2);
    // The same connection twice gives a duplicate binding, which is refused before the factory is
    // called.
    invalid.connections.push_back(invalid.connections[0]);
    EXPECT_EQ(errorOf([&] { runtime->configure(invalid); }), "Duplicate VPN bindings or too many VPNs");
    EXPECT_TRUE(monitors.log.empty());

    monitors.failBuilds[two] = 1;
    EXPECT_EQ(errorOf([&] { runtime->configure(settings(2)); }), "cannot build");
    storage->bytes.reset();
    EXPECT_EQ(errorOf([&] { runtime->configure(settings(2)); }), "missing settings");
    // One build for two calls: with the current file missing, configure fails before it builds
    // anything.
    EXPECT_EQ(monitors.log, Log{"build " + two});
    EXPECT_TRUE(storage->written.empty());
    EXPECT_TRUE(runtime->running());
}

TEST_F(Runtime, FailedWriteOrStartPutsBackFileOverridesAndOldMonitor) {
    struct Case {
        const char* what;
        int failWrites;
        int failStarts;
        std::string error;
        Log log;
    };
    // A failed write never starts the new monitor, so only the old one is rebuilt. A failed start
    // comes after the write, so the new monitor is stopped first, in case it got partway.
    const Case cases[] = {
        {"write fails", 1, 0, "disk full", {"build " + two, "stop " + one, "build " + one, "start " + one}},
        {"new monitor fails to start", 0, 1, "start failed",
         {"build " + two, "stop " + one, "start " + two, "stop " + two, "build " + one, "start " + one}},
    };
    for (const auto& c : cases) {
        storage->bytes = bytesOf(settings(1));
        runtime->start();
        storeOverride("service:A");
        const SessionOverrides saved = sessions->read();
        monitors.log.clear();
        storage->failWrites = c.failWrites;
        monitors.failStarts[two] = c.failStarts;
        // The new engine set expires overrides of connections it does not see.
        monitors.onStart = [&](const std::string& n) {
            if (n == two) sessions->update([](SessionOverrides& set) { set.records.clear(); });
        };
        EXPECT_EQ(errorOf([&] { runtime->configure(settings(2)); }), c.error) << c.what;
        monitors.onStart = nullptr;
        EXPECT_EQ(monitors.log, c.log) << c.what;
        EXPECT_EQ(storage->bytes, bytesOf(settings(1))) << c.what;
        EXPECT_EQ(sessions->read(), saved) << c.what;
        EXPECT_TRUE(runtime->running()) << c.what;
        runtime->stop();
    }
}

TEST_F(Runtime, RecoveryFailureWhenTheOldStateCannotBeVouchedFor) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // True only where the old monitor refused to stop and is therefore still in place.
        bool stillRunning;
    };
    const Case cases[] = {
        {"old monitor cannot stop", [&] { monitors.failStops[one] = 1; }, true},
        {"new monitor neither starts nor stops", [&] { monitors.failStarts[two] = monitors.failStops[two] = 1; }, false},
        {"old settings cannot be written back", [&] { storage->failWrites = 2; }, false},
        {"old monitor cannot be rebuilt", [&] { monitors.failStarts[two] = monitors.failBuilds[one] = 1; }, false},
        {"old monitor cannot start again", [&] { monitors.failStarts[two] = monitors.failStarts[one] = 1; }, false},
    };
    for (const auto& c : cases) {
        storage->bytes = bytesOf(settings(1));
        runtime->start();
        c.arrange();
        EXPECT_EQ(errorOf([&] { runtime->configure(settings(2)); }), "recovery failure") << c.what;
        EXPECT_EQ(runtime->running(), c.stillRunning) << c.what;
        // Holds in every case: the new settings either never reached the storage or were written
        // back, even when the new monitor would not stop.
        EXPECT_EQ(storage->bytes, bytesOf(settings(1))) << c.what;
        // Disarms whatever a case left unused, so the closing stop and the next round's start
        // succeed.
        monitors.failStops.clear();
        monitors.failStarts.clear();
        monitors.failBuilds.clear();
        storage->failWrites = 0;
        runtime->stop();
    }
}

// The monitor is kept after a failed stop so that a second call can finish the job.
TEST_F(Runtime, StopFailureKeepsTheMonitor) {
    runtime->start();
    monitors.failStops[one] = 1;
    EXPECT_EQ(errorOf([&] { runtime->stop(); }), "stop failed");
    EXPECT_TRUE(runtime->running());
    runtime->stop();
    EXPECT_FALSE(runtime->running());
}

class RootStorage : public tarnvik::testing::TemporaryDirectory {};

// Has to run as root, since it changes the file's owner.
TEST_F(RootStorage, ReadsAndReplacesOnlyRootOwnedFiles) {
    ::chmod(dir_.c_str(), 0755);
    const std::string path = (dir_ / "config.plist").string();
    RootPreferenceStorage storage(path);
    EXPECT_THROW(storage.read(), std::exception);
    // Writing replaces an existing file and does not create a missing one.
    EXPECT_THROW(storage.write("x"), std::exception);
    EXPECT_FALSE(fs::exists(path));

    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(storage.read(), "old");
    storage.write("new");
    EXPECT_EQ(storage.read(), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode goes from 0600 to 0644 with the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A single entry means the write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    const std::string ownership = "Privileged configuration/state must be root-owned and not writable by other users";
    ASSERT_EQ(::chown(path.c_str(), 501, 501), 0);
    EXPECT_EQ(Runtime::errorOf([&] { storage.read(); }), ownership);
    EXPECT_EQ(Runtime::errorOf([&] { storage.write("x"); }), ownership);
    // Ownership is put back first, so the next refusals can come only from the directory being
    // writable by everyone.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ::chmod(dir_.c_str(), 0777);
    EXPECT_EQ(Runtime::errorOf([&] { storage.read(); }), ownership);
    EXPECT_EQ(Runtime::errorOf([&] { storage.write("x"); }), ownership);
}

} // namespace
