// Cost of the policies on every store notification: the largest valid configuration (32 subnets,
// 8 DNS servers, 32 domains) against live dictionaries that already carry many foreign entries
// (up to 500 foreign routes, 64 foreign match domains).
#include "routing/DNSPolicy.h"
#include "routing/RoutingPolicy.h"

#include "LargestVPN.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tarnvik;

namespace {

Configuration largest() { return bench::largestVPN("5C2B9C6E-4B51-4E0F-9E0B-2E9A1F6C1D11"); }

PlistDict liveIPv4(int foreignRoutes) {
    PlistArray routes;
    for (int i = 0; i < foreignRoutes; ++i) {
        PlistDict route;
        route["DestinationAddress"] = "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0";
        route["SubnetMask"] = "255.255.255.0";
        routes.emplace_back(std::move(route));
    }
    return {{"InterfaceName", "utun4"},
            {"Addresses", PlistArray{"10.0.7.9"}},
            {"Router", "10.0.7.9"},
            {"ServerAddress", "203.0.113.7"},
            {"AdditionalRoutes", routes}};
}

// The 64 domains end in partner.example while the configuration's end in corp.example, so no entry
// is common to both lists.
PlistDict liveDNS() {
    PlistArray domains;
    for (int i = 0; i < 64; ++i) domains.push_back("site" + std::to_string(i) + ".partner.example");
    return {{"ServerAddresses", PlistArray{"192.168.1.1"}},
            {"SupplementalMatchDomains", domains},
            {"SearchDomains", PlistArray{"home.example"}}};
}

// The inputs are built once outside the loop, so only desired() is timed.
void RoutingDesired(benchmark::State& state) {
    const Configuration config = largest();
    const PlistDict live = liveIPv4(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(RoutingPolicy::desired(live, config));
}
// Argument: the number of foreign routes already in the live dictionary.
BENCHMARK(RoutingDesired)->Arg(0)->Arg(100)->Arg(500);

// Here applied is both the first and the third argument, so the two are equal. A dictionary that
// something else altered after desired() is not measured.
void RoutingRestored(benchmark::State& state) {
    const Configuration config = largest();
    const PlistDict original = liveIPv4(static_cast<int>(state.range(0)));
    const PlistDict applied = RoutingPolicy::desired(original, config);
    for (auto _ : state) benchmark::DoNotOptimize(RoutingPolicy::restored(applied, original, applied));
}
BENCHMARK(RoutingRestored)->Arg(0)->Arg(100)->Arg(500);

// largestVPN always sets dns, so the optional can be dereferenced without a check.
void DNSDesired(benchmark::State& state) {
    const Configuration config = largest();
    const PlistDict live = liveDNS();
    for (auto _ : state) benchmark::DoNotOptimize(DNSPolicy::desired(live, *config.dns));
}
BENCHMARK(DNSDesired);

// As in RoutingRestored, the first and third arguments are one dictionary, computed before the
// timed loop starts.
void DNSRestored(benchmark::State& state) {
    const Configuration config = largest();
    const PlistDict original = liveDNS();
    const PlistDict applied = DNSPolicy::desired(original, *config.dns);
    for (auto _ : state) benchmark::DoNotOptimize(DNSPolicy::restored(applied, original, applied));
}
BENCHMARK(DNSRestored);

} // namespace

BENCHMARK_MAIN();
