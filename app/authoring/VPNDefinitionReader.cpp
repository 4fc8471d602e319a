/*
 * Turns the JSON description of an installed VPN into a VPNDefinitionSource whose secrets are
 * reduced to yes/no credential flags. The draft is cleared first, then the profile is rewritten
 * without its secret entries. Values from the routing setting go over the draft next, and a last
 * pass rebuilds the draft from the rewritten profile. Each step reads what the one before left
 * behind, so their order matters.
 */
#include "app/authoring/VPNDefinitionReader.h"

#include "app/client/NativeVPNReader.h"
#include "app/client/SubnetCIDR.h"
#include "platform/PlistCodec.h"

namespace tarnvik {

namespace {

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : values) out += (out.empty() ? "" : ", ") + value;
    return out;
}

// A missing "definition", "canUpdate", "credentials" or "credentialReferences" throws from at();
// "identity" and "note" may be absent or null and then stay empty.
VPNDefinitionSource decodeSource(std::string_view text) {
    const nlohmann::json json = nlohmann::json::parse(text);
    VPNDefinitionSource source;
    source.definition = json.at("definition").get<VPNDefinition>();
    if (auto it = json.find("identity"); it != json.end() && !it->is_null()) source.identity = it->get<VPNProfileIdentity>();
    source.canUpdate = json.at("canUpdate").get<bool>();
    if (auto it = json.find("note"); it != json.end() && !it->is_null()) source.note = it->get<std::string>();
    source.credentials = json.at("credentials").get<VPNStoredCredentials>();
    source.credentialReferences = json.at("credentialReferences").get<VPNCredentialReferences>();
    return source;
}

} // namespace

VPNDefinitionSource VPNDefinitionReader::read(const VPNRecord& record, const std::optional<VPNSetting>& setting) {
    return decodeInstalled(NativeVPNReader::read(record.serviceID), setting);
}

VPNDefinitionSource VPNDefinitionReader::decodeInstalled(std::string_view json, const std::optional<VPNSetting>& setting) {
    VPNDefinitionSource source = decodeSource(json);
    VPNCreationDraft& draft = source.definition.draft;
    // Both flags have to be taken before clearSecrets(), which leaves nothing to detect. A flag
    // already true in the JSON stays true.
    source.credentials.sharedSecret = source.credentials.sharedSecret || !draft.sharedSecret.empty();
    source.credentials.password = source.credentials.password || !draft.password.empty();
    draft.clearSecrets();

    if (source.definition.profile) {
        PlistDict root = VPNDefinition::dictionary(*source.definition.profile);
        PlistDict* ipsec = nullptr;
        auto content = root.find("PayloadContent");
        PlistArray* payloads = content == root.end() ? nullptr : content->second.asArray();
        // The pointers lead into root, so erasing through ipsec edits the very tree that is
        // serialised again below.
        PlistDict* payload = payloads && payloads->size() == 1 ? payloads->front().asDictionary() : nullptr;
        if (payload && !payload->empty()) {
            auto entry = payload->find("IPSec");
            if (entry != payload->end()) ipsec = entry->second.asDictionary();
        }
        if (ipsec) {
            if (!source.credentials.sharedSecret) source.credentials.sharedSecret = ipsec->count("SharedSecret") > 0;
            const auto encryption = ipsec->find("XAuthPasswordEncryption");
            const bool prompt = encryption != ipsec->end() && encryption->second.asString() &&
                                *encryption->second.asString() == "Prompt";
            // With "Prompt", an XAuthPassword entry does not count as a stored password, and the
            // encryption entry is kept so that the rewritten profile still carries that choice.
            if (!prompt && !source.credentials.password) source.credentials.password = ipsec->count("XAuthPassword") > 0;
            for (const char* key : {"SharedSecret", "SharedSecretEncryption", "XAuthPassword"}) ipsec->erase(key);
            if (!prompt) ipsec->erase("XAuthPasswordEncryption");
            source.definition.profile = plist::toXML(PlistValue(std::move(root)));
        }
    }

    if (setting) {
        source.definition.includesRouting = true;
        const Configuration& configuration = setting->configuration;
        // The draft takes only the first protected subnet; an empty list clears the field.
        draft.subnet = configuration.protectedSubnets.empty() ? std::string() : cidr(configuration.protectedSubnets.front());
        draft.splitEnabled = setting->enabled;
        if (configuration.dns) {
            draft.dnsServers = joined(configuration.dns->serverAddresses);
            draft.domains = joined(configuration.dns->matchDomains);
        }
    }

    if (source.definition.profile) {
        const std::optional<SplitDNS> fallback = setting ? setting->configuration.dns : std::nullopt;
        // readProfile yields a whole new draft, so the subnet and the split switch are carried
        // across by hand. The setting's DNS reaches it only as the fallback argument.
        VPNCreationDraft refilled = VPNDefinition::readProfile(*source.definition.profile, fallback).first.front().draft;
        refilled.subnet = draft.subnet;
        refilled.splitEnabled = draft.splitEnabled;
        draft = std::move(refilled);
    }
    return source;
}

} // namespace tarnvik
