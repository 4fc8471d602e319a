/*
 * Turns one VPN service, picked by its UUID from the network extension archive, into a JSON
 * document holding a draft of its settings, flags and references for its credentials, and often a
 * base64 property-list profile. The service must be a Cisco IPsec one with a shared secret, or
 * reading stops with an error. If the archive ties the service to an installed profile, that
 * profile is looked up and rebuilt without its secrets. Otherwise, or when the lookup finds no
 * match, a fresh profile is put together from the native settings, provided there are on-demand
 * rules to carry. Both paths end in the same closing step, which joins the parts gathered so far
 * and serializes them.
 */
#include "app/client/NativeVPNReader.h"

#include "app/client/ArchivedNumber.h"
#include "app/client/RandomUUID.h"
#include "control/NativePropertyList.h"
#include "control/RuntimeProcess.h"
#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "routing/Configuration.h"
#include "routing/HelperError.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarnvik::NativeVPNReader {
namespace {

constexpr const char* unavailable = "The selected VPN is no longer available.";
constexpr const char* notSupported = "Only Cisco IPsec VPNs with shared-secret authentication are supported.";
constexpr const char* profileUnreadable = "The installed VPN profile could not be read.";
constexpr const char* copyNote = "This VPN will be copied into a new profile. The original VPN remains unchanged.";
constexpr const char* missingProfileNote =
    "The original profile is unavailable. Review the native basic settings before creating a new VPN copy.";
constexpr const char* importOnlyNote = "This signed or multi-payload profile can only be imported as a new VPN copy.";
// Bounds the recursion through archive references. An object whose NS.data leads back to itself
// would otherwise recurse without end; here depths 0 to 15 are examined and depth 16 counts as
// nothing found.
constexpr int maxDepth = 15;
// Counted in raw bytes before encoding. A 4096-byte reference still passes and becomes 5464 base64
// characters; a longer one is dropped, not cut short.
constexpr std::size_t maxReference = 4096;

// The result points into the dictionary, so it is good only while that dictionary lives and the
// entry is not erased. A missing key gives null.
const PlistValue* member(const PlistDict& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
    // NUL, hence the extra byte. Four input bytes need 4 * 2 + 1 = 9; the call returns 8, and the
    // resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

using platform::readFile;

// Credential tests: they look at what is stored and never hand out a credential's value.
struct Credentials {
    // Held by reference, so a Credentials object must not outlive the archive it was made from.
    const NativeVPNArchive& archive;

    // Follows references until it reaches data or text and reports whether that is non-empty.
    // Numbers, booleans and empty values count as absent.
    bool present(const PlistValue* value, int depth) const {
        if (depth > maxDepth) return false;
        const PlistValue* resolved = archive.ref(value);
        if (!resolved) return false;
        if (const PlistDict* object = resolved->asDictionary()) {
            // A keychain item counts as present as soon as one of its three fields holds
            // something. Other dictionaries are taken as wrapped data and followed through
            // NS.data.
            if (archive.className(*object) == "NEKeychainItem") {
                for (const char* key : {"PersistentReference", "KeyPersistentReference", "Data"})
                    if (present(member(*object, key), depth + 1)) return true;
                return false;
            }
            return present(member(*object, "NS.data"), depth + 1);
        }
        if (const PlistData* data = resolved->asData()) return !data->empty();
        if (const std::string* text = resolved->asString()) return !text->empty();
        return false;
    }

    // Stricter than present(): the chain must end in data, so text is refused, as are empty and
    // oversized values. The caller then sees no reference, even where present() may still report
    // the credential as stored.
    std::optional<std::string> referenceData(const PlistValue* value, int depth) const {
        if (depth > maxDepth) return std::nullopt;
        const PlistValue* resolved = archive.ref(value);
        if (!resolved) return std::nullopt;
        if (const PlistDict* object = resolved->asDictionary()) return referenceData(member(*object, "NS.data"), depth + 1);
        const PlistData* data = resolved->asData();
        if (!data || data->empty() || data->size() > maxReference) return std::nullopt;
        return base64(*data);
    }

    std::optional<std::string> reference(const PlistValue* value) const {
        // Insists on a keychain item, so that a secret stored directly under the same key is not
        // encoded and returned as if it were a reference.
        const PlistDict* item = archive.dictionary(value);
        if (!item || archive.className(*item) != "NEKeychainItem") return std::nullopt;
        return referenceData(member(*item, "PersistentReference"), 0);
    }

    // Prefers the reference inside the keychain item and falls back to the separate
    // persistent-reference key. When neither yields one, the result is JSON null, so the field is
    // still there in the document.
    nlohmann::json referenceOf(const PlistDict& protocol, const char* item, const char* persistent) const {
        std::optional<std::string> found = reference(member(protocol, item));
        if (!found) found = referenceData(member(protocol, persistent), 0);
        return found ? nlohmann::json(*found) : nlohmann::json(nullptr);
    }
};

std::string serialize(const nlohmann::json& document) {
    try {
        // nlohmann's dump() throws on strings that are not valid UTF-8, which text from the
        // archive could contain. The catch turns that into the program's own error type.
        return document.dump();
    } catch (const nlohmann::json::exception&) {
        throw PlatformError("The data couldn't be written because it isn't in the correct format.");
    }
}

// The two pointers lead into the listing that was searched, so the listing must outlive the match.
// The owner is a copy.
struct Match {
    std::string owner;
    const PlistDict* profile = nullptr;
    const PlistDict* payload = nullptr;
};

// Finds the first VPN payload that matches both identifiers across all owners. The listed UUID is
// upper-cased before comparing, so payloadUUID must arrive in upper case; the profile identifier
// is compared exactly as written.
std::optional<Match> findPayload(const PlistDict& listing, const std::string& profileIdentifier,
                                 const std::string& payloadUUID) {
    for (const auto& [owner, profiles] : listing) {
        const PlistArray* list = profiles.asArray();
        if (!list) continue;
        for (const PlistValue& entry : *list) {
            const PlistDict* profile = entry.asDictionary();
            if (!profile) continue;
            const PlistValue* identifier = member(*profile, "ProfileIdentifier");
            if (!identifier || !identifier->asString() || *identifier->asString() != profileIdentifier) continue;
            const PlistValue* items = member(*profile, "ProfileItems");
            if (!items || !items->asArray()) continue;
            // One item that is not a dictionary rules out the whole profile, even if a matching
            // payload stands beside it. This check is also what lets the next loop dereference
            // asDictionary() without testing it.
            bool allDictionaries = true;
            for (const PlistValue& item : *items->asArray()) allDictionaries = allDictionaries && item.isDictionary();
            if (!allDictionaries) continue;
            for (const PlistValue& item : *items->asArray()) {
                const PlistDict& payload = *item.asDictionary();
                const PlistValue* type = member(payload, "PayloadType");
                const PlistValue* uuid = member(payload, "PayloadUUID");
                if (type && type->asString() && *type->asString() == "com.apple.vpn.managed" && uuid &&
                    uuid->asString() && upperCased(*uuid->asString()) == payloadUUID)
                    return Match{owner, profile, &payload};
            }
        }
    }
    return std::nullopt;
}

} // namespace

const std::filesystem::path& archiveURL() {
    // Worked out on the first call and kept for the rest of the process, so a later change in what
    // platform::path returns has no effect here.
    static const std::filesystem::path url = platform::path("/Library/Preferences/com.apple.networkextension.plist");
    return url;
}

PlistDict installedProfiles() {
    std::vector<std::uint8_t> output = RuntimeProcess::checked(
        {platform::path("/usr/bin/profiles").string(), "show", "-type", "configuration", "-output", "stdout-xml"}, 15);
    return NativePropertyList::dictionary(std::string(output.begin(), output.end()));
}

std::string read(const std::string& service, const std::optional<std::string>& archiveData,
                 const ProfilesSource& profiles) {
    // Malformed text gets the same error as a well-formed UUID that matches nothing, so callers
    // have one case to handle. The check comes before the archive is read.
    if (!isUUIDText(service)) throw HelperError(unavailable);
    const std::string key = upperCased(service);

    // Supplied data replaces the file even when it is an empty string; the file is read only when
    // the optional has no value.
    const std::string bytes = archiveData ? *archiveData : readFile(archiveURL());
    const NativeVPNArchive archive(bytes);

    const PlistDict* configuration = nullptr;
    // Scans the flat object table instead of walking down from a root. The first object with this
    // identifier wins, and configuration points into archive.objects from here on.
    for (const PlistValue& object : archive.objects) {
        const PlistDict* candidate = object.asDictionary();
        if (candidate && archive.identifier(member(*candidate, "Identifier")) == key) {
            configuration = candidate;
            break;
        }
    }
    if (!configuration) throw HelperError(unavailable);

    // Stands in for missing dictionaries, so later lookups simply find nothing. It is static
    // because vpn and info bind to it by reference.
    static const PlistDict empty;
    const PlistDict* vpnObject = archive.dictionary(member(*configuration, "VPN"));
    const PlistDict& vpn = vpnObject ? *vpnObject : empty;
    const PlistDict* protocol = archive.dictionary(member(vpn, "Protocol"));
    if (!protocol || archive.className(*protocol) != "NEVPNProtocolIPSec") throw HelperError(notSupported);
    const PlistValue* method = archive.ref(member(*protocol, "AuthenticationMethod"));
    std::optional<double> methodValue = method ? method->numeric() : std::nullopt;
    // The number is truncated before the test, so 2.0 passes while 1, a missing value or a
    // non-number is refused.
    if (!methodValue || std::trunc(*methodValue) != 2) throw HelperError(notSupported);

    // The two secret fields stay empty on both paths; whether a secret exists is told by the
    // separate credentials flags.
    nlohmann::json draft = {{"name", archive.text(member(*configuration, "Name"))},
                            {"server", archive.text(member(*protocol, "ServerAddress"))},
                            {"group", archive.text(member(*protocol, "LocalIdentifier"))},
                            {"username", archive.text(member(*protocol, "Username"))},
                            {"sharedSecret", ""},
                            {"password", ""},
                            {"splitEnabled", false},
                            {"subnet", ""},
                            {"dnsServers", ""},
                            {"domains", ""},
                            {"onDemand", false},
                            {"excludedSSIDs", ""},
                            {"organization", ""},
                            {"profileDescription", ""}};
    // The key is added only if the archive has the setting, so a reader of the document can tell
    // "not stored" from "off". A stored value that can't be read as a boolean becomes false.
    if (const PlistValue* sleep = member(*protocol, "DisconnectOnSleep"))
        draft["disconnectOnSleep"] = booleanValue(archive.ref(sleep)).value_or(false);

    const Credentials credentials{archive};
    bool sharedSecret = credentials.present(member(*protocol, "SharedSecret"), 0) ||
                        credentials.present(member(*protocol, "SharedSecretReference"), 0);
    bool password = credentials.present(member(*protocol, "Password"), 0) ||
                    credentials.present(member(*protocol, "PasswordReference"), 0);
    // These are the defaults for a VPN with no profile behind it. The profile branches below
    // overwrite canUpdate and note as they learn more.
    nlohmann::json document = {
        {"canUpdate", false},
        {"note", copyNote},
        {"credentialReferences",
         {{"sharedSecret", credentials.referenceOf(*protocol, "SharedSecret", "SharedSecretReference")},
          {"password", credentials.referenceOf(*protocol, "Password", "PasswordReference")}}}};
    nlohmann::json definition = {{"includesRouting", false}};
    // Captures by reference, so it picks up changes made to the draft, the definition and the two
    // flags after this point. Call it last: later changes would not reach the returned text.
    auto finish = [&] {
        definition["draft"] = draft;
        document["definition"] = definition;
        document["credentials"] = {{"sharedSecret", sharedSecret}, {"password", password}};
        return serialize(document);
    };

    const PlistDict* infoObject = archive.dictionary(member(*configuration, "ProfileInfo"));
    const PlistDict& info = infoObject ? *infoObject : empty;
    const std::string profileIdentifier = archive.text(member(info, "ProfileIdentifier"));
    const std::optional<std::string> payloadUUID = archive.identifier(member(info, "PayloadUUID"));
    // Both identifiers are needed to find a payload. Without them the profile source is not called
    // at all, and the VPN is handled from its native settings alone.
    if (!profileIdentifier.empty() && payloadUUID) {
        // Declared outside the try block because the match found below points into it.
        PlistDict listing;
        try {
            listing = profiles();
        } catch (...) {
            // A failed listing stops the read instead of falling back to native settings, since it
            // would otherwise look the same as a profile that has been removed.
            throw HelperError(profileUnreadable);
        }
        if (std::optional<Match> match = findPayload(listing, profileIdentifier, *payloadUUID)) {
            const PlistDict& profile = *match->profile;
            const PlistDict& payload = *match->payload;
            const PlistValue* contentValue = member(payload, "PayloadContent");
            // A copy, because secrets are taken out and keys added below. Missing or malformed
            // content starts as an empty dictionary.
            PlistDict content = contentValue && contentValue->asDictionary() ? *contentValue->asDictionary() : PlistDict{};
            const PlistValue* ipsecValue = member(content, "IPSec");
            PlistDict ipsec = ipsecValue && ipsecValue->asDictionary() ? *ipsecValue->asDictionary() : PlistDict{};

            // Must run before the erasures below, which remove the values being tested. A flag
            // already set from the archive stays set.
            sharedSecret = sharedSecret || credentials.present(member(ipsec, "SharedSecret"), 0);
            const PlistValue* encryption = member(ipsec, "XAuthPasswordEncryption");
            // With "Prompt" the password is asked for on connecting, so a stored one isn't
            // counted. The setting itself is kept in that case, so that the rebuilt profile still
            // prompts.
            const bool prompt = encryption && encryption->asString() && *encryption->asString() == "Prompt";
            if (!prompt) password = password || credentials.present(member(ipsec, "XAuthPassword"), 0);
            ipsec.erase("SharedSecret");
            ipsec.erase("SharedSecretEncryption");
            ipsec.erase("XAuthPassword");
            if (!prompt) ipsec.erase("XAuthPasswordEncryption");
            content["IPSec"] = std::move(ipsec);
            // The listing keeps the payload's own keys beside its content, while a profile has
            // them in one dictionary. This merges them: PayloadType, for instance, moves in next
            // to IPSec, and PayloadContent is skipped so the content isn't nested in itself.
            for (const auto& [name, value] : payload)
                if (name.rfind("Payload", 0) == 0 && name != "PayloadContent") content[name] = value;

            const PlistValue* profileUUID = member(profile, "ProfileUUID");
            const PlistValue* payloadIdentifier = member(payload, "PayloadIdentifier");
            const PlistValue* listedPayloadUUID = member(payload, "PayloadUUID");
            // These values form the identity reported below, so a profile lacking one of them, or
            // holding something other than text there, is refused outright.
            if (!profileUUID || !profileUUID->asString() || !payloadIdentifier || !payloadIdentifier->asString() ||
                !listedPayloadUUID || !listedPayloadUUID->asString())
                throw HelperError(profileUnreadable);

            std::string owner = match->owner;
            // Lower-casing lets "_computerLevel" match the test for System scope further down. The
            // cast to unsigned char is needed because tolower is undefined for negative values.
            for (char& c : owner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto listed = [&](const char* name, PlistValue otherwise) {
                const PlistValue* value = member(profile, name);
                return value ? *value : otherwise;
            };
            PlistDict copy;
            copy.emplace("PayloadType", "Configuration");
            copy.emplace("PayloadVersion", 1);
            copy.emplace("PayloadIdentifier", profileIdentifier);
            // Keeps the installed profile's own UUID and identifier, unlike the native copy below,
            // which gets new UUIDs.
            copy.emplace("PayloadUUID", *profileUUID);
            copy.emplace("PayloadDisplayName", listed("ProfileDisplayName", draft["name"].get<std::string>()));
            copy.emplace("PayloadDescription", listed("ProfileDescription", ""));
            copy.emplace("PayloadOrganization", listed("ProfileOrganization", ""));
            copy.emplace("PayloadScope", owner == "_computerlevel" ? "System" : "User");
            copy.emplace("PayloadContent", PlistArray{PlistValue(std::move(content))});
            definition["profile"] = base64(NativePropertyList::data(PlistValue(std::move(copy))));
            document["identity"] = {{"profileIdentifier", profileIdentifier},
                                    {"profileUUID", *profileUUID->asString()},
                                    {"payloadIdentifier", *payloadIdentifier->asString()},
                                    {"payloadUUID", *listedPayloadUUID->asString()}};

            const PlistValue* verification = member(profile, "ProfileVerificationState");
            const PlistValue no(false);
            // A missing state, an empty string or false means unsigned. Any other value, such as
            // the text "verified", counts as signed.
            const bool isSigned = verification && !(verification->asString() && verification->asString()->empty()) &&
                                  !equal(verification, &no);
            const PlistValue* items = member(profile, "ProfileItems");
            // Updating requires exactly one payload and no signature. A profile with a VPN and a
            // certificate payload has two items, so it gets canUpdate false and the import-only
            // note.
            const bool canUpdate = items && items->asArray() && items->asArray()->size() == 1 && !isSigned;
            document["canUpdate"] = canUpdate;
            document["note"] = canUpdate ? nlohmann::json(nullptr) : nlohmann::json(importOnlyNote);
            return finish();
        }
        // Reached when the archive names a profile that the listing lacks. Control then goes on to
        // the native settings, as for a VPN without a profile.
        document["note"] = missingProfileNote;
    }

    PlistArray rules = nativeRules(member(vpn, "OnDemandRules"), archive);
    const bool onDemand = booleanValue(archive.ref(member(vpn, "OnDemandEnabled"))).value_or(false);
    draft["onDemand"] = onDemand;
    // Rules have no field in the draft, so a profile is built to carry them. Without rules the
    // definition has no profile key and the draft is enough.
    if (!rules.empty()) {
        PlistDict ipsec;
        ipsec.emplace("AuthenticationMethod", "SharedSecret");
        ipsec.emplace("XAuthEnabled", 1);
        ipsec.emplace("RemoteAddress", draft["server"].get<std::string>());
        ipsec.emplace("LocalIdentifier", draft["group"].get<std::string>());
        ipsec.emplace("LocalIdentifierType", "KeyID");
        ipsec.emplace("XAuthName", draft["username"].get<std::string>());
        // Rules are kept even when on-demand is switched off; the profile then holds them with a 0
        // here, and the draft says false as well.
        ipsec.emplace("OnDemandEnabled", onDemand ? 1 : 0);
        ipsec.emplace("OnDemandRules", std::move(rules));
        PlistDict vpnPayload;
        vpnPayload.emplace("PayloadType", "com.apple.vpn.managed");
        vpnPayload.emplace("PayloadVersion", 1);
        vpnPayload.emplace("PayloadIdentifier", "net.morvell.util.tarnvik.native-copy.vpn");
        // Random on each call, here and for the outer profile, so two reads of the same VPN give
        // different profile bytes. Don't compare them to detect a change.
        vpnPayload.emplace("PayloadUUID", randomUUID());
        vpnPayload.emplace("UserDefinedName", draft["name"].get<std::string>());
        vpnPayload.emplace("VPNType", "IPSec");
        vpnPayload.emplace("IPSec", std::move(ipsec));
        PlistDict copy;
        copy.emplace("PayloadType", "Configuration");
        copy.emplace("PayloadVersion", 1);
        copy.emplace("PayloadIdentifier", "net.morvell.util.tarnvik.native-copy");
        copy.emplace("PayloadUUID", randomUUID());
        copy.emplace("PayloadDisplayName", draft["name"].get<std::string>());
        copy.emplace("PayloadScope", "User");
        copy.emplace("PayloadContent", PlistArray{PlistValue(std::move(vpnPayload))});
        definition["profile"] = base64(NativePropertyList::data(PlistValue(std::move(copy))));
    }
    return finish();
}

} // namespace tarnvik::NativeVPNReader
