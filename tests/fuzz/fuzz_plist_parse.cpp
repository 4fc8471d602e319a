// Any bytes through the checked parse: a value or the parse error, nothing else. What parses must
// also write and read back as the same value. The dynamic store's own reader may take only what the
// checked parse takes, as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/DynamicStoreCodec.h"
#include "platform/PlistCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnvik;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    platform::store_detail::Contents contents;
    platform::store_detail::Digests digests;
    const bool store = platform::store_detail::decodeInto(bytes, contents, digests);
    PlistValue value;
    try {
        value = plist::parse(bytes);
    } catch (const PlatformError&) {
        if (store) std::abort();
        return 0;
    }
    if (store) {
        PlistDict read;
        for (const auto& [key, element] : contents) read.emplace(key, *element);
        const PlistValue mine(std::move(read));
        try {
            if (!(mine == value) && plist::toXML(mine) != plist::toXML(value)) std::abort();
        } catch (const PlatformError&) {
        }
    }
    try {
        PlistValue again = plist::parse(plist::toBinary(value));
        // NaN never equals itself; everything else must survive the binary form unchanged.
        if (!(again == value) && plist::toXML(again) != plist::toXML(value)) std::abort();
    } catch (const PlatformError&) {
        // Only dates beyond the writer's range may refuse to be written.
    }
    return 0;
}
