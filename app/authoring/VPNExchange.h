#pragma once
// The exchange file: one VPN definition as JSON, optionally sealed with a password, and the import of
// exchange files and configuration profiles (plain or signed) through one path.

#include "app/authoring/VPNDefinition.h"

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvik {

struct VPNPortableDocument {
    std::string format = "Tarnvik";
    std::int64_t version = 1;
    bool isTemplate = false;
    VPNDefinition definition;
};

// Keys are written sorted; "template" is the JSON key of isTemplate.
void to_json(nlohmann::json& json, const VPNPortableDocument& value);
void from_json(const nlohmann::json& json, VPNPortableDocument& value);

namespace VPNExchange {

inline constexpr const char* fileExtension = "tarnix";
inline constexpr std::size_t maxSize = 4194304;
inline constexpr int iterations = 600000;
inline constexpr std::size_t saltLength = 16;
inline constexpr std::size_t nonceLength = 12;
inline constexpr std::size_t tagLength = 16;
inline constexpr std::size_t maxPasswordLength = 4096;

// "TARNVIK-ENC-1\n"
const std::string& magic();

// A 256-bit key, overwritten when released.
class SymmetricKey {
public:
    SymmetricKey() = default;
    SymmetricKey(const SymmetricKey& other) = default;
    SymmetricKey& operator=(const SymmetricKey& other) = default;
    ~SymmetricKey();
    std::array<unsigned char, 32> bytes{};
};

// The CA certificates that signed profiles are verified against.
using TrustStore = std::shared_ptr<X509_STORE>;
// The system's CA store (OpenSSL's default locations).
TrustStore systemTrustStore();

bool isEncrypted(std::string_view bytes);
// The file's content, encrypted when a password is given. Throws HelperError.
std::string encode(const VPNDefinition& definition, bool asTemplate, const std::optional<std::string>& password);
SymmetricKey derive(std::string_view password, std::string_view salt);
// Exchange files (plain or sealed) and configuration profiles (plain or signed).
std::pair<std::vector<VPNDefinition>, std::vector<std::string>>
decode(std::string_view data, const std::optional<std::string>& password, const TrustStore& trust = nullptr);
// The content of a verified CMS-signed profile.
std::string signedProfile(std::string_view bytes, const TrustStore& trust = nullptr);
// At most maxSize bytes; never waits on a FIFO or device.
std::string read(const std::filesystem::path& file);
// Through an exclusive temporary file beside the destination and a rename; mode 0600.
void write(std::string_view bytes, const std::filesystem::path& destination);

} // namespace VPNExchange

} // namespace tarnvik
