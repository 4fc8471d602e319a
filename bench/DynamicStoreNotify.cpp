// Time from a write to the cross-process dynamic store in one process to the notification of a
// watching session in another, for stores of a few and of many keys (every write replaces the file).
#include "platform/DynamicStore.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

// CLOCK_MONOTONIC counts from one origin for the whole system, so a stamp taken in the child can
// be subtracted from one taken in the parent. The result is in seconds, the unit SetIterationTime
// takes.
double monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The generation makes each write of the writer differ from the one before, so no iteration stores
// an equal value again.
PlistDict ipv4(std::int64_t generation) {
    return {{"InterfaceName", "utun4"}, {"Addresses", PlistArray{"10.0.7.9"}}, {"Generation", generation}};
}

// The writer: on every byte from `commands` it stamps the time, writes one key and sends the stamp.
[[noreturn]] void writer(const std::filesystem::path& dir, int commands, int stamps) {
    auto session = makeFileDynamicStore(dir)->open("bench writer");
    char c;
    // The loop ends when read returns 0, after the parent has closed its end of the pipe. The
    // process then leaves through _exit, because a forked child must not run the parent's exit
    // handlers or flush its copied buffers.
    for (std::int64_t i = 1; ::read(commands, &c, 1) == 1; ++i) {
        // Stamped before setValue, so the measured time includes the whole write of the store.
        double t0 = monotonicNow();
        if (!session->setValue("State:/Network/Service/BENCH/IPv4", ipv4(i))) ::_exit(1);
        if (::write(stamps, &t0, sizeof t0) != sizeof t0) ::_exit(1);
    }
    ::_exit(0);
}

void BM_WriteToNotificationAcrossProcesses(benchmark::State& state) {
    char tmpl[] = "/tmp/tarnvik-bench-XXXXXX";
    std::filesystem::path dir = std::filesystem::path(::mkdtemp(tmpl)) / "var/run/platform";
    {
        auto seed = makeFileDynamicStore(dir)->open("bench seed");
        // These keys match the watcher's pattern too. With an argument of 10 they are S0 to S9,
        // and the writer's first write adds BENCH as the eleventh.
        for (int i = 0; i < state.range(0); ++i)
            seed->setValue("State:/Network/Service/S" + std::to_string(i) + "/IPv4", ipv4(i));
    }
    int commands[2], stamps[2];
    if (::pipe(commands) != 0 || ::pipe(stamps) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    // The fork comes before the queue and the watcher exist: a child inherits only the calling
    // thread, and a lock held by another thread would stay locked in it.
    pid_t child = ::fork();
    // The child has to drop its copy of commands[1]. While that copy is open, its own read never
    // reaches end of file, and waitpid at the end would wait forever.
    if (child == 0) {
        ::close(commands[1]);
        ::close(stamps[0]);
        writer(dir, commands[0], stamps[1]);
    }
    ::close(commands[0]);
    ::close(stamps[1]);

    std::mutex m;
    std::condition_variable cv;
    int notified = 0;
    double notifiedAt = 0;
    auto queue = SerialQueue::create("bench.notify");
    auto watcher = makeFileDynamicStore(dir)->open("bench watcher", [&](const std::vector<std::string>&) {
        // Taken before the lock, so waiting for the mutex is not counted.
        double t = monotonicNow();
        { std::lock_guard l(m); ++notified; notifiedAt = t; }
        cv.notify_all();
    });
    watcher->setNotificationKeys({}, {"^State:/Network/Service/[^/]+/IPv4$"});
    watcher->setDispatchQueue(queue);

    for (auto _ : state) {
        // Read before the command goes out, because the notification can arrive before the stamp
        // does. The wait then finds the count already raised and returns at once.
        int before;
        { std::lock_guard l(m); before = notified; }
        char go = 1;
        double t0 = 0;
        if (::write(commands[1], &go, 1) != 1 || ::read(stamps[0], &t0, sizeof t0) != sizeof t0) {
            state.SkipWithError("writer failed");
            break;
        }
        std::unique_lock l(m);
        if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return notified > before; })) {
            state.SkipWithError("no notification");
            break;
        }
        state.SetIterationTime(notifiedAt - t0);
    }
    watcher->setDispatchQueue(nullptr);
    ::close(commands[1]);
    ::waitpid(child, nullptr, 0);
    ::close(stamps[0]);
    // Three steps up from var/run/platform lead to the directory mkdtemp created.
    std::filesystem::remove_all(dir.parent_path().parent_path().parent_path());
}
// The argument is the number of seeded keys. With manual time only the span from stamp to callback
// is reported, not the trips through the pipes.
BENCHMARK(BM_WriteToNotificationAcrossProcesses)->Arg(10)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
