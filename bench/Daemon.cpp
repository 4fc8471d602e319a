// The daemon as a whole, on a fresh platform root, for several numbers of configured VPNs: how long
// a connecting VPN waits for its split routing, whether the daemon keeps up with a burst of changes
// of other services and gives its memory back afterwards, how long SIGTERM takes to put everything
// back (also in the middle of a burst), and what the daemon costs while idle.
//
//   bench-Daemon [--vpns 8,16,32,64] [--runs N] [--events N] [--burst-seconds S] [--after-seconds S]
//                [--idle-seconds S] [--only-first]
//
// Each run starts the real tarnix_splitd with all VPNs configured and none connected:
//   first       the first VPN connects: from its connection in the store to its split routing and DNS;
// then again with all but the first connected and split:
//   connect     the first VPN connects: from its connection in the store to its split routing and DNS;
//   idle        resident memory, CPU time and context switches over --idle-seconds;
//   burst       --events connects and disconnects of other services, evenly over --burst-seconds
//               (what macOS writes for each: IPSec, IPv4 and DNS state, the tunnel interface), then
//               the first VPN reconnects with a new address: from that last event to every VPN split;
//   after       resident memory --after-seconds later;
//   SIGTERM     a new daemon, every VPN split, half-way through another burst: from SIGTERM to the
//               process gone, every VPN as the system had written it.
// Runs as root; uses tarnix_splitd and platformctl from its own directory.

#include "platform/CodeSigning.h"
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "routing/Preferences.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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
constexpr int kOthers = 10;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "9F1C2D3E-0000-4000-8000-%012X", n);
    return text;
}
std::string vpn(int i) { return uuid(i); }
std::string other(int j) { return uuid(0x1000 + j); }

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
        c.serviceIdentifier = vpn(i);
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

    void stop() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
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

// A watching session, so that polling reads come from its cache instead of the file.
struct Store {
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::create("bench.store");
    std::shared_ptr<platform::DynamicStoreSession> session;

    Store() {
        session = platform::systemDynamicStore()->open("bench", [](const std::vector<std::string>&) {});
        if (!session || !session->setNotificationKeys({}, {"^State:/Network/Service/"}) ||
            !session->setDispatchQueue(queue))
            throw std::runtime_error("no dynamic store");
    }
    ~Store() { session.reset(); }

    std::optional<PlistValue> get(const std::string& service, const char* entity) {
        return session->copyValue("State:/Network/Service/" + service + "/" + entity);
    }

    bool split(const std::string& service) {
        auto v = get(service, "IPv4");
        auto d = get(service, "DNS");
        const PlistValue* primary = v ? v->find("OverridePrimary") : nullptr;
        return primary && primary->numeric() == 0.0 && v->find("AdditionalRoutes") && d &&
               d->find("SupplementalMatchDomains");
    }

    bool pristine(const std::string& service) {
        auto v = get(service, "IPv4");
        auto d = get(service, "DNS");
        const PlistValue* primary = v ? v->find("OverridePrimary") : nullptr;
        return primary && primary->numeric() == 1.0 && !v->find("AdditionalRoutes") && d &&
               !d->find("SupplementalMatchDomains");
    }

    bool all(int vpns, bool (Store::*test)(const std::string&), int from = 1) {
        for (int i = from; i <= vpns; ++i)
            if (!(this->*test)(vpn(i))) return false;
        return true;
    }

    // What platformctl vpn connect writes, done here so that the clock starts at the store write.
    void connect(const std::string& service, int tunnel, const std::string& address) {
        const std::string prefix = "State:/Network/Service/" + service;
        const std::string interface = "utun" + std::to_string(tunnel);
        platform::SystemInterfaceIndex::addSimulated(interface, 24 + static_cast<std::uint32_t>(tunnel));
        session->setValue(prefix + "/IPv4", PlistDict{{"InterfaceName", PlistValue(interface)},
                                                      {"Addresses", PlistValue(PlistArray{PlistValue(address)})},
                                                      {"Router", PlistValue(address)},
                                                      {"ServerAddress", PlistValue("198.51.100.7")},
                                                      {"OverridePrimary", PlistValue(1)}});
        session->setValue(prefix + "/DNS", PlistDict{{"ServerAddresses", PlistValue(PlistArray{PlistValue("10.8.0.1")})}});
        session->setValue(prefix + "/IPSec", PlistDict{{"Status", PlistValue(6)}});
    }

