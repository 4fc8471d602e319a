#pragma once
// Keychain stand-in: generic-password items of one user, found by their persistent reference.
//
// Each user's items live in <root>/var/db/platform/keychain/<user>.plist (the directory root-owned,
// the file 0600 and owned by the user). A read with an authentication context asks the
// authorization agent for the user's consent (right "keychain.read", the context's reason as the
// prompt); any user may consent to reading their own items.

#include "platform/Authorization.h"
#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::platform {

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// Query keys and values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "generic-password";
inline constexpr const char* kSecValuePersistentRef = "persistent-reference";
inline constexpr const char* kSecReturnData = "return-data";
inline constexpr const char* kSecMatchLimit = "match-limit";
inline constexpr const char* kSecMatchLimitOne = "one";
inline constexpr const char* kSecUseAuthenticationContext = "authentication-context";

inline constexpr const char* keychainReadRight = "keychain.read";
inline constexpr std::size_t keychainFileLimit = 1024 * 1024;
inline constexpr std::size_t persistentReferenceLength = 16;

// The context that carries the prompt's reason. Used for one read only.
struct AuthenticationContext {
    std::string localizedReason;
    bool interactionNotAllowed = false;
};

struct KeychainQuery {
    PlistDict attributes;                           // every entry but the context
    std::shared_ptr<AuthenticationContext> context; // kSecUseAuthenticationContext, when given

    std::size_t size() const { return attributes.size() + (context ? 1 : 0); }
};

struct KeychainResult {
    OSStatus status = errSecItemNotFound;
    std::optional<PlistValue> value; // data for a generic password
};

struct KeychainItem {
    PlistData reference;
    std::string service;
    std::string account;
    PlistData data;

    bool operator==(const KeychainItem&) const = default;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // Blocks while the agent is asked.
    virtual KeychainResult copyMatching(const KeychainQuery& query) = 0;
};

// The calling user's file under the platform root; the agent of the process (none: -25308).
Keychain& keychain();

// The file keychain of one user, with the agent source given (returning nullptr: no agent).
std::shared_ptr<Keychain> makeFileKeychain(std::filesystem::path file, std::uint32_t user,
                                           std::function<std::shared_ptr<AuthorizationAgent>()> agent);

// Items held in memory, consent decided by `decide` (nullptr: no agent). Records every query.
class MemoryKeychain : public Keychain {
public:
    std::vector<KeychainItem> items;
    std::function<std::optional<AuthorizationDecision>(const AuthorizationAgentRequest&)> decide;
    std::vector<KeychainQuery> queries;
    // Replaces the stored data value by this one (for results of another type).
    std::optional<PlistValue> resultOverride;

    KeychainResult copyMatching(const KeychainQuery& query) override;
};

namespace KeychainFile {
// <root>/var/db/platform/keychain/<user name>.plist
std::filesystem::path path(const std::filesystem::path& root, const std::string& user);
// Opened without following links; a regular file owned by `owner` of at most 1 MiB, checked parse.
// A missing file has no items. Throws PlatformError for anything else.
std::vector<KeychainItem> read(const std::filesystem::path& file, std::uint32_t owner);
// Root only: a temporary file in the directory, fchown to the owner, 0600, rename.
void write(const std::filesystem::path& file, std::uint32_t owner, std::uint32_t group,
           const std::vector<KeychainItem>& items);
} // namespace KeychainFile

} // namespace tarnvik::platform
