// platformctl, run as a program against a fresh platform root.

#include "CountingDelegate.h"
#include "platform/Location.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/WLAN.h"
#include "platform/StandIns.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs platformctl as a real child process and checks its exit status, its output and the state it
// leaves behind. Tool owns one child and its pipes; the fixture Platformctl initialises a new root
// for each test, and its run() wraps a Tool for a command that ends by itself. PlatformctlWLAN
// also points this process at that root and starts the platform there, so that tests change state
// through the tool and read it back through the library. Each set-up calls its base first, because
// the later steps need root.
extern char** environ;

namespace fs = std::filesystem;
using namespace tarnvik;

namespace {

// platformctl as a child process with pipes on all three standard streams.
class Tool {
public:
    // Throws when a pipe or the spawn fails. The arguments exclude the program name, which is put
    // in front as argv[0].
    Tool(const std::vector<std::string>& args, const fs::path& root) {
        int in[2], out[2], err[2];
        // dup2 clears close-on-exec on descriptors 0, 1 and 2, so those are the pipe ends the
        // child keeps. Without the flag it would also inherit the write end of its own input and
        // never see that input end.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string program = std::string(TARNVIK_BIN_DIR) + "/platformctl";
        std::vector<char*> argv{program.data()};
        // posix_spawn wants pointers to writable characters, which the const arguments can't give.
        // The copy must stay alive and unchanged in size until the spawn, since argv points into
        // it.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // This is the child's whole environment; variables set in the test process don't reach it.
        std::vector<std::string> env{"TARNVIK_PLATFORM_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot run " + program);
        // The parent gives up the child's ends here. If it kept out[1] or err[1] open, drain()
        // would never reach end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // Kills and reaps a child that finish() has not collected, for example after a failed
    // assertion. The check on pid_ matters: kill with -1 would signal every process the caller may
    // signal.
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    // Writes the whole input and then closes the pipe, so the child sees end of file after the
    // text. Use it once per Tool, as in_ is gone afterwards.
    void send(const std::string& text) {
        [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
        ::close(in_);
        in_ = -1;
    }
    // One line of standard output or error, waiting at most ten seconds.
    std::string line(bool fromErr = false) {
        int fd = fromErr ? err_ : out_;
        std::string result;
        char c;
        // Reading single bytes leaves whatever follows the newline in the pipe for the next line()
        // or for drain(). Timeout, end of file and error all return what has arrived so far, so an
        // empty result may mean that nothing came.
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return result;
            result += c;
        }
    }
    // Waits for the end; returns the exit status and collects both outputs.
    int finish() {
        // A child that reads its input to the end would otherwise wait for ever.
        if (in_ >= 0) send("");
        // Both pipes are emptied before waitpid, because a child blocked on a full pipe would
        // never exit.
        out = drain(out_);
        err = drain(err_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped and its pid may be reused, so the destructor must not signal it.
        pid_ = -1;
        // Death by signal is reported as shells do it: SIGTERM, 15, gives 143 and can't pass for a
        // normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Useful only before finish(), which resets pid_.
    void signal(int s) { ::kill(pid_, s); }

    // Empty until finish() fills them; text already taken by line() is not included.
    std::string out, err;

private:
    // Returns once the last holder of the write end has closed it, or on a read error.
    static std::string drain(int fd) {
        std::string s;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<std::size_t>(n));
        return s;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

class Platformctl : public tarnvik::testing::TemporaryDirectory {
protected:
    fs::path root;
    void SetUp() override {
        TemporaryDirectory::SetUp();
        root = dir_ / "root";
        // A failed init ends the set-up with a fatal failure, and then the test body is not run.
        Tool init({"init", root.string()}, root);
        ASSERT_EQ(init.finish(), 0) << init.err;
    }
    // Runs one command to its end and returns its exit status. Its input is closed after the given
    // text, even when that is empty. A null out or err discards that stream; otherwise the string
    // is replaced, so callers can reuse one. A command that runs until signalled would block here
    // and needs its own Tool.
    int run(const std::vector<std::string>& args, const std::string& input = "", std::string* out = nullptr,
            std::string* err = nullptr) {
        Tool t(args, root);
        t.send(input);
        int status = t.finish();
        if (out) *out = t.out;
        if (err) *err = t.err;
        return status;
    }
};

TEST_F(Platformctl, InitMakesARootOwnedTreeAndInstallsTheBuiltStandIns) {
    struct Expect {
        const char* path;
        mode_t mode;
    };
    const Expect dirs[] = {{"", 0755},
                           {"var/run/platform", 0755},
                           {"var/db/platform", 0755},
                           {"var/db/platform/profiles", 0755},
                           {"Library/LaunchDaemons", 0755},
                           {"Library/Application Support", 0755},
                           {"Library/Preferences", 0755},
                           {"private/tmp", 01777},
                           {"bin", 0755},
                           {"usr/bin", 0755}};
    for (const auto& d : dirs) {
        // lstat doesn't follow links, so a symbolic link to a directory fails the check. The mask
        // 07777 keeps the sticky bit that private/tmp must have.
        struct stat st {};
        ASSERT_EQ(::lstat((root / d.path).c_str(), &st), 0) << d.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d.path;
        EXPECT_EQ(st.st_uid, 0u) << d.path;
        EXPECT_EQ(st.st_mode & 07777, d.mode) << d.path;
    }
    int installed = 0;
    for (const auto& s : platform::standIns()) {
        fs::path built = fs::path(TARNVIK_BIN_DIR) / s.program;
        // Joining root with an absolute path would discard root: root / "/usr/bin/x" is just
        // "/usr/bin/x". relative_path() drops the leading slash.
        fs::path placed = root / fs::path(s.macPath).relative_path();
        ASSERT_EQ(fs::exists(placed), fs::exists(built)) << s.macPath;
        if (!fs::exists(built)) continue;
        ++installed;
        std::ifstream a(built, std::ios::binary), b(placed, std::ios::binary);
        // With both ends given, std::equal also fails when one file is merely a prefix of the
        // other.
        EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {})) << s.macPath;
        struct stat st {};
        ::stat(placed.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << s.macPath;
    }
    // Without this the loop would pass with nothing built and so nothing compared.
    EXPECT_GT(installed, 0);

    // The VPN configuration file exists with no service, as a service's addition would leave it.
    const fs::path configuration = root / "Library/Preferences/com.apple.networkextension.plist";
    struct stat st {};
    ASSERT_EQ(::lstat(configuration.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second init over the same root repairs modes, keeps the services and keeps working.
    ASSERT_EQ(run({"vpn", "add", "6C8E1D4A-1111-2222-3333-444455556666", "Office"}), 0);
    auto contents = [&] {
        std::ifstream in(configuration, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Compared byte for byte after the second init, so a mere change of layout would fail too.
    const std::string withService = contents();
    ::chmod((root / "var/run/platform").c_str(), 0777);
    Tool again({"init", root.string()}, root);
    EXPECT_EQ(again.finish(), 0) << again.err;
    ::stat((root / "var/run/platform").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(contents(), withService);
}

TEST_F(Platformctl, StoreVerbsSetGetListAndRemove) {
    PlistDict dns{{"ServerAddresses", PlistArray{"10.1.0.53"}}, {"SupplementalMatchDomains", PlistArray{"corp.example"}}};
    const std::string key = "State:/Network/Service/5F0C/DNS";
    ASSERT_EQ(run({"store", "set", key}, plist::toXML(dns)), 0);
    ASSERT_EQ(run({"store", "set", "State:/Network/Global/IPv4"}, plist::toXML(PlistDict{{"PrimaryService", "5F0C"}})), 0);

    std::string out, err;
    ASSERT_EQ(run({"store", "get", key}, "", &out), 0);
    // Compared as parsed values, which leaves the tool free in how it lays out the text.
    EXPECT_EQ(plist::parse(out), PlistValue(dns));
    ASSERT_EQ(run({"store", "list", "^State:/Network/Service/[^/]+/DNS$"}, "", &out), 0);
    EXPECT_EQ(out, key + "\n");
    ASSERT_EQ(run({"store", "list"}, "", &out), 0);
    // The global key was stored second but is expected first: the list follows key order, not the
    // order of writing.
    EXPECT_EQ(out, "State:/Network/Global/IPv4\n" + key + "\n");

    ASSERT_EQ(run({"store", "remove", key}), 0);
    EXPECT_EQ(run({"store", "get", key}, "", &out, &err), 1);
    EXPECT_NE(err.find("No such key"), std::string::npos) << err;
    EXPECT_EQ(run({"store", "remove", key}, "", &out, &err), 1);

    // Bad input changes nothing.
    EXPECT_EQ(run({"store", "set", "State:/X"}, "<plist><dict><key>a", &out, &err), 1);
    EXPECT_EQ(run({"store", "list", "("}, "", &out, &err), 1);
    EXPECT_NE(err.find("Invalid regular expression"), std::string::npos) << err;
    // Status 2 stands for a command line that can't be understood, 1 for a valid command that
    // fails.
    EXPECT_EQ(run({"store", "get"}, "", &out, &err), 2);
    EXPECT_EQ(run({"nonsense"}, "", &out, &err), 2);
    EXPECT_NE(err.find("platformctl store"), std::string::npos) << err;
    // Confirms that the rejected set left no State:/X behind.
    ASSERT_EQ(run({"store", "list"}, "", &out), 0);
    EXPECT_EQ(out, "State:/Network/Global/IPv4\n");
}

TEST_F(Platformctl, WatchPrintsKeysWrittenByAnotherProcessAndStopsOnSIGTERM) {
    Tool watcher({"store", "watch", "^State:/Network/Service/[^/]+/IPv4$"}, root);
    // The line on standard error shows that the watch is in place. A key written before it could
    // be missed.
    ASSERT_EQ(watcher.line(true), "watching ^State:/Network/Service/[^/]+/IPv4$");
    // This key doesn't match the pattern. As it is written first, reading the IPv4 key as the
    // first output line proves that it was not printed.
    ASSERT_EQ(run({"store", "set", "State:/Network/Service/AB/DNS"}, plist::toXML(PlistDict{})), 0);
    ASSERT_EQ(run({"store", "set", "State:/Network/Service/AB/IPv4"}, plist::toXML(PlistDict{{"Router", "10.0.0.1"}})), 0);
    EXPECT_EQ(watcher.line(), "State:/Network/Service/AB/IPv4");
    watcher.signal(SIGTERM);
    // Zero rather than 143 means that the watcher handled SIGTERM and ended by itself.
    EXPECT_EQ(watcher.finish(), 0);
}

} // namespace

// The saved networks and the location status as platformctl sets them and the application's
// readers see them (the networks through platformd), in this process, under the same root.
class PlatformctlWLAN : public Platformctl {
protected:
    void SetUp() override {
        Platformctl::SetUp();
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        // The library calls in the test bodies run in this process, so it needs the root as well;
        // child processes get theirs from Tool.
        platform::resetRootForTesting();
        ASSERT_EQ(run({"start", root.string()}), 0);
    }
    void TearDown() override {
        // The status is ignored so that the rest of the tear-down happens even if stop fails.
        run({"stop", root.string()});
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        Platformctl::TearDown();
    }
    // Collects the names in profile order, with nullopt for a withheld one. The interface must
    // have a configuration, as it is dereferenced unchecked.
    static std::vector<std::optional<std::string>> ssids(const platform::wlan::Interface& interface) {
        std::vector<std::optional<std::string>> out;
        for (const auto& profile : interface.configuration->networkProfiles) out.push_back(profile.ssidData);
        return out;
    }
};

TEST_F(PlatformctlWLAN, InterfacesConfigurationsAndWithheldNamesAsTheVerbsLeaveThem) {
    auto client = platform::wlan::sharedClient();
    EXPECT_FALSE(client->interfaces()) << "no file is no interface list";

    ASSERT_EQ(run({"wlan", "add", "en0", "--no-configuration"}), 0);
    ASSERT_EQ(run({"wlan", "add", "en1"}), 0);
    auto list = client->interfaces();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].configuration);
    ASSERT_TRUE((*list)[1].configuration);
    EXPECT_TRUE((*list)[1].configuration->networkProfiles.empty());

    // en1 exists already, so this adds five networks to it. With --hex the name is given as bytes:
    // ff is a single byte that is not valid UTF-8, and an empty argument is a name of length zero.
    // Removing Office leaves four.
    ASSERT_EQ(run({"wlan", "add", "en1", "Home", "Caf\xC3\xA9", "--hex", "ff", "--hex", "", "Office"}), 0);
    ASSERT_EQ(run({"wlan", "withhold", "en1", "Home"}), 0);
    ASSERT_EQ(run({"wlan", "remove", "en1", "Office"}), 0);

    // Names are withheld from a user whose location status is not authorized.
    using Names = std::vector<std::optional<std::string>>;
    EXPECT_EQ(ssids((*client->interfaces())[1]), (Names{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_EQ(run({"location", "4"}), 0);
    // Authorization reveals three names, but Home stays hidden because it was withheld
    // individually.
    EXPECT_EQ(ssids((*client->interfaces())[1]), (Names{std::nullopt, "Caf\xC3\xA9", "\xFF", ""}));

    ASSERT_EQ(run({"wlan", "remove", "en0"}), 0);
    EXPECT_EQ(client->interfaces()->size(), 1u);

    std::string err;
    EXPECT_EQ(run({"wlan", "withhold", "en1", "Nowhere"}, "", nullptr, &err), 1);
    EXPECT_EQ(run({"wlan", "add", "en2", "--no-configuration", "Home"}, "", nullptr, &err), 2);
    // A single hex digit is half a byte and is refused as a usage error.
    EXPECT_EQ(run({"wlan", "add", "en2", "--hex", "f"}, "", nullptr, &err), 2);
    EXPECT_EQ(run({"location", "5"}, "", nullptr, &err), 2);
}

TEST_F(PlatformctlWLAN, LocationDefaultUserStatusAndTheAnswerToARequest) {
    namespace location = platform::location;
    const uid_t self = ::getuid();
    EXPECT_EQ(location::read(self).status, location::notDetermined);
    ASSERT_EQ(run({"location", "2"}), 0);
    EXPECT_EQ(location::read(self).status, location::denied) << "the default applies to a user without a file";
    // Sets this user's status to 0 and keeps 4 as the answer to a later request. The user's own
    // entry wins over the default of 2 set above.
    ASSERT_EQ(run({"location", "0", "--on-request", "4", "--user", std::to_string(self)}), 0);
    EXPECT_EQ(location::read(self).status, location::notDetermined);

    // A manager reports the first known status, then the change a request brings.
    struct PlaysTheSystemServices final : location::Requester {
        void request() override { location::answerRequest(::getuid()); }
    };
    auto manager = location::makeManager(std::make_shared<PlaysTheSystemServices>());
    tarnvik::testing::CountingDelegate counted;
    manager->setDelegate(counted.delegate());
    // The count is a running total: 1 is the first report, 2 the answered request, 3 the change
    // made by platformctl below.
    auto waitFor = [&](int n) { return counted.waitFor(n); };
    EXPECT_EQ(waitFor(1), 1);
    manager->requestWhenInUseAuthorization();
    EXPECT_EQ(waitFor(2), 2);
    EXPECT_EQ(manager->authorizationStatus(), location::authorizedWhenInUse);

    // Answered once: another request changes nothing; without an answer a request stays unanswered.
    EXPECT_FALSE(location::answerRequest(self));
    ASSERT_EQ(run({"location", "0", "--user", std::to_string(self)}), 0);
    EXPECT_EQ(waitFor(3), 3);
    EXPECT_FALSE(location::answerRequest(self));
    EXPECT_EQ(manager->authorizationStatus(), location::notDetermined);

    manager->setDelegate({});
    ASSERT_EQ(run({"location", "3", "--user", std::to_string(self)}), 0);
    // A call that must not happen can't be waited for, so the test allows a fixed time in which a
    // stray one would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(counted.calls.load(), 3) << "no call after the delegate is cleared";
}
