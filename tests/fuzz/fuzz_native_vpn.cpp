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
#include <string>

using namespace tarnvik;

namespace {

template <class F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        // Refusals are expected; only crashes and sanitizer reports are findings.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    tolerate([&] {
        NativeVPNArchive archive(bytes);
        for (const PlistValue& object : archive.objects) {
            const PlistValue* identifier = object.find("Identifier");
            std::optional<std::string> service = archive.identifier(identifier);
            if (!service) continue;
            tolerate([&] {
                NativeVPNReader::read(*service, bytes, [] {
                    return PlistDict{};
                });
            });
            tolerate([&] { NativeVPNReader::nativeRules(object.find("OnDemandRules"), archive); });
        }
    });
    tolerate([&] { Inventory::decode(bytes); });
    tolerate([&] { L10n::error(HelperError(bytes)); });
    tolerate([&] { parseCIDR(bytes); });
    return 0;
}
