/*
 * Checks how a stored VPN secret is fetched from the Keychain and how the small types around it
 * behave. A read turns a reference into a query, the in-memory keychain asks its decide callback
 * for permission, and the outcome is a value, denied or unavailable. The keychain logs its
 * queries, so the tests can also prove that an unusable reference causes none. The last test
 * covers which stored secrets are still lacking and how the flags and references decode from JSON.
 */
#include "app/authoring/VPNCredentials.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using platform::AuthorizationDecision;
using platform::KeychainItem;
using platform::MemoryKeychain;

const std::string reference = "0123456789abcdef";

// The persistent reference is stored as the bytes of ref, so an item is found only by a read that
// passes the same string.
KeychainItem item(const std::string& data, const std::string& ref = reference) {
    return KeychainItem{PlistData(ref.begin(), ref.end()), "vpn", "ada", PlistData(data.begin(), data.end())};
}

MemoryKeychain allowing(std::vector<KeychainItem> items) {
    MemoryKeychain keychain;
    keychain.items = std::move(items);
    keychain.decide = [](const platform::AuthorizationAgentRequest&) { return AuthorizationDecision::Allow; };
    return keychain;
}

TEST(VPNKeychainRead, StatusesAndValues) {
    using R = VPNCredentialResult;
    // Each setup alters a keychain that would otherwise return "secret", so the expected result
    // comes from that one change.
    struct Case {
        const char* label;
        std::function<void(MemoryKeychain&)> setup;
        R expected;
    };
    // A refused or impossible authorization gives denied; a missing or unusable item gives
    // unavailable. The size limit is inclusive: 4096 bytes pass and 4097 do not. A trailing blank
    // is kept, since trimming it would change the secret.
    const std::vector<Case> cases = {
        {"value keeps its blank", [](MemoryKeychain& k) { k.items = {item("secret ")}; }, R::value("secret ")},
        {"4096 bytes", [](MemoryKeychain& k) { k.items = {item(std::string(4096, 'x'))}; }, R::value(std::string(4096, 'x'))},
        {"cancelled (-128)",
         [](MemoryKeychain& k) { k.decide = [](const auto&) { return AuthorizationDecision::Cancel; }; }, R::denied()},
        {"denied (-25293)",
         [](MemoryKeychain& k) { k.decide = [](const auto&) { return AuthorizationDecision::Deny; }; }, R::denied()},
        {"no agent (-25308)", [](MemoryKeychain& k) { k.decide = nullptr; }, R::denied()},
        {"no item (-25300)", [](MemoryKeychain& k) { k.items = {item("x", "another reference")}; }, R::unavailable()},
        {"not data", [](MemoryKeychain& k) { k.resultOverride = PlistValue("text"); }, R::unavailable()},
        {"4097 bytes", [](MemoryKeychain& k) { k.items = {item(std::string(4097, 'x'))}; }, R::unavailable()},
        {"invalid UTF-8", [](MemoryKeychain& k) { k.items = {item("\xff\xfe")}; }, R::unavailable()},
        {"empty", [](MemoryKeychain& k) { k.items = {item("")}; }, R::unavailable()},
    };
    for (const Case& c : cases) {
        MemoryKeychain keychain = allowing({item("secret")});
        c.setup(keychain);
        EXPECT_EQ(VPNKeychain::read(reference, VPNCredentialKind::sharedSecret, &keychain), c.expected) << c.label;
    }
}

// A reference may have 1 to 4096 bytes. The longest one is used for the valid reads, so the upper
// bound is tested along with the query.
TEST(VPNKeychainRead, ReferenceBoundsAndTheExactQuery) {
    const std::string longest(4096, 'r');
    MemoryKeychain keychain = allowing({item("pw", longest)});
    std::vector<std::string> reasons;
    keychain.decide = [&](const platform::AuthorizationAgentRequest& request) {
        EXPECT_EQ(request.right, "keychain.read");
        reasons.push_back(request.prompt);
        return AuthorizationDecision::Allow;
    };
    EXPECT_EQ(VPNKeychain::read(longest, VPNCredentialKind::password, &keychain), VPNCredentialResult::value("pw"));
    ASSERT_EQ(keychain.queries.size(), 1u);
    const platform::KeychainQuery& query = keychain.queries[0];
    // Four attributes plus the authorization context make five.
    EXPECT_EQ(query.size(), 5u);
    EXPECT_EQ(query.attributes, (PlistDict{{platform::kSecClass, platform::kSecClassGenericPassword},
                                           {platform::kSecValuePersistentRef, PlistValue::data(longest)},
                                           {platform::kSecReturnData, true},
                                           {platform::kSecMatchLimit, platform::kSecMatchLimitOne}}));
    ASSERT_TRUE(query.context);
    EXPECT_EQ(query.context->localizedReason, "Read this VPN's password");

    VPNKeychain::read(longest, VPNCredentialKind::sharedSecret, &keychain);
    EXPECT_EQ(reasons, (std::vector<std::string>{"Read this VPN's password", "Read this VPN's Shared Secret"}));
    // Each read gets a context of its own, so the prompt for one secret does not carry over to the
    // other.
    EXPECT_NE(keychain.queries[0].context, keychain.queries[1].context);

    // Absent, empty and 4097 bytes long: these are turned down before the keychain is asked, so
    // the query count stays at two.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(longest + "r")})
        EXPECT_EQ(VPNKeychain::read(unusable, VPNCredentialKind::password, &keychain), VPNCredentialResult::unavailable());
    EXPECT_EQ(keychain.queries.size(), 2u);
}

TEST(VPNStoredCredentialsTest, UnavailableAndDecoding) {
    VPNCreationDraft draft;
    draft.password = "typed";
    const VPNStoredCredentials both{true, true};
    // A stored secret is unavailable unless the draft has it typed or the second argument marks
    // it. The typed password leaves {true, false}; marking the shared secret as well leaves
    // {false, false}.
    EXPECT_EQ(both.unavailable(draft, {}), (VPNStoredCredentials{true, false}));
    EXPECT_EQ(both.unavailable(draft, {true, false}), (VPNStoredCredentials{false, false}));
    EXPECT_TRUE(both.any());
    EXPECT_FALSE(VPNStoredCredentials{}.any());

    const VPNCredentialReferences none = nlohmann::json::object().get<VPNCredentialReferences>();
    EXPECT_FALSE(none.sharedSecret);
    EXPECT_FALSE(none.password);
    // References are Base64 in JSON, so "cmVm" becomes "ref". A null counts as absent, just like a
    // missing key.
    const auto some = nlohmann::json{{"sharedSecret", "cmVm"}, {"password", nullptr}}.get<VPNCredentialReferences>();
    EXPECT_EQ(some.sharedSecret, "ref");
    EXPECT_FALSE(some.password);
    // The flags are stricter than the references: leaving out password is an error.
    EXPECT_THROW((nlohmann::json{{"sharedSecret", true}}.get<VPNStoredCredentials>()), nlohmann::json::exception);
}

} // namespace
} // namespace tarnvik
