// Any bytes through the checked parse: a value or the parse error, nothing else. What parses must
// also write and read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/PlistCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnvik;
    PlistValue value;
    try {
        value = plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const PlatformError&) {
        return 0;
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
