// Cost of one correction of a connected VPN with 32 protected subnets and split DNS, on the
// in-memory store with the journal on the local file system: when everything is already in place
// (the common case after a notification) and when the routing must be written again.
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "routing/SplitEngine.h"

#include "LargestVPN.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdlib.h>
#include <string>

using namespace tarnvik;

namespace {

const std::string kService = "9D1B3C2A-6F7E-4A5B-8C9D-0E1F2A3B4C5D";

Configuration largest() { return bench::largestVPN(kService); }

PlistDict tunnel() {
    return {{"InterfaceName", "utun4"},
            {"Addresses", PlistArray{"10.0.7.9"}},
            {"Router", "10.0.7.9"},
            {"ServerAddress", "203.0.113.7"}};
}

struct Setup {
    std::filesystem::path directory;
    std::shared_ptr<platform::DynamicStore> store = platform::makeMemoryDynamicStore();
    std::shared_ptr<platform::DynamicStoreSession> writer = store->open("bench");
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::create("routing");
    std::shared_ptr<SplitEngine> engine;

    Setup() {
        char pattern[] = "/tmp/tarnvik-bench-XXXXXX";
        directory = ::mkdtemp(pattern);
        const std::string prefix = "State:/Network/Service/" + kService;
        writer->setValue("Setup:/Network/Service/" + kService + "/Interface", PlistDict{{"Type", "IPSec"}});
        writer->setValue(prefix + "/IPSec", PlistDict{{"Status", 6}});
        writer->setValue(prefix + "/IPv4", tunnel());
        writer->setValue(prefix + "/DNS", PlistDict{{"ServerAddresses", PlistArray{"192.168.1.1"}}});
        writer->setValue("State:/Network/Service/0A0B0C0D-1111-4222-8333-444455556666/IPv4",
                         PlistDict{{"InterfaceName", "en0"},
                                   {"Addresses", PlistArray{"192.168.1.10"}},
                                   {"SubnetMasks", PlistArray{"255.255.255.0"}}});
        engine = SplitEngine::create(largest(), (directory / ("service-" + kService + ".plist")).string(), queue,
                                     [](const std::string&) {}, {store, nullptr});
        engine->start();
        queue->advance(1);
    }
    ~Setup() {
        if (engine->isStarted()) engine->stop();
        std::filesystem::remove_all(directory);
    }
};

void ReconcileInPlace(benchmark::State& state) {
    Setup s;
    for (auto _ : state) s.engine->reconcile();
}
BENCHMARK(ReconcileInPlace)->Unit(benchmark::kMicrosecond);

// A fresh engine each time, so that the rate limit of repeated corrections never applies.
void ReconcileCorrection(benchmark::State& state) {
    Setup s;
    s.engine->stop();
    const std::string prefix = "State:/Network/Service/" + kService;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = SplitEngine::create(s.engine->config(), s.engine->journalPath(), s.queue,
                                          [](const std::string&) {}, {s.store, nullptr});
        engine->start();
        state.ResumeTiming();
        engine->reconcile();
        state.PauseTiming();
        engine->stop();
        engine.reset();
        s.queue->runPending();
        state.ResumeTiming();
    }
}
BENCHMARK(ReconcileCorrection)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
