#pragma once
// The fingerprint of one live VPN connection, and the request to switch split routing for it.

#include "platform/PropertyList.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

struct ConnectionSession {
    std::string service;
    std::string interface;
    std::uint32_t interfaceIndex = 0;
    std::vector<std::string> addresses;
    std::string router;
    std::string server;
    std::optional<double> connectTime;
    std::string boot;

    // The live session of the VPN an engine is configured for; nullopt when it is not connected
    // or matches several services. Uses only the engine's read operations matchingServices() and
    // dictionary(key), so a read-only engine suffices. Throws "Invalid VPN session" when the
    // connected service does not describe a valid tunnel.
    template <class Engine>
    static std::optional<ConnectionSession> capture(Engine& engine) {
        return capture(engine.matchingServices(), [&engine](const std::string& key) -> std::optional<PlistDict> {
            auto value = engine.dictionary(key);
            if (!value) return std::nullopt;
            return std::optional<PlistDict>(std::move(*value));
        });
    }
    static std::optional<ConnectionSession> capture(
        const std::vector<std::string>& matchingServices,
        const std::function<std::optional<PlistDict>(const std::string& key)>& dictionary);

    // The current boot session identifier; throws "Cannot identify the current boot session".
    static std::string bootIdentifier();

    void validate() const;

    PlistValue toPlist() const;
    static ConnectionSession fromPlist(const PlistValue& value);

    bool operator==(const ConnectionSession&) const = default;
};

struct TemporaryRequest {
    std::string binding;
    ConnectionSession session;
    bool enabled = false;

    void validate() const;

    PlistValue toPlist() const;
    static TemporaryRequest fromPlist(const PlistValue& value);
};

// The check of a binding key in a temporary request or stored override:
// non-empty, at most 2048 UTF-8 bytes, no control or format character.
bool validTemporaryBinding(const std::string& binding);

} // namespace tarnvik
