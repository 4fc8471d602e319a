// The password-protected exchange file: one export and one import of a typical definition, beside
// OpenSSL's own PBKDF2 at the same iteration count (the key derivation is nearly all of the cost).

#include "app/authoring/VPNExchange.h"
#include "app/fixtures/OfficeDraft.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

namespace {

using namespace tarnvik;

// The office VPN with longer credentials, two DNS servers and on demand, as a typical file holds it.
VPNDefinition typical() {
    VPNCreationDraft draft = fixtures::splitOfficeDraft();
    draft.sharedSecret = "group secret";
    draft.password = "user password";
    draft.dnsServers = "10.20.0.53, 10.20.0.54";
    draft.domains = "corp.example, lab.corp.example";
    draft.onDemand = true;
    draft.excludedSSIDs = "Home\nOffice Guest";
    return VPNDefinition{draft, std::nullopt, true};
}

const std::string password = "correct horse battery staple";

void EncryptedExport(benchmark::State& state) {
    const VPNDefinition definition = typical();
    for (auto _ : state) benchmark::DoNotOptimize(VPNExchange::encode(definition, false, password));
}
BENCHMARK(EncryptedExport)->Unit(benchmark::kMillisecond);

void EncryptedImport(benchmark::State& state) {
    const std::string file = VPNExchange::encode(typical(), false, password);
    for (auto _ : state) benchmark::DoNotOptimize(VPNExchange::decode(file, password));
}
BENCHMARK(EncryptedImport)->Unit(benchmark::kMillisecond);

void OpenSSLPBKDF2(benchmark::State& state) {
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char key[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, VPNExchange::iterations,
                          EVP_sha256(), sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(OpenSSLPBKDF2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
