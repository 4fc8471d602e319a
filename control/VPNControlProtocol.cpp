/*
 * Builds the XPC interface table, which pairs each selector with its argument types and then its
 * reply types.
 */
#include "control/VPNControlProtocol.h"

namespace tarnvik {

platform::xpc::Interface vpnControlInterface() {
    using Type = PlistValue::Type;
    return platform::xpc::Interface{{
        {VPNControlSelectors::execute, {Type::Data, Type::Data}, {Type::String}},
        {VPNControlSelectors::temporaryStatus, {}, {Type::Data, Type::String}},
    }};
}

} // namespace tarnvik
