/*
 * Turns configuration profiles into editable VPN definitions and edited definitions back into
 * profiles. readProfile makes one definition for each supported Cisco IPsec payload and stores
 * with it a copy of the profile holding that payload alone. prepared generates a new profile from
 * the draft and lays it over the stored copy, so payload settings the draft does not know survive
 * an edit. Both parse through dictionary, which limits nesting and the number of values. The JSON
 * functions carry a definition with its profile bytes as base64.
 */
#include "app/authoring/VPNDefinition.h"

#include "app/authoring/AuthoringText.h"
#include "app/authoring/Base64.h"
#include "app/authoring/OnDemandRules.h"
#include "app/client/L10n.h"
#include "platform/PlistCodec.h"
#include "platform/PlistInputCheck.h"
#include "routing/DNSPolicy.h"
#include "routing/HelperError.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace tarnvik {

namespace {

constexpr const char* notProfile = "This file does not contain a configuration profile.";
constexpr const char* unsupported = "This file contains unsupported VPN settings.";

// Unlike operator[], this does not add a missing key; the result points into `dict`.
const PlistValue* member(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// A missing key and a value that is not text give false too, so a negated test also catches
// malformed entries.
bool isText(const PlistDict& dict, const std::string& key, std::string_view expected) {
    const PlistValue* value = member(dict, key);
    return value && value->asString() && *value->asString() == expected;
}

// The fallback stands in for a missing key or a value of another type. An empty text that is
// present is returned as it is.
std::string textOr(const PlistDict& dict, const std::string& key, std::string fallback = {}) {
    const PlistValue* value = member(dict, key);
    return value && value->asString() ? *value->asString() : fallback;
}

// A property-list Boolean or integer, as a Boolean.
std::optional<bool> numberValue(const PlistValue* value) {
    if (!value) return std::nullopt;
    if (const bool* b = value->asBoolean()) return *b;
    // Integers have to be accepted because prepared itself writes OnDemandEnabled as 1 or 0. Any
    // value other than 0 counts as true.
    if (const std::int64_t* i = value->asInteger()) return *i != 0;
    return std::nullopt;
}

// All or nothing: a single item that is not text gives an empty list, the same answer as for a
// missing key.
std::vector<std::string> textList(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    const PlistArray* array = value ? value->asArray() : nullptr;
    if (!array) return {};
    std::vector<std::string> out;
    for (const PlistValue& item : *array) {
        if (!item.asString()) return {};
        out.push_back(*item.asString());
    }
    return out;
}

// A list of dictionaries; nullopt when missing or of another shape.
std::optional<PlistArray> dictionaryList(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    const PlistArray* array = value ? value->asArray() : nullptr;
    if (!array) return std::nullopt;
    for (const PlistValue& item : *array)
        if (!item.isDictionary()) return std::nullopt;
    return *array;
}

const PlistDict* dictionaryAt(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    return value ? value->asDictionary() : nullptr;
}

// The separator depends on whether `out` is still empty, so empty values at the start add none:
// {"", "a"} gives "a", while {"a", "", "b"} keeps both separators.
std::string joined(const std::vector<std::string>& values, const char* separator) {
    std::string out;
    for (const std::string& value : values) out += (out.empty() ? "" : separator) + value;
    return out;
}

// Counts each value against one budget shared by the whole tree and stops at the first excess.
// Keys cost nothing: a dictionary with two strings uses 3, the root at depth 0 and the strings at
// depth 1, so a budget of 3 is just enough. The depth test comes before the descent and so limits
// the recursion as well.
bool bounded(const PlistValue& value, int depth, std::int64_t& budget) {
    --budget;
    if (depth > VPNDefinition::maxDepth || budget < 0) return false;
    if (const PlistDict* dict = value.asDictionary()) {
        for (const auto& [key, child] : *dict)
            if (!bounded(child, depth + 1, budget)) return false;
    } else if (const PlistArray* array = value.asArray()) {
        for (const PlistValue& child : *array)
            if (!bounded(child, depth + 1, budget)) return false;
    }
    return true;
}

// Cleared when it goes out of scope, for secret bytes copied out of a profile.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Accepts only IPsec with a shared secret and XAuth switched on. A missing XAuthEnabled counts as
// off.
bool isSupportedIPsec(const PlistDict& payload) {
    if (!isText(payload, "VPNType", "IPSec")) return false;
    const PlistDict* ipsec = dictionaryAt(payload, "IPSec");
    return ipsec && !ipsec->empty() && isText(*ipsec, "AuthenticationMethod", "SharedSecret") &&
           numberValue(member(*ipsec, "XAuthEnabled")).value_or(false);
}

// The IPSec keys that the draft decides. prepared takes them from the generated profile and keeps
// the original value of the others. OnDemandRules and OnDemandEnabled are not listed because they
// are merged separately.
const std::array<const char*, 10> ownedIPsecKeys = {"RemoteAddress", "AuthenticationMethod", "LocalIdentifierType",
                                                    "LocalIdentifier", "XAuthEnabled", "XAuthName", "SharedSecret",
                                                    "XAuthPassword", "XAuthPasswordEncryption", "DisconnectOnSleep"};
// The same for the DNS dictionary: other keys in it are kept from the original.
const std::array<const char*, 4> ownedDNSKeys = {"DNSProtocol", "ServerAddresses", "SupplementalMatchDomains",
                                                 "SupplementalMatchDomainsNoSearch"};

// Absence is copied too. A key the generated dictionary lacks is erased from the target, so a
// setting taken out of the draft does not come back from the original profile.
void copyOwned(PlistDict& target, const PlistDict& generated, const char* key) {
    if (const PlistValue* value = member(generated, key)) target[key] = *value;
    else target.erase(key);
}

// The parts match anywhere in the key, the names only as a whole, both without regard to letter
// case. "XAuthPasswordEncryption" is caught by "password", while "LocalIdentifierType" is kept
// because it merely begins with "localidentifier".
bool isCredentialKey(const std::string& key) {
    const std::string lower = AuthoringText::asciiLower(key);
    for (const char* part : {"password", "secret", "credential", "username"})
        if (lower.find(part) != std::string::npos) return true;
    for (const char* name : {"xauthname", "authname", "localidentifier", "payloadcertificateuuid", "identity",
                             "identitydata", "token"})
        if (lower == name) return true;
    return false;
}

// Builds a copy without credential keys at any depth, walking lists as well because dictionaries
// can sit inside them. A dropped key takes everything below it along. Only keys are judged, so the
// text "SharedSecret" as the value of AuthenticationMethod stays.
PlistValue removingCredentials(const PlistValue& value) {
    if (const PlistDict* dict = value.asDictionary()) {
        PlistDict out;
        for (const auto& [key, child] : *dict)
            if (!isCredentialKey(key)) out.emplace(key, removingCredentials(child));
        return out;
    }
    if (const PlistArray* array = value.asArray()) {
        PlistArray out;
        for (const PlistValue& child : *array) out.push_back(removingCredentials(child));
        return out;
    }
    return value;
}

} // namespace

// Parses the bytes and insists on a dictionary at the root. Exceeding a parser limit or the limits
// of bounded gives the same error text; other parser errors pass to the caller unchanged.
PlistDict VPNDefinition::dictionary(std::string_view bytes) {
    PlistValue root;
    try {
        root = plist::parse(bytes);
    } catch (const plist::PlistLimitError&) {
        throw HelperError(unsupported);
    }
    PlistDict* dict = root.asDictionary();
    if (!dict) throw HelperError(notProfile);
    std::int64_t budget = static_cast<std::int64_t>(maxValues);
    if (!bounded(root, 0, budget)) throw HelperError(unsupported);
    return std::move(*dict);
}

// Goes through the payloads in order and returns the definitions together with notices about what
// was left out. An unsupported VPN is skipped with a notice, but a supported one with malformed
// required fields ends the whole import.
std::pair<std::vector<VPNDefinition>, std::vector<std::string>>
VPNDefinition::readProfile(std::string_view bytes, const std::optional<SplitDNS>& fallbackDNS) {
    const PlistDict root = dictionary(bytes);
    // Tested before type and content, so an encrypted profile gets its own explanation instead of
    // the general text about a missing profile.
    if (member(root, "EncryptedPayloadContent"))
        throw HelperError("Certificate-encrypted mobileconfig profiles are not supported. Import a decrypted profile instead.");
    if (!isText(root, "PayloadType", "Configuration")) throw HelperError(notProfile);
    const std::optional<PlistArray> payloads = dictionaryList(root, "PayloadContent");
    // An empty list passes this test and ends in the error for a file without a supported VPN.
    if (!payloads || payloads->size() > 64) throw HelperError(notProfile);

    std::vector<VPNDefinition> definitions;
    std::vector<std::string> notices;
    const std::vector<std::string> fallbackDomains = fallbackDNS ? fallbackDNS->matchDomains : std::vector<std::string>{};
    const std::vector<std::string> fallbackServers =
        fallbackDNS ? fallbackDNS->serverAddresses : std::vector<std::string>{};
    for (const PlistValue& entry : *payloads) {
        const PlistDict& payload = *entry.asDictionary();
        // Payloads of other kinds are passed over without a notice here; the count comparison
        // after the loop reports them together.
        if (payload.empty() || !isText(payload, "PayloadType", "com.apple.vpn.managed")) continue;
        if (!isSupportedIPsec(payload)) {
            notices.push_back(L10n::format("Unsupported VPN skipped: %@", {textOr(payload, "UserDefinedName", "VPN")}));
            continue;
        }
        const PlistDict& ipsec = *dictionaryAt(payload, "IPSec");
        const PlistValue* name = member(payload, "UserDefinedName");
        const PlistValue* server = member(ipsec, "RemoteAddress");
        // Name and server have no fallback. The remaining text fields become empty when they are
        // missing.
        if (!name || !name->asString() || !server || !server->asString()) throw HelperError(unsupported);

        VPNCreationDraft draft;
        draft.name = *name->asString();
        draft.server = *server->asString();
        draft.group = textOr(ipsec, "LocalIdentifier");
        draft.username = textOr(ipsec, "XAuthName");
        // The secret may be stored as data or as text. A value of any other type leaves the
        // draft's field empty.
        if (const PlistValue* secret = member(ipsec, "SharedSecret")) {
            if (const PlistData* data = secret->asData()) {
                // The temporary copy is overwritten even when the UTF-8 test below throws, because
                // its destructor runs then too.
                WipedText text{std::string(data->begin(), data->end())};
                if (!plist::validUTF8(text.text)) throw HelperError("The shared secret is not valid UTF-8 text.");
                draft.sharedSecret = text.text;
            } else if (const std::string* value = secret->asString()) {
                draft.sharedSecret = *value;
            }
        }
        draft.password = textOr(ipsec, "XAuthPassword");
        draft.onDemand = numberValue(member(ipsec, "OnDemandEnabled")).value_or(false);
        // Kept optional, so a missing key stays distinct from an explicit false.
        draft.disconnectOnSleep = numberValue(member(ipsec, "DisconnectOnSleep"));

        const PlistDict* dnsValue = dictionaryAt(payload, "DNS");
        const PlistDict dns = dnsValue ? *dnsValue : PlistDict{};
        // A missing protocol is accepted. Any other than Cleartext is refused, and the draft has
        // no field that could hold it.
        if (member(dns, "DNSProtocol") && !isText(dns, "DNSProtocol", "Cleartext")) throw HelperError(unsupported);
        const PlistArray rules = dictionaryList(ipsec, "OnDemandRules").value_or(PlistArray{});
        std::vector<std::string> networks;
        for (const PlistValue& rule : rules)
            if (OnDemandRules::isWiFiExclusion(rule))
                for (std::string& network : textList(*rule.asDictionary(), "SSIDMatch")) networks.push_back(std::move(network));
        // Joined with line breaks because wifiExclusions splits only there; network names can
        // contain commas and blanks.
        draft.excludedSSIDs = joined(networks, "\n");

        // The payload's own values win, and the fallback applies only when they join to an empty
        // text. Going through list also splits entries that hold several values: {"a b", "c"}
        // joins to "a b, c" and comes back as three pieces.
        const auto starting = [](const std::vector<std::string>& listed, const std::vector<std::string>& fallback) {
            const std::string text = joined(listed, ", ");
            return text.empty() ? fallback : VPNCreationDraft::list(text);
        };
        const auto [sharedDomains, sharedServers] =
            OnDemandRules::sharedValues(rules, starting(textList(dns, "SupplementalMatchDomains"), fallbackDomains),
                                        starting(textList(dns, "ServerAddresses"), fallbackServers));
        draft.domains = joined(OnDemandRules::preservingMatchSyntax(sharedDomains, rules, fallbackDomains), ", ");
        draft.dnsServers = joined(sharedServers, ", ");
        draft.onDemandExclusions = OnDemandRules::exclusions(rules, sharedServers);
        draft.organization = textOr(root, "PayloadOrganization");
        draft.profileDescription = textOr(root, "PayloadDescription");

        PlistDict copy = root;
        // The copy keeps the root's other keys but only this one payload. prepared relies on that
        // and refuses a stored profile with any other number of payloads.
        copy["PayloadContent"] = PlistArray{entry};
        definitions.push_back(VPNDefinition{std::move(draft), plist::toXML(PlistValue(std::move(copy))), false});
    }
    if (definitions.empty()) throw HelperError("No supported Cisco IPsec VPN was found in this file.");
    // With three payloads and one definition, 1 differs from 3 and the general notice is added,
    // besides any notice that names a skipped VPN.
    if (definitions.size() != payloads->size())
        notices.push_back(
            L10n::text("Only selected Cisco IPsec VPN settings are imported. Other profile payloads are excluded."));
    return {std::move(definitions), std::move(notices)};
}

// Tells whether the match domains in the stored profile differ from what DNSPolicy makes of them.
// No profile, no domain list or a list with an item that is not text gives false.
bool VPNDefinition::needsDNSProfileUpdate() const {
    if (!profile) return false;
    std::vector<std::string> domains;
    // Reading and judging have separate try blocks because their failures mean opposite things: a
    // profile that cannot be read answers false, domains that the policy rejects answer true.
    try {
        const PlistDict root = dictionary(*profile);
        const std::optional<PlistArray> payloads = dictionaryList(root, "PayloadContent");
        if (!payloads || payloads->empty()) return false;
        const PlistDict* dns = dictionaryAt(*payloads->front().asDictionary(), "DNS");
        const PlistValue* listed = dns ? member(*dns, "SupplementalMatchDomains") : nullptr;
        if (!listed || !listed->asArray()) return false;
        for (const PlistValue& item : *listed->asArray()) {
            if (!item.asString()) return false;
            domains.push_back(*item.asString());
        }
    } catch (const std::exception&) {
        return false;
    }
    try {
        // The lists are compared item by item, so a different order or a dropped duplicate counts
        // as a difference too.
        return DNSPolicy::resolverDomains(domains) != domains;
    } catch (const HelperError&) {
        return true;
    }
}

// Generates a profile from a copy of the draft, merges it into the stored payload, strips
// credentials for a template and sets the identifiers last. The order matters: the merge can bring
// credentials back from the original, and it also writes the generated identifiers, which
// `identity` must then replace.
PreparedVPNProfile VPNDefinition::prepared(const std::vector<VPNRecord>& existing,
                                           const std::optional<VPNProfileIdentity>& identity, bool asTemplate) const {
    VPNCreationDraft working = draft;
    // A template is cleared before generating, and prepare is then told not to require
    // credentials, which would otherwise be missing.
    if (asTemplate) {
        working.group.clear();
        working.username.clear();
        working.clearSecrets();
    }

    // The requirement is lifted when the stored profile already has at least one on-demand rule
    // with the action Connect.
    bool requiresDomainRule = true;
    if (profile) {
        // Errors are dropped in this first look. The same profile is parsed again after
        // working.prepare, and a failure is reported there, so problems in the draft itself come
        // up first.
        try {
            const PlistDict original = dictionary(*profile);
            const std::optional<PlistArray> payloads = dictionaryList(original, "PayloadContent");
            if (payloads && !payloads->empty()) {
                const PlistDict* ipsec = dictionaryAt(*payloads->front().asDictionary(), "IPSec");
                const PlistValue* rules = ipsec ? member(*ipsec, "OnDemandRules") : nullptr;
                if (rules && rules->asArray())
                    for (const PlistValue& rule : *rules->asArray())
                        if (rule.asDictionary() && isText(*rule.asDictionary(), "Action", "Connect")) requiresDomainRule = false;
            }
        } catch (const std::exception&) {
        }
    }

    PreparedVPNProfile generated = working.prepare(existing, !asTemplate, requiresDomainRule);
    PlistDict root = dictionary(generated.data);
    // A copy of the generated payload; `root` does not see changes to it until PayloadContent is
    // set again at the end.
    PlistValue payload = root.at("PayloadContent").asArray()->front();

    if (profile) {
        const PlistDict original = dictionary(*profile);
        const std::optional<PlistArray> payloads = dictionaryList(original, "PayloadContent");
        if (!payloads || payloads->size() != 1) throw HelperError(unsupported);
        const PlistDict& originalPayload = *payloads->front().asDictionary();
        const PlistDict* originalIPsec = dictionaryAt(originalPayload, "IPSec");
        // The conditions of isSupportedIPsec are tested again because a stored profile can also
        // come from from_json, without having passed through readProfile.
        if (originalPayload.empty() || !isText(originalPayload, "PayloadType", "com.apple.vpn.managed") ||
            !isText(originalPayload, "VPNType", "IPSec") || !originalIPsec ||
            !isText(*originalIPsec, "AuthenticationMethod", "SharedSecret") ||
            !numberValue(member(*originalIPsec, "XAuthEnabled")).value_or(false))
            throw HelperError(unsupported);

        const PlistDict& generatedPayload = *payload.asDictionary();
        PlistDict merged = originalPayload;
        // Generated values win and original keys without a counterpart stay. This also replaces
        // IPSec and DNS as a whole, so both are rebuilt from the original below and put back.
        for (const auto& [key, value] : generatedPayload) merged[key] = value;

        const PlistDict& generatedIPsec = *dictionaryAt(generatedPayload, "IPSec");
        // Starts from the original dictionary, so IPSec keys outside ownedIPsecKeys keep their
        // values.
        PlistDict ipsec = *originalIPsec;
        for (const char* key : ownedIPsecKeys) copyOwned(ipsec, generatedIPsec, key);

        const PlistArray originalRules = dictionaryList(*originalIPsec, "OnDemandRules").value_or(PlistArray{});
        const PlistDict* originalDNS = dictionaryAt(originalPayload, "DNS");
        // The servers as they were before the edit, worked out from the original rules and DNS
        // list. merge receives them next to the edited draft.
        const std::vector<std::string> originalServers =
            OnDemandRules::sharedValues(originalRules, {}, originalDNS ? textList(*originalDNS, "ServerAddresses")
                                                                       : std::vector<std::string>{})
                .second;
        PlistArray rules = OnDemandRules::merge(originalRules, originalServers, working);
        // While rules remain, OnDemandEnabled is written as 1 or 0, so rules that are switched off
        // stay in the profile. Without rules the key is either 1 or absent.
        if (!rules.empty()) {
            ipsec["OnDemandRules"] = std::move(rules);
            ipsec["OnDemandEnabled"] = working.onDemand ? 1 : 0;
        } else {
            ipsec.erase("OnDemandRules");
            if (working.onDemand) ipsec["OnDemandEnabled"] = 1;
            else ipsec.erase("OnDemandEnabled");
        }
        merged["IPSec"] = std::move(ipsec);

        const PlistDict* generatedDNS = dictionaryAt(generatedPayload, "DNS");
        // The loop that filled `merged` only adds and overwrites, so an original DNS section must
        // be erased here when the edited draft no longer produces one.
        if (!generatedDNS) {
            merged.erase("DNS");
        } else {
            PlistDict dns = originalDNS ? *originalDNS : PlistDict{};
            for (const char* key : ownedDNSKeys) copyOwned(dns, *generatedDNS, key);
            merged["DNS"] = std::move(dns);
        }
        // Only a profile with a given identity takes over the original scope, with "User" when
        // none was written. Nothing else is copied from the original root.
        if (identity) {
            const PlistValue* scope = member(original, "PayloadScope");
            root["PayloadScope"] = scope ? *scope : PlistValue("User");
        }
        payload = std::move(merged);
    }

    // Has to follow the merge, because the original payload may hold credentials that clearing the
    // working draft did not reach.
    if (asTemplate) payload = removingCredentials(payload);

    VPNCreationMetadata metadata = generated.metadata;
    // macOS replaces an installed profile when PayloadIdentifier stays the same, so the given
    // identifiers are kept. profileUUID is deliberately not written: the root keeps its newly
    // generated PayloadUUID, by which matchesRevision tells the new revision from the installed
    // one.
    if (identity) {
        root["PayloadIdentifier"] = identity->profileIdentifier;
        (*payload.asDictionary())["PayloadIdentifier"] = identity->payloadIdentifier;
        (*payload.asDictionary())["PayloadUUID"] = identity->payloadUUID;
        metadata.name = AuthoringText::trimmed(working.name);
        metadata.profileIdentifier = identity->profileIdentifier;
        metadata.payloadUUID = identity->payloadUUID;
    }
    // Puts the finished payload back as the only one, replacing the generated original in `root`.
    root["PayloadContent"] = PlistArray{std::move(payload)};
    return PreparedVPNProfile{std::move(metadata), plist::toXML(PlistValue(std::move(root)))};
}

void to_json(nlohmann::json& json, const VPNProfileIdentity& value) {
    json = nlohmann::json{{"profileIdentifier", value.profileIdentifier},
                          {"profileUUID", value.profileUUID},
                          {"payloadIdentifier", value.payloadIdentifier},
                          {"payloadUUID", value.payloadUUID}};
}

// `at` throws for a missing key, so an identity is decoded with all four values or not at all.
void from_json(const nlohmann::json& json, VPNProfileIdentity& value) {
    value = {json.at("profileIdentifier").get<std::string>(), json.at("profileUUID").get<std::string>(),
             json.at("payloadIdentifier").get<std::string>(), json.at("payloadUUID").get<std::string>()};
}

void to_json(nlohmann::json& json, const VPNDefinition& value) {
    json = nlohmann::json{{"draft", value.draft}, {"includesRouting", value.includesRouting}};
    // Encoded because nlohmann expects strings to be UTF-8, which profile bytes need not be. The
    // key is left out when there is no profile.
    if (value.profile) json["profile"] = Base64::encode(*value.profile);
}

void from_json(const nlohmann::json& json, VPNDefinition& value) {
    // Decoded into a local first, so a missing or wrongly typed key throws before `value` has been
    // changed.
    VPNDefinition decoded;
    decoded.draft = json.at("draft").get<VPNCreationDraft>();
    // An absent key and null both mean that there is no stored profile.
    if (auto it = json.find("profile"); it != json.end() && !it->is_null())
        decoded.profile = Base64::decode(it->get<std::string>());
    decoded.includesRouting = json.at("includesRouting").get<bool>();
    value = std::move(decoded);
}

} // namespace tarnvik
