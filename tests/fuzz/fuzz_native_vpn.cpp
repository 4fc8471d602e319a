// What the application reads from other programs and from the system's files: the VPN
// configuration file (every service it holds, then its on-demand rules), the inventory document,
// error sentences to translate and typed subnets.

#include "app/client/Inventory.h"
#include "app/client/L10n.h"
#include "app/client/NativeVPNReader.h"
#include "app/client/SubnetCIDR.h"
#include "control/NativeVPNArchive.h"
#include "routing/HelperError.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

using namespace tarnvik;

namespace {

// Refusals are expected; only crashes and sanitizer reports are findings.
void run(const std::vector<std::function<void()>>& steps) {
    for (const auto& step : steps) {
        try {
            step();
        } catch (const std::exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    run({
        [&] {
            NativeVPNArchive archive(bytes);
            for (const PlistValue& object : archive.objects) {
                std::optional<std::string> service = archive.identifier(object.find("Identifier"));
                if (!service) continue;
                run({[&] { NativeVPNReader::read(*service, bytes, [] { return PlistDict{}; }); },
                     [&] { NativeVPNReader::nativeRules(object.find("OnDemandRules"), archive); }});
            }
        },
        [&] { Inventory::decode(bytes); },
        [&] { L10n::error(HelperError(bytes)); },
        [&] { parseCIDR(bytes); },
    });
    return 0;
}
