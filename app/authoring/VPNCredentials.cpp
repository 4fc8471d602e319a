/*
 * Reads the secrets of an installed VPN from the Keychain and works out which of them a draft
 * still lacks. References come in from JSON as base64 text, are decoded to raw bytes, and read
 * passes those bytes to the Keychain as a persistent reference.
 */
#include "app/authoring/VPNCredentials.h"

#include "app/authoring/Base64.h"
#include "app/client/L10n.h"
#include "platform/PlistInputCheck.h"

#include <openssl/crypto.h>

namespace tarnvik {

// With both flags set here, a draft holding only a password and no edits gives {true, false}. A
// field the user emptied counts as edited and is not reported.
VPNStoredCredentials VPNStoredCredentials::unavailable(const VPNCreationDraft& in, const VPNStoredCredentials& edited) const {
    return {sharedSecret && in.sharedSecret.empty() && !edited.sharedSecret,
            password && in.password.empty() && !edited.password};
}

VPNCredentialResult VPNKeychain::read(const std::optional<std::string>& reference, VPNCredentialKind kind,
                                      platform::Keychain* keychain) {
    // An unusable reference is turned down before the Keychain is asked, so it causes no prompt.
    if (!reference || reference->empty() || reference->size() > maxLength) return VPNCredentialResult::unavailable();
    try {
        auto context = std::make_shared<platform::AuthenticationContext>();
        context->localizedReason = L10n::text(kind == VPNCredentialKind::password ? "Read this VPN's password"
                                                                                  : "Read this VPN's Shared Secret");
        platform::KeychainQuery query;
        query.attributes.emplace(platform::kSecClass, platform::kSecClassGenericPassword);
        query.attributes.emplace(platform::kSecValuePersistentRef, PlistValue::data(*reference));
        query.attributes.emplace(platform::kSecReturnData, true);
        query.attributes.emplace(platform::kSecMatchLimit, platform::kSecMatchLimitOne);
        query.context = std::move(context);
        platform::KeychainResult result = (keychain ? *keychain : platform::keychain()).copyMatching(query);
        switch (result.status) {
        case platform::errSecSuccess:
            break;
        // These statuses mean that access was refused or that no prompt could be shown. Any other
        // failure, such as an item not found, is unavailable.
        case platform::errSecUserCanceled:
        case platform::errSecAuthFailed:
        case platform::errSecInteractionNotAllowed:
            return VPNCredentialResult::denied();
        default:
            return VPNCredentialResult::unavailable();
        }
        PlistData* data = result.value && result.value->isData() ? const_cast<PlistData*>(result.value->asData()) : nullptr;
        if (!data) return VPNCredentialResult::unavailable();
        // Starting from unavailable lets empty, overlong and non-UTF-8 data fall through to the
        // wipe below without a return of their own.
        VPNCredentialResult answer = VPNCredentialResult::unavailable();
        if (!data->empty() && data->size() <= maxLength) {
            const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
            if (plist::validUTF8(text)) answer = VPNCredentialResult::value(std::string(text));
        }
        // The copy handed back by the Keychain is not left in freed memory.
        OPENSSL_cleanse(data->data(), data->size());
        return answer;
    } catch (...) {
        return VPNCredentialResult::unavailable();
    }
}

void from_json(const nlohmann::json& json, VPNCredentialReferences& value) {
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) return std::nullopt;
        return Base64::decode(it->get<std::string>());
    };
    // Needed because find on a JSON value that is not an object reports no match, so a number or
    // list would otherwise decode as two absent references.
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &json);
    value = {field("sharedSecret"), field("password")};
}

void from_json(const nlohmann::json& json, VPNStoredCredentials& value) {
    value = {json.at("sharedSecret").get<bool>(), json.at("password").get<bool>()};
}

} // namespace tarnvik