    void disconnect(const std::string& service, int tunnel) {
        const std::string prefix = "State:/Network/Service/" + service;
        for (const char* entity : {"/IPSec", "/IPv4", "/DNS"}) session->removeValue(prefix + entity);
        platform::SystemInterfaceIndex::removeSimulated("utun" + std::to_string(tunnel));
    }
};

// Tunnels: VPN i on utun<i>, other service j on utun<100 + j>.
void connectVPN(Store& store, int i, int generation = 0) {
    store.connect(vpn(i), i, "10.8." + std::to_string(generation) + "." + std::to_string(i));
}

// Polls (0.2 ms apart) until `condition` holds; the seconds it took, or -1 after `limit`.
template <class F>
double until(F condition, double limit = 30) {
    const auto begin = Clock::now();
    while (!condition()) {
        if (seconds(begin) > limit) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seconds(begin);
}

// Connects and disconnects the other services in turn, `events` of them evenly over `duration`,
// until done or `stop` is set; returns the seconds it took.
double burst(Store& store, int events, double duration, const std::atomic<bool>& stop) {
    std::vector<bool> connected(kOthers, false);
    const auto begin = Clock::now();
    for (int e = 0; e < events && !stop; ++e) {
        std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(duration * e / events)));
        const int j = e % kOthers;
        if (connected[j]) store.disconnect(other(j), 100 + j);
        else store.connect(other(j), 100 + j, "100.64." + std::to_string(j) + ".2");
        connected[j] = !connected[j];
    }
    const double took = seconds(begin);
    for (int j = 0; j < kOthers; ++j)
        if (connected[j]) store.disconnect(other(j), 100 + j);
    return took;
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

// Samples of one figure; a failed measurement counts as missing.
struct Figure {
    std::vector<double> samples;
    int missing = 0;
    void add(double v) {
        if (v < 0) ++missing;
        else samples.push_back(v);
    }
    std::string text(double scale, const char* unit, int precision = 1) const {
        if (samples.empty()) return "no sample";
        auto sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        char out[96];
        std::snprintf(out, sizeof out, "%.*f / %.*f %s", precision, median * scale, precision, sorted.back() * scale, unit);
        std::string s = out;
        if (missing) s += " (" + std::to_string(missing) + " failed)";
        return s;
    }
};

struct Results {
    Figure first, connect, caughtUp, burstTook, idleRss, afterRss, rssGrowth, idleCpu, idleSwitches, term, termIdle;
};

