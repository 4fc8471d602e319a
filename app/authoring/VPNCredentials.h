#pragma once
// Which secrets an installed VPN keeps, their Keychain references, and the one Keychain read.

#include "app/authoring/VPNCreationDraft.h"
#include "platform/Keychain.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace tarnvik {

enum class VPNCredentialKind { sharedSecret, password };

inline constexpr std::array<VPNCredentialKind, 2> allVPNCredentialKinds = {VPNCredentialKind::sharedSecret,
                                                                           VPNCredentialKind::password};

struct VPNCredentialReferences {
    std::optional<std::string> sharedSecret; // opaque persistent-reference bytes
    std::optional<std::string> password;
};

struct VPNStoredCredentials {
    bool sharedSecret = false;
    bool password = false;

    bool any() const { return sharedSecret || password; }
    // Per secret: marked here, empty in the draft, and not edited.
    VPNStoredCredentials unavailable(const VPNCreationDraft& in, const VPNStoredCredentials& edited) const;

    bool operator==(const VPNStoredCredentials&) const = default;
};

struct VPNCredentialResult {
    enum class Kind { value, denied, unavailable };
    Kind kind = Kind::unavailable;
    std::string text; // the secret for `value`

    static VPNCredentialResult value(std::string secret) { return {Kind::value, std::move(secret)}; }
    static VPNCredentialResult denied() { return {Kind::denied, {}}; }
    static VPNCredentialResult unavailable() { return {Kind::unavailable, {}}; }

    bool operator==(const VPNCredentialResult&) const = default;
};

enum class VPNCredentialState { idle, loading, available, denied, unavailable };

namespace VPNKeychain {
inline constexpr std::size_t maxLength = 4096;
// Never throws; blocks while the user is asked. Without a keychain, the calling user's.
VPNCredentialResult read(const std::optional<std::string>& reference, VPNCredentialKind kind,
                         platform::Keychain* keychain = nullptr);
} // namespace VPNKeychain

// References: each key optional (null is absent), base64 text. Stored credentials: both required.
void from_json(const nlohmann::json& json, VPNCredentialReferences& value);
void from_json(const nlohmann::json& json, VPNStoredCredentials& value);

} // namespace tarnvik
