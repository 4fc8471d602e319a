/*
 * Gives each test a temporary platform root in which the real daemon can be installed, run and
 * observed. SetUp creates the root and points the process at it through an environment variable; a
 * test then calls install(), connectVpn() and startDaemon() in the order it needs. Requests go
 * through the test client with control(), while results are read from the dynamic store through
 * the fixture's own session, from files and from the daemon's exit status. TearDown stops the
 * platform, kills daemons not yet reaped and deletes the root. Creating the root needs root
 * rights; without them the test is skipped.
 */
#pragma once
// A fresh platform root with the real programs: platformctl, tarnix_splitd and the test client.

#include "platform/CodeSigning.h"
#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "routing/Preferences.h"
#include "support/Processes.h"
#include "support/UserCopies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnvik::testing {

namespace fs = std::filesystem;

inline const std::string kBin = TARNVIK_BIN_DIR;
inline const std::string kVpn = "9F1C2D3E-0000-4000-8000-00000000A001";
inline const std::string kOtherVpn = "9F1C2D3E-0000-4000-8000-00000000B002";
// Followed by a service identifier and "/IPv4" or "/DNS", this gives the key of a VPN's state.
inline const std::string kStatePrefix = "State:/Network/Service/";

// A derived SetUp has to call this one first and return if IsSkipped() is true. The root is
// selected through process-wide state, so two of these fixtures cannot be live at once in one
// process.
class DaemonRoot : public ::testing::Test {
protected:
    fs::path root;
    fs::path installDir, runtimeDir, config, journal, daemon, client;
    // The first is the user whose ID install() admits to the control service, the second an
    // ordinary user it must refuse.
    Account admin, plain;
    // The build tree's programs the users run.
    UserCopies copies;
    // Daemons that TearDown still has to kill; reap() takes out those that have ended.
    std::vector<pid_t> started;
    std::shared_ptr<platform::DynamicStoreSession> store;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        admin = account("tv-splitd-admin", 1711, true);
        plain = account("tv-splitd-user", 1712, false);
        // A writable array, because mkdtemp() replaces the X characters in place.
        char pattern[] = "/tmp/tvsd-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        // Set only once the directory exists; TearDown takes an empty root to mean that there is
        // nothing to stop or delete.
        root = pattern;
        ASSERT_EQ(run({kBin + "/platformctl", "init", root.string()}).status, 0);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        // Has to follow the change of the environment variable, so that the platform code in this
        // process turns to the new root.
        platform::resetRootForTesting();
        // The system lookup keeps the path of the root it was made for.
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        installDir = root / "Library/Application Support/net.morvell.util.tarnvik";
        runtimeDir = root / "var/run/net.morvell.util.tarnvik";
        config = installDir / "config.plist";
        journal = runtimeDir / "state.plist";
        daemon = installDir / "tarnix_splitd";
        client = root / "Applications/Tarnvik.app/Contents/MacOS/Tarnvik";
        // Opened only after the reset above, so that the session belongs to this test's root.
        auto systemStore = platform::systemDynamicStore();
        store = systemStore->open("tests", {});
        ASSERT_TRUE(store);
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, hence the check for an empty root.
        if (!root.empty()) run({kBin + "/platformctl", "stop", root.string()});
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // The session is dropped before the directory it works on is deleted.
        store.reset();
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        if (!root.empty()) fs::remove_all(root);
    }

    // Runs a program to its end, as another user if one is given. In that case a program from the
    // build tree is replaced by a copy; others, such as the client inside the root, run from where
    // they are, so their path stays as installed.
    Ran run(std::vector<std::string> argv, std::optional<Account> as = std::nullopt) {
        if (as && argv[0].starts_with(kBin + "/")) argv[0] = copies.copy(argv[0]);
        // The qualifier picks the free function; a plain run() would find this member. The process
        // ID in the prefix keeps the output of parallel test processes apart.
        return testing::run(argv, "/tmp/tvsd-" + std::to_string(::getpid()), as);
    }

    // The split-routing settings: one VPN, two protected subnets, one internal domain.
    static Preferences settings(bool enabled = true, const std::string& service = kVpn) {
        Configuration c;
        c.serviceIdentifier = service;
        // split() expects exactly two extra routes, so the number of subnets here and the number
        // there must change together.
        c.protectedSubnets = {{"10.20.0.0", "255.255.0.0"}, {"172.16.0.0", "255.240.0.0"}};
        c.dns = SplitDNS{{"10.20.0.53"}, {"corp.example"}};
        return Preferences{{VPNSetting{c, enabled}}};
    }

    static void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before owner and mode are set. The explicit mode makes the result independent of the
        // umask.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ::chown(path.c_str(), 0, 0);
        ::chmod(path.c_str(), mode);
    }

    // The files the installer leaves: program, settings, the admitted client; runtime directory.
    void install(const Preferences& preferences = settings()) {
        ::mkdir(installDir.c_str(), 0755);
        ::mkdir(runtimeDir.c_str(), 0700);
        // Overwriting lets a test call install() again with other settings.
        fs::copy_file(kBin + "/tarnix_splitd", daemon, fs::copy_options::overwrite_existing);
        ::chmod(daemon.c_str(), 0755);
        writeFile(config, plist::toBinary(preferences.toPlist()), 0644);
        fs::create_directories(client.parent_path());
        fs::copy_file(kBin + "/splitd-test-client", client, fs::copy_options::overwrite_existing);
        ::chmod(client.c_str(), 0755);
        // The hash is taken from the copy just installed, so this has to follow the copying. It
        // ties admission to this exact program and to the admin user's ID.
        PlistDict control{{"clientRequirement", PlistValue(platform::requirementText(*platform::codeDirectoryHash(client)))},
                          {"userID", PlistValue(static_cast<std::int64_t>(admin.uid))}};
        writeFile(installDir / "control.plist", plist::toXML(control), 0644);
        // The job launchd knows the service by; an ordinary user's client checks its program.
        const std::string mac = "/Library/Application Support/net.morvell.util.tarnvik/";
        // The job names the program by its path on a real system, without the temporary root in
        // front.
        PlistDict job{{"Label", PlistValue("net.morvell.util.tarnvik.splitd")},
                      {"ProgramArguments", PlistValue(PlistArray{PlistValue(mac + "tarnix_splitd"), PlistValue("run")})},
                      {"MachServices", PlistValue(PlistDict{{"net.morvell.util.tarnvik.splitd", PlistValue(true)}})}};
        writeFile(root / "Library/LaunchDaemons/net.morvell.util.tarnvik.splitd.plist", plist::toXML(job), 0644);
    }

    // The control service answers the installed client.
    bool serving() { return control({"status"}).status == 0; }

    void connectVpn(const std::string& service = kVpn) {
        ASSERT_EQ(run({kBin + "/platformctl", "vpn", "add", service, "Office"}).status, 0);
        reconnectVpn(service);
    }

    // Connects a VPN that was already added, each time with the same address, server and DNS.
    void reconnectVpn(const std::string& service = kVpn) {
        ASSERT_EQ(run({kBin + "/platformctl", "vpn", "connect", service, "--address", "10.8.0.5", "--server",
                       "198.51.100.7", "--dns", "10.8.0.1", "--domain", "corp.example"})
                      .status,
                  0);
    }

    // Returns at once, without waiting for the daemon to be ready; tests poll for that. Extra
    // arguments follow the fixed ones. With a log path of its own, the output is not in the file
    // that daemonLog() reads.
    pid_t startDaemon(std::vector<std::string> extra = {}, const std::string& log = "") {
        std::vector<std::string> argv{daemon.string(), "run", "--config", config.string(), "--journal", journal.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string out = log.empty() ? (root / "daemon.log").string() : log;
        pid_t pid = start(argv, out, out + ".err");
        started.push_back(pid);
        return pid;
    }

    // The daemon's exit status; a daemon that does not end within a minute fails the test instead of
    // hanging it.
    int reap(pid_t pid) {
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG the result is 0 while the daemon runs. Its process ID ends the loop, and so
        // does an error, which leaves the status at -1.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the daemon did not end\n" << daemonLog();
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                // Reported as -1, so that the kill just sent is not taken for the daemon's own
                // end.
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A normal exit gives its code and a signal gives 128 plus its number, as in a shell:
        // SIGKILL becomes 137.
        if (status != -1) status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        // A reaped process ID may be reused by the system, so TearDown must not signal it.
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return status;
    }

    std::string daemonLog() {
        std::ifstream in(root / "daemon.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::optional<PlistValue> value(const std::string& key) { return store->copyValue(key); }
    std::optional<PlistValue> ipv4(const std::string& service = kVpn) { return value(kStatePrefix + service + "/IPv4"); }
    std::optional<PlistValue> dns(const std::string& service = kVpn) { return value(kStatePrefix + service + "/DNS"); }

    // Everything the store holds.
    std::map<std::string, PlistValue> snapshot() {
        std::map<std::string, PlistValue> all;
        for (const auto& key : store->copyKeyList(".*").value_or(std::vector<std::string>{})) {
            // A key that vanishes between the listing and this read is left out.
            if (auto v = store->copyValue(key)) all.emplace(key, *v);
        }
        return all;
    }

    // True when the VPN is not primary and has two extra routes, one for each subnet of
    // settings(). It does not look at DNS, and a missing state counts as not split.
    bool split(const std::string& service = kVpn) {
        auto v = ipv4(service);
        if (!v) return false;
        const auto* primary = v->find("OverridePrimary");
        const auto* routes = v->find("AdditionalRoutes");
        return primary && primary->numeric() == 0.0 && routes && routes->asArray() && routes->asArray()->size() == 2;
    }

    // As the VPN itself set it up: primary, all DNS through the tunnel.
    bool pristine(const std::string& service = kVpn) {
        // Checks both halves of the state: a restored IPv4 part with match domains still in the
        // DNS part is not pristine.
        auto v = ipv4(service);
        auto d = dns(service);
        return v && v->find("OverridePrimary") && v->find("OverridePrimary")->numeric() == 1.0 &&
               !v->find("AdditionalRoutes") && d && !d->find("SupplementalMatchDomains");
    }

    // The journal of one VPN is a file named after its service, for example
    // "service-9F1C2D3E-0000-4000-8000-00000000A001.plist".
    bool journalled(const std::string& service = kVpn) { return fs::exists(runtimeDir / ("service-" + service + ".plist")); }

    // Runs the client with the daemon's path as its first argument and the command after it. The
    // defaults are the pair the service admits; tests of refusals pass another user or program.
    Ran control(const std::vector<std::string>& args, std::optional<Account> as = std::nullopt,
                std::optional<fs::path> clientProgram = std::nullopt) {
        std::vector<std::string> argv{clientProgram.value_or(client).string(), daemon.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, as.value_or(admin));
    }

    // A request file the test client sends.
    fs::path request(const PlistValue& value, const std::string& name = "request.plist") {
        // The default name is the same for each call, so a new request overwrites the last one.
        fs::path p = root / "private/tmp" / name;
        // Owned by root but readable by all, since the client runs as an ordinary user.
        writeFile(p, plist::toBinary(value), 0644);
        return p;
    }
};

} // namespace tarnvik::testing
