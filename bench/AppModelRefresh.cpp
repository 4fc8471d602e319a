// Cost of one refresh of the application model on the main thread: the inventory and the
// temporary status (from a backend that answers at once, so what is measured is the model's own
// work), the evaluation of every listed VPN against the dynamic store and the connection states:
// 16 configured VPNs, 4 of them connected and split, with split DNS. Argument 0: the in-memory
// store; 1: the file store that the application's processes share.
#include "app/model/AppModel.h"

#include "app/model/ModelDoubles.h"
#include "platform/DynamicStore.h"
#include "routing/DNSPolicy.h"
#include "routing/RoutingPolicy.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tarnvik;

namespace {

constexpr int kVPNs = 16;
constexpr int kConnected = 4;

std::string service(int i) {
    // 36 characters and the terminator. For i = 3 the result is
    // 1A000003-0000-4000-8000-000000000003.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", 0x1A000000 + i, i);
    return text;
}

void BM_Refresh(benchmark::State& state) {
    // The process id keeps simultaneous runs apart. Only the file store creates this directory.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("tarnvik-bench-model-" + std::to_string(::getpid()));
    std::shared_ptr<platform::DynamicStore> store;
    if (state.range(0) == 0) {
        store = platform::makeMemoryDynamicStore();
    } else {
        std::filesystem::create_directories(directory);
        store = platform::makeFileDynamicStore(directory);
    }
    auto writer = store->open("bench");

    auto backend = std::make_shared<FixedInventoryBackend>();
    // A reference, so everything filled in below lands in the backend's own object.
    Inventory& inventory = backend->answer;
    inventory.installed = inventory.enabled = inventory.running = true;
    inventory.configuration = Preferences{};
    for (int i = 0; i < kVPNs; ++i) {
        VPNRecord vpn;
        vpn.serviceID = service(i);
        vpn.id = "service:" + vpn.serviceID;
        vpn.name = "VPN " + std::to_string(i);
        vpn.supported = true;
        vpn.binding.serviceIdentifier = vpn.serviceID;
        inventory.vpns.push_back(vpn);

        Configuration c;
        c.serviceIdentifier = vpn.serviceID;
        c.protectedSubnets = {{"10." + std::to_string(20 + i) + ".0.0", "255.255.0.0"}};
        c.dns = SplitDNS{{"10." + std::to_string(20 + i) + ".0.1"}, {"vpn" + std::to_string(i) + ".example"}};
        inventory.configuration->connections.push_back({c, true});
        // VPNs 4 to 15 stop here: configured and listed, but without any state in the store.
        if (i >= kConnected) continue;

        const std::string prefix = "State:/Network/Service/" + vpn.serviceID;
        const std::string address = "10.8." + std::to_string(i) + ".2";
        // The connection as it would look before splitting, used only as input to the policy. VPN
        // 3 is on utun7 with address 10.8.3.2.
        const PlistDict live{{"InterfaceName", "utun" + std::to_string(4 + i)},
                             {"Addresses", PlistArray{address}},
                             {"Router", address},
                             {"ServerAddress", "203.0.113.7"}};
        writer->setValue(prefix + "/IPSec", PlistDict{{"Status", 6}});
        // The policies compute the stored values from the same configuration as the inventory
        // holds, so the two agree and the loop can expect these VPNs to count as applied.
        writer->setValue(prefix + "/IPv4", RoutingPolicy::desired(live, c));
        writer->setValue(prefix + "/DNS", DNSPolicy::desired(PlistDict{{"ServerAddresses", PlistArray{"10.8.0.1"}}}, *c.dns));
    }
    // An ordinary network service beside the VPNs; its identifier is not in the inventory.
    writer->setValue("State:/Network/Service/0E000000-0000-4000-8000-00000000000E/IPv4",
                     PlistDict{{"InterfaceName", "en0"},
                               {"Addresses", PlistArray{"192.168.1.20"}},
                               {"SubnetMasks", PlistArray{"255.255.255.0"}}});

    // Shared by the controller and the model, so the one runAll() in the loop serves both.
    auto executor = std::make_shared<ManualExecutor>();
    AppModel::Environment environment;
    environment.backend = backend;
    environment.executor = executor;
    environment.store = store;
    environment.mainQueue = platform::ManualQueue::create("main");
    AppModel model(std::make_unique<VPNConnectionController>(std::make_shared<DisconnectedConnections>(),
                                                             VPNConnectionController::defaultTimeout, executor),
                   environment);

    // Only the loop is timed; building the inventory, store and model above is not.
    for (auto _ : state) {
        model.refresh();
        executor->runAll();
        // Guards the figure: a refresh that failed to recognise the four connected VPNs would do
        // different work, so its time is reported as an error instead.
        if (model.appliedSplitVPNs().size() != static_cast<std::size_t>(kConnected)) state.SkipWithError("not every connected VPN applied");
    }
    // Does nothing for the in-memory store, where the directory was never made.
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_Refresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Lives for the whole of main, so Qt code reached from the benchmarks finds an application
    // instance.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
