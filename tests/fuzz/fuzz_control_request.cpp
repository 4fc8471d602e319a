// Any bytes through the daemon's request decoder: a request or one of its errors, nothing else.
// A request that decodes must encode again and decode to the same wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/ControlRequest.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnvik;
    std::optional<ControlRequest> request;
    try {
        request = ControlRequest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const HelperError&) {
        return 0;
    } catch (const PlatformError&) {
        return 0;
    }
    const PlistValue wire = request->toPlist();
    const ControlRequest again = ControlRequest::decode(plist::toBinary(wire));
    if (!(again.toPlist() == wire)) std::abort();
    return 0;
}
