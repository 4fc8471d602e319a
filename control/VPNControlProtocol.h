#pragma once
// The control interface between the application and the daemon: two calls, in this order.
// The daemon exports an implementation; the application calls it through an XPC proxy. Both ends
// build their XPC interface from vpnControlInterface(), so that each call is checked against it.

#include "platform/Xpc.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class VPNControlProtocol {
public:
    virtual ~VPNControlProtocol() = default;

    // "execute:authorization:withReply:": the wire form of a ControlRequest and the 32-byte external
    // form of an authorization (or empty data). The reply is absent on success, else the failure's text.
    virtual void execute(std::vector<std::uint8_t> request, std::vector<std::uint8_t> authorization,
                         std::function<void(std::optional<std::string> error)> reply) = 0;

    // "temporaryStatusWithReply:": on success a binary property list of binding -> Boolean and no
    // text; on failure no data and the message.
    virtual void temporaryStatus(
        std::function<void(std::optional<std::vector<std::uint8_t>> data, std::optional<std::string> error)> reply) = 0;
};

namespace VPNControlSelectors {
inline constexpr const char* execute = "execute:authorization:withReply:";
inline constexpr const char* temporaryStatus = "temporaryStatusWithReply:";
} // namespace VPNControlSelectors

// The two methods with their argument and reply types (data, data -> string; none -> data, string).
platform::xpc::Interface vpnControlInterface();

} // namespace tarnvik