// The first VPN connects while no other is connected.
void runFirst(int vpns, Results& r) {
    Store store;
    Daemon daemon;
    daemon.install(vpns);
    daemon.start();
    until([&] { return serving(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connectVPN(store, 1);
    const auto begin = Clock::now();
    r.first.add(until([&] { return store.split(vpn(1)); }) >= 0 ? seconds(begin) : -1);
    daemon.stop();
    store.disconnect(vpn(1), 1);
}

void runOnce(int vpns, int events, double burstSeconds, double afterSeconds, double idleSeconds, Results& r) {
    runFirst(vpns, r);
    Store store;
    Daemon daemon;
    daemon.install(vpns);
    for (int i = 2; i <= vpns; ++i) connectVPN(store, i);

    // One connect with every VPN configured.
    daemon.start();
    until([&] { return serving(); });
    until([&] { return store.all(vpns, &Store::split, 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connectVPN(store, 1);
    const auto begin = Clock::now(); // its connection is in the store
    r.connect.add(until([&] { return store.split(vpn(1)); }) >= 0 ? seconds(begin) : -1);

    // Idle, every VPN split.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage idleBegin = usage(daemon.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const Usage idle = usage(daemon.pid);
    r.idleRss.add(static_cast<double>(idle.rssKiB));
    r.idleCpu.add(idle.cpuSeconds - idleBegin.cpuSeconds);
    r.idleSwitches.add(static_cast<double>(idle.switches - idleBegin.switches));

    // The burst, then one correction needed; the correct state must follow within a second.
    std::atomic<bool> never{false};
    r.burstTook.add(burst(store, events, burstSeconds, never));
    connectVPN(store, 1, 1);
    const auto last = Clock::now();
    const bool caught = until([&] { return store.all(vpns, &Store::split); }) >= 0;
    r.caughtUp.add(caught ? seconds(last) : -1);

    std::this_thread::sleep_for(std::chrono::duration<double>(afterSeconds));
    const Usage after = usage(daemon.pid);
    r.afterRss.add(static_cast<double>(after.rssKiB));
    r.rssGrowth.samples.push_back(static_cast<double>(after.rssKiB - idle.rssKiB)); // may be negative

    // SIGTERM when idle.
    auto termBegin = Clock::now();
    daemon.stop();
    r.termIdle.add(store.all(vpns, &Store::pristine) ? seconds(termBegin) : -1);

    // SIGTERM half-way through a burst.
    daemon.start();
    until([&] { return serving(); });
    until([&] { return store.all(vpns, &Store::split); });
    std::atomic<bool> stop{false};
    Store writer; // a session of its own, as another process would have
    std::thread load([&] { burst(writer, events, burstSeconds, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(burstSeconds / 2));
    termBegin = Clock::now();
    daemon.stop();
    const double took = seconds(termBegin);
    stop = true;
    load.join();
    r.term.add(store.all(vpns, &Store::pristine) ? took : -1);

    for (int i = 1; i <= vpns; ++i) store.disconnect(vpn(i), i);
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{8, 16, 32, 64};
    int runs = 10, events = 1000;
    double burstSeconds = 12, afterSeconds = 30, idleSeconds = 5;
    bool onlyFirst = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--only-first") {
            onlyFirst = true;
            --i;
            continue;
        }
        if (i + 1 == argc) {
            std::cerr << "option " << option << " needs a value\n";
            return 2;
        }
        const std::string value = argv[i + 1];
        if (option == "--vpns") sizes = parseList(value);
        else if (option == "--runs") runs = std::stoi(value);
        else if (option == "--events") events = std::stoi(value);
        else if (option == "--burst-seconds") burstSeconds = std::stod(value);
        else if (option == "--after-seconds") afterSeconds = std::stod(value);
        else if (option == "--idle-seconds") idleSeconds = std::stod(value);
        else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::cerr << "bench-Daemon must run as root\n";
        return 1;
    }
    bin = fs::canonical("/proc/self/exe").parent_path();

    std::map<int, Results> results;
    for (int vpns : sizes) {
        char pattern[] = "/tmp/tarnvik-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        system({(bin / "platformctl").string(), "init", root.string()});
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        platform::resetRootForTesting();
        platform::InterfaceIndex::setCurrentForTesting(nullptr);
        for (int i = 1; i <= vpns; ++i)
            system({(bin / "platformctl").string(), "vpn", "add", vpn(i), "VPN " + std::to_string(i)});
        for (int run = 0; run < runs; ++run) {
            if (onlyFirst) runFirst(vpns, results[vpns]);
            else runOnce(vpns, events, burstSeconds, afterSeconds, idleSeconds, results[vpns]);
            std::fprintf(stderr, "%d VPNs: run %d of %d done\n", vpns, run + 1, runs);
        }
        fs::remove_all(root);
    }

    std::printf("median / max of %d runs; burst: %d connects and disconnects of other services over %.0f s\n", runs,
                events, burstSeconds);
    auto row = [&](const char* what, auto figure) {
        std::printf("%-46s", what);
        for (int vpns : sizes) std::printf(" | %-24s", figure(results[vpns]).c_str());
        std::printf("\n");
    };
    std::printf("%-46s", "VPNs configured");
    for (int vpns : sizes) std::printf(" | %-24d", vpns);
    std::printf("\n");
    row("first connect -> split routing and DNS", [](const Results& r) { return r.first.text(1000, "ms"); });
    if (onlyFirst) return 0;
    row("one connect, others split -> split and DNS", [](const Results& r) { return r.connect.text(1000, "ms"); });
    row("burst took", [](const Results& r) { return r.burstTook.text(1, "s", 2); });
    row("last event of the burst -> correct state", [](const Results& r) { return r.caughtUp.text(1000, "ms"); });
    row("resident when idle", [](const Results& r) { return r.idleRss.text(1.0 / 1024, "MB"); });
    const std::string afterRow = "resident " + std::to_string(static_cast<int>(afterSeconds)) + " s after the burst";
    row(afterRow.c_str(), [](const Results& r) { return r.afterRss.text(1.0 / 1024, "MB"); });
    row("growth over idle", [](const Results& r) { return r.rssGrowth.text(1.0 / 1024, "MB", 2); });
    row("CPU while idle", [&](const Results& r) { return r.idleCpu.text(1000, "ms"); });
    row("context switches while idle", [&](const Results& r) { return r.idleSwitches.text(1, "", 0); });
    row("SIGTERM -> restored and gone (idle)", [](const Results& r) { return r.termIdle.text(1000, "ms"); });
    row("SIGTERM -> restored and gone (mid-burst)", [](const Results& r) { return r.term.text(1000, "ms"); });
    return 0;
}
