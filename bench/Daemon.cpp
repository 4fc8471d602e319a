// The daemon as a whole, on a fresh platform root: how long a connecting VPN waits for its split
// routing, how long SIGTERM takes to put everything back, and what the daemon costs while idle.
//
//   bench-Daemon [--idle-seconds N] [--rounds N]
//
// Runs as root; uses tarnix_splitd and platformctl from its own directory.

#include "platform/CodeSigning.h"
#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "routing/Preferences.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path bin;
fs::path root;

std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "9F1C2D3E-0000-4000-8000-%012X", n);
    return text;
}

int system(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

Preferences settings(int vpns) {
    Preferences p;
    for (int i = 1; i <= vpns; ++i) {
        Configuration c;
        c.serviceIdentifier = uuid(i);
        c.protectedSubnets = {{"10." + std::to_string(20 + i) + ".0.0", "255.255.0.0"}};
        c.dns = SplitDNS{{"10." + std::to_string(20 + i) + ".0.53"}, {"corp" + std::to_string(i) + ".example"}};
        p.connections.push_back(VPNSetting{c, true});
    }
    return p;
}

struct Daemon {
    pid_t pid = 0;
    fs::path config, journal;

    void install(int vpns) {
        const fs::path dir = root / "Library/Application Support/net.morvell.util.tarnvik";
        ::mkdir(dir.c_str(), 0755);
        ::mkdir((root / "var/run/net.morvell.util.tarnvik").c_str(), 0700);
        config = dir / "config.plist";
        journal = root / "var/run/net.morvell.util.tarnvik/state.plist";
        fs::copy_file(bin / "tarnix_splitd", dir / "tarnix_splitd", fs::copy_options::overwrite_existing);
        writeFile(config, plist::toBinary(settings(vpns).toPlist()), 0644);
        PlistDict control{{"clientRequirement", PlistValue(platform::requirementText(PlistData(20, 0x11)))},
                          {"userID", PlistValue(501)}};
        writeFile(dir / "control.plist", plist::toXML(control), 0644);
    }

    void start() {
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string exe = (root / "Library/Application Support/net.morvell.util.tarnvik/tarnix_splitd").string();
            ::execl(exe.c_str(), exe.c_str(), "run", "--config", config.c_str(), "--journal", journal.c_str(), nullptr);
            ::_exit(127);
        }
    }

    int stop() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

bool serving() {
    const std::string path = (root / "var/run/platform/xpc/net.morvell.util.tarnvik.splitd").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::shared_ptr<platform::DynamicStoreSession> session() {
    auto s = platform::systemDynamicStore()->open("bench", {});
    if (!s) throw std::runtime_error("no dynamic store");
    return s;
}

bool split(platform::DynamicStoreSession& s, const std::string& service) {
    auto v = s.copyValue("State:/Network/Service/" + service + "/IPv4");
    const PlistValue* primary = v ? v->find("OverridePrimary") : nullptr;
    return primary && primary->numeric() == 0.0 && v->find("AdditionalRoutes");
}

bool pristine(platform::DynamicStoreSession& s, const std::string& service) {
    auto v = s.copyValue("State:/Network/Service/" + service + "/IPv4");
    const PlistValue* primary = v ? v->find("OverridePrimary") : nullptr;
    return primary && primary->numeric() == 1.0 && !v->find("AdditionalRoutes");
}

// Polls the store every 0.2 ms until `condition` holds; the seconds it took.
template <class F>
double until(F condition, double limit = 10) {
    const auto begin = Clock::now();
    while (!condition()) {
        if (std::chrono::duration<double>(Clock::now() - begin).count() > limit) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// What platformctl vpn connect writes, done here so that the clock starts at the store write.
void connect(platform::DynamicStoreSession& s, const std::string& service, int n) {
    const std::string prefix = "State:/Network/Service/" + service;
    platform::SystemInterfaceIndex::addSimulated("utun" + std::to_string(n), 24 + static_cast<std::uint32_t>(n));
    s.setValue(prefix + "/IPv4", PlistDict{{"InterfaceName", PlistValue("utun" + std::to_string(n))},
                                           {"Addresses", PlistValue(PlistArray{PlistValue("10.8.0.5")})},
                                           {"Router", PlistValue("10.8.0.5")},
                                           {"ServerAddress", PlistValue("198.51.100.7")},
                                           {"OverridePrimary", PlistValue(1)}});
    s.setValue(prefix + "/DNS", PlistDict{{"ServerAddresses", PlistValue(PlistArray{PlistValue("10.8.0.1")})}});
    s.setValue(prefix + "/IPSec", PlistDict{{"Status", PlistValue(6)}});
}

void disconnect(const std::string& service) { system({(bin / "platformctl").string(), "vpn", "disconnect", service}); }

void report(const std::string& what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2] * 1000;
    const double worst = samples.back() * 1000;
    std::printf("%-44s median %8.1f ms   max %8.1f ms   (%zu rounds)\n", what.c_str(), median, worst, samples.size());
}

struct Usage {
    long rssKiB = 0;
    double cpuSeconds = 0;
    long switches = 0;
};

Usage usage(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
    u.cpuSeconds = (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream ts(task.path() / "status");
        while (std::getline(ts, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) u.switches += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return u;
}

} // namespace

int main(int argc, char** argv) {
    int idleSeconds = 60, rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    if (::geteuid() != 0) {
        std::cerr << "bench-Daemon must run as root\n";
        return 1;
    }
    bin = fs::canonical("/proc/self/exe").parent_path();
    char pattern[] = "/tmp/tarnvik-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    system({(bin / "platformctl").string(), "init", root.string()});
    ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
    platform::resetRootForTesting();
    auto store = session();
    const std::string vpn = uuid(1);
    for (int i = 1; i <= 4; ++i) system({(bin / "platformctl").string(), "vpn", "add", uuid(i), "VPN " + std::to_string(i)});

    Daemon daemon;
    daemon.install(4);
    std::vector<double> connectToSplit, termToRestored;
    for (int r = 0; r < rounds; ++r) {
        daemon.start();
        // Serving once its socket accepts (a stale socket of the last round refuses); the engines
        // are running from then on.
        until([&] { return serving(); });
        const auto begin = Clock::now();
        connect(*store, vpn, 4);
        if (until([&] { return split(*store, vpn); }) >= 0) {
            connectToSplit.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        }
        const auto termBegin = Clock::now();
        ::kill(daemon.pid, SIGTERM);
        int status = 0;
        ::waitpid(daemon.pid, &status, 0);
        if (pristine(*store, vpn)) termToRestored.push_back(std::chrono::duration<double>(Clock::now() - termBegin).count());
        disconnect(vpn);
    }
    report("VPN connect -> split routing in place", connectToSplit);
    report("SIGTERM -> everything restored, process gone", termToRestored);

    // Idle: four VPNs configured, one connected and split, nothing changing.
    connect(*store, vpn, 4);
    daemon.start();
    until([&] { return split(*store, vpn); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage before = usage(daemon.pid);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const Usage after = usage(daemon.pid);
    std::printf("idle %d s with 4 VPNs: resident %ld KiB, CPU %.3f s, context switches %ld\n", idleSeconds,
                after.rssKiB, after.cpuSeconds - before.cpuSeconds, after.switches - before.switches);
    daemon.stop();
    store.reset();
    fs::remove_all(root);
    return 0;
}
