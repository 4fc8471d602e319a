// The application's start-up and idle cost on a fresh platform root with 4 simulated VPNs (one
// connected): (1) in this process, from creating the application delegate to the first paint of
// the main window (offscreen, median of 5); (2) the real Tarnvik, offscreen, idle for 60 s after it
// settled: CPU time used and resident memory at the end.
#include "app/settings/SettingsWindowLink.h"
#include "app/shell/ApplicationDelegate.h"
#include "platform/AppBundle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tarnvik;

namespace {

// Needs the QApplication to exist, so main calls it only after creating one.
fs::path bin() { return fs::path(QCoreApplication::applicationDirPath().toStdString()); }

int run(const std::string& command) { return std::system(command.c_str()); }

class FirstPaint final : public QObject {
public:
    bool painted = false;
    // Returning false lets the event go on to the widget; the filter only watches.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// utime + stime in seconds, and VmRSS in KiB.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // split starts after the last one. Skipping ") " makes the first field read number 3, which is
    // why the count below starts there.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // The kernel counts in clock ticks: 150 + 50 ticks at 100 per second give 2.0 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // stol skips the padding and stops at the unit, so "VmRSS:   51200 kB" gives 51200. Without
    // such a line the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/tarnvik-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const fs::path root = fs::path(dir) / "root", runtime = fs::path(dir) / "run";
    fs::create_directories(runtime);
    // Qt expects the runtime directory to be accessible to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fs::path(dir) / "config").c_str(), 1);

    // Created after the environment is set, since Qt picks its platform plugin here. The commands
    // and the forked application below inherit the same settings.
    QApplication app(argc, argv);
    const std::string platformctl = (bin() / "platformctl").string();
    if (run(platformctl + " init " + root.string() + " >/dev/null") != 0) return 1;
    for (int i = 0; i < 4; ++i) {
        char service[37];
        std::snprintf(service, sizeof service, "%08X-0000-4000-8000-%012X", 0x1A000000 + i, i);
        run(platformctl + " vpn add " + service + " 'VPN " + std::to_string(i + 1) + "' --server vpn" +
            std::to_string(i) + ".example >/dev/null");
        // Only the first VPN is connected; the other three stay configured.
        if (i == 0) run(platformctl + " vpn connect " + service + " >/dev/null");
    }
    platform::AppBundle::setMainForTesting(bin() / "Tarnvik.app");

    std::vector<double> startups;
    for (int round = 0; round < 5; ++round) {
        // Declared before the delegate, so it is destroyed after it.
        FirstPaint paint;
        QElapsedTimer timer;
        timer.start();
        auto delegate = std::make_unique<ApplicationDelegate>(ApplicationDelegate::Environment::standard(SettingsWindowLink::factory()));
        delegate->applicationDidFinishLaunching(LaunchEvent{});
        delegate->window()->installEventFilter(&paint);
        // Paint events go to each widget separately, so the central widget is watched as well as
        // the window; whichever paints first ends the wait.
        if (delegate->window()->centralWidget()) delegate->window()->centralWidget()->installEventFilter(&paint);
        while (!paint.painted && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Read before the settling time below, which therefore stays out of the figure. A round
        // without a paint ends after about 10 s and enters as that time.
        startups.push_back(double(timer.nsecsElapsed()) / 1e6);
        // Let the start-up task and the first refresh end before the next round.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Sorting puts the median of the five rounds at index 2 and the extremes at the ends.
    std::sort(startups.begin(), startups.end());
    std::printf("start-up to the first painted main window: %.1f ms (median of 5; min %.1f, max %.1f)\n",
                startups[2], startups.front(), startups.back());

    // The first argument replaces the idle time in seconds.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string program = (bin() / "Tarnvik.app/Contents/MacOS/Tarnvik").string();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Taken after the 5 s of settling and subtracted below, so the CPU time spent starting up is
    // not counted as idle cost.
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = cpuSeconds(pid) - before;
    // Read while the process still runs; once it has exited, its status no longer gives a resident
    // size.
    const long rss = rssKiB(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The percentage is of one core: 0.30 s of CPU over 60 s is 0.50 %. An exit status of -1 means
    // the process did not exit normally, for example because a signal ended it.
    std::printf("idle Tarnvik over %.0f s with 4 VPNs: %.2f s CPU (%.2f %%), %.1f MiB resident; exit status %d\n",
                seconds, used, 100 * used / seconds, double(rss) / 1024, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // Comes after waitpid, so the application is no longer using the directory when it is removed.
    fs::remove_all(dir);
    return 0;
}
