// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/client/NativeInventory.h"

#include "control/ControlConstants.h"
#include "control/NativeInstallation.h"
#include "control/NativePropertyList.h"
#include "control/NativeVPNArchive.h"
#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "routing/Configuration.h"
#include "routing/DictionaryAccess.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace tarnvik::NativeInventory {
namespace {

namespace fs = std::filesystem;

using platform::readFile;

// Used by read to compare the installed helper with the bundled one. EVP_Digest answers 1 on
// success; throwing otherwise keeps the zero-filled array from passing for a digest.
std::array<unsigned char, 32> sha256(const std::string& bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw PlatformError("SHA-256 is not available.");
    return digest;
}

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would become a dotless i and equal domains would compare as different.
std::string lowerCased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// White space as the platform's regular expressions know it ("\s").
std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        int32_t next = static_cast<int32_t>(at);
        UChar32 c;
        // Moves next behind one code point and gives a negative c for malformed UTF-8, which ends
        // the run. at follows only after a match, so the result is the offset of the first byte
        // that is not white space, or the text's size.
        U8_NEXT(text.data(), next, static_cast<int32_t>(text.size()), c);
        if (c < 0 || !(u_isUWhiteSpace(c) || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) break;
        at = static_cast<std::size_t>(next);
    }
    return at;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as word characters, so
// "disabled" directly followed by an accented letter is no match.
bool wordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Whether launchd's disabled list says `"<label>" => disabled`, matched literally.
bool listsDisabled(std::string_view text, const std::string& label) {
    const std::string quoted = "\"" + label + "\"";
    // An occurrence that does not fit leads on to the next one. With label x, `"x" => disabled`
    // matches, while `"x" => enabled` and `"x" => disabledFoo` do not. The quotes keep a longer
    // label that merely contains this one from matching.
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
        std::size_t i = skipSpace(text, at + quoted.size());
        if (text.substr(i, 2) != "=>") continue;
        i = skipSpace(text, i + 2);
        if (text.substr(i, 8) != "disabled") continue;
        i += 8;
        if (i == text.size() || !wordByte(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

// The settings as JSON; values JSON cannot carry end the read with an error.
nlohmann::json toJSON(const PlistValue& value) {
    switch (value.type()) {
    case PlistValue::Type::String: return *value.asString();
    case PlistValue::Type::Integer: return *value.asInteger();
    case PlistValue::Type::Boolean: return *value.asBoolean();
    case PlistValue::Type::Real:
        // JSON has no notation for infinity or NaN; these leave the switch and reach the throw at
        // the end, as types without a case do.
        if (std::isfinite(*value.asReal())) return *value.asReal();
        break;
    case PlistValue::Type::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const PlistValue& element : *value.asArray()) out.push_back(toJSON(element));
        return out;
    }
    case PlistValue::Type::Dictionary: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, element] : *value.asDictionary()) out[key] = toJSON(element);
        return out;
    }
    default:
        break;
    }
    throw PlatformError("The helper's settings hold a value that cannot be read.");
}

// The connections of a settings dictionary as dictionaries; nullptr when missing, of another type
// or empty.
PlistArray* connectionsOf(PlistDict& settings) {
    // A single element that is no dictionary rejects the list, so callers may dereference
    // asDictionary() of each element unchecked. The pointer refers into settings and is of no use
    // once the entry is replaced.
    auto it = settings.find("connections");
    if (it == settings.end() || !it->second.asArray() || it->second.asArray()->empty()) return nullptr;
    for (const PlistValue& connection : *it->second.asArray())
        if (!connection.isDictionary()) return nullptr;
    return it->second.asArray();
}

// Runs change on the configuration of every profile-bound connection (texts "profileIdentifier" and
// "vpnPayloadUUID"); the connections are stored back only when some change answered true.
bool changeProfileConfigurations(
    PlistDict& settings, const std::function<bool(PlistDict&, const std::string&, const std::string&)>& change) {
    PlistArray* found = connectionsOf(settings);
    if (!found) return false;
    // The changes are made on a copy, so settings stays as it was when no change answers true or
    // when one throws.
    PlistArray connections = *found;
    bool changed = false;
    for (PlistValue& connection : connections) {
        PlistDict& entry = *connection.asDictionary();
        auto configuration = entry.find("configuration");
        if (configuration == entry.end() || !configuration->second.isDictionary()) continue;
        PlistDict& c = *configuration->second.asDictionary();
        const std::string* profile = stringMember(c, "profileIdentifier");
        const std::string* payload = stringMember(c, "vpnPayloadUUID");
        if (!profile || !payload) continue;
        // Copied because change may write to c, into which profile and payload point.
        const std::string profileText = *profile, payloadText = *payload;
        if (change(c, profileText, payloadText)) changed = true;
    }
    // Replaces the array that found points to, so found must not be used to read the old
    // connections after this.
    if (changed) settings["connections"] = std::move(connections);
    return changed;
}

// An empty array counts as a text list, so callers that need entries test for that themselves.
// nullopt means no array or an element that is not text.
std::optional<PlistArray> textList(const PlistValue* value) {
    if (!value || !value->asArray()) return std::nullopt;
    for (const PlistValue& element : *value->asArray())
        if (!element.isString()) return std::nullopt;
    return *value->asArray();
}

// Brings domains into a form for comparison: one leading dot and all trailing dots go, letters
// become lower case and repeats are dropped. {".Example.com.", "example.com"} gives
// {"example.com"}. The order of first appearance is kept and counts when two results are compared.
std::optional<std::vector<std::string>> normalisedDomains(const PlistValue* value) {
    std::optional<PlistArray> list = textList(value);
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const PlistValue& element : *list) {
        std::string domain = *element.asString();
        if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        while (!domain.empty() && domain.back() == '.') domain.pop_back();
        domain = lowerCased(domain);
        if (std::find(out.begin(), out.end(), domain) == out.end()) out.push_back(domain);
    }
    return out;
}

// Keeps the name beside the record, so that sorting need not look into the dictionary.
struct Candidate {
    PlistDict record;
    std::string name;
};

// Scans the archive's objects for those with a VPN dictionary that has a Protocol, an Identifier
// and a Name that is text; the rest are skipped without an error. Members are resolved through
// archive, because they can be references to other objects.
PlistArray listVPNs(const NativeVPNArchive& archive) {
    std::vector<Candidate> list;
    for (const PlistValue& object : archive.objects) {
        const PlistDict* o = object.asDictionary();
        if (!o) continue;
        const PlistDict* vpn = archive.dictionary(member(*o, "VPN"));
        if (!vpn) continue;
        const PlistDict* protocol = archive.dictionary(member(*vpn, "Protocol"));
        if (!protocol) continue;
        std::optional<std::string> service = archive.identifier(member(*o, "Identifier"));
        if (!service) continue;
        const PlistValue* name = archive.ref(member(*o, "Name"));
        if (!name || !name->isString()) continue;
        // A service with another protocol class stays in the list, marked as unsupported.
        const bool supported = archive.className(*protocol) == "NEVPNProtocolIPSec";
        const PlistDict* infoObject = archive.dictionary(member(*o, "ProfileInfo"));
        // Without profile information the empty dictionary makes both lookups below come back
        // empty, which leads to a service binding.
        const PlistDict info = infoObject ? *infoObject : PlistDict{};
        const PlistValue* profile = archive.ref(member(info, "ProfileIdentifier"));
        std::optional<std::string> payload = archive.identifier(member(info, "PayloadUUID"));
        PlistDict binding;
        std::string id;
        // A profile binding needs both a non-empty identifier and a payload UUID; with one alone
        // the service binding is used. Profile "a.b" with payload P gives the id "profile:a.b:P",
        // and service S without a profile gives "service:S".
        if (profile && profile->asString() && !profile->asString()->empty() && payload) {
            binding = {{"profileIdentifier", *profile->asString()},
                       {"vpnPayloadUUID", *payload},
                       {"nativeServiceIdentifier", *service}};
            id = "profile:" + *profile->asString() + ":" + *payload;
        } else {
            binding = {{"serviceIdentifier", *service}};
            id = "service:" + *service;
        }
        PlistDict record{{"id", id},
                         {"name", *name->asString()},
                         {"serviceID", *service},
                         {"server", archive.text(member(*protocol, "ServerAddress"))},
                         {"supported", supported},
                         {"protocol", supported ? "Cisco IPsec" : "Other VPN"}};
        record.emplace("binding", std::move(binding));
        list.push_back({std::move(record), *name->asString()});
    }
    // Sorted as the platform compares names for people: by locale, ignoring case, stable.
    // Without a language setting ICU falls back to POSIX order, which is not for people.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // If no collator can be made, the list stays in archive order and the read goes on.
    if (U_SUCCESS(status) && collator) {
        // Secondary strength ignores case but still tells accents apart. "Office" and "OFFICE"
        // compare as equal, and the stable sort leaves them in archive order.
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) {
            UErrorCode error = U_ZERO_ERROR;
            return collator->compareUTF8(a.name, b.name, error) == UCOL_LESS;
        });
    }
    PlistArray out;
    for (Candidate& candidate : list) out.push_back(std::move(candidate.record));
    return out;
}

} // namespace

Command defaultCommand() {
    return [](const std::vector<std::string>& arguments) { return RuntimeProcess::run(arguments, 8); };
}

// Matches each profile-bound connection to a VPN by profile identifier and payload UUID, the
// latter regardless of case, and stores that VPN's serviceID as nativeServiceIdentifier. The first
// matching VPN decides. The result tells whether something was altered, so read can report that
// the stored settings need an update.
bool hydrateServiceHints(PlistDict& settings, const PlistArray& vpns) {
    return changeProfileConfigurations(settings, [&](PlistDict& c, const std::string& profile, const std::string& payload) {
        for (const PlistValue& vpn : vpns) {
            const PlistValue* bindingValue = vpn.find("binding");
            // Held in a variable of its own because p and u point into it.
            const PlistDict binding =
                bindingValue && bindingValue->asDictionary() ? *bindingValue->asDictionary() : PlistDict{};
            const std::string* p = stringMember(binding, "profileIdentifier");
            const std::string* u = stringMember(binding, "vpnPayloadUUID");
            if (!p || !u || *p != profile || upperCased(*u) != upperCased(payload)) continue;
            const PlistValue* service = vpn.find("serviceID");
            if (!service || !service->asString()) return false;
            const std::string* current = stringMember(c, "nativeServiceIdentifier");
            // An identifier that is already right must not count as a change, or each read would
            // ask for an update again.
            if (current && *current == *service->asString()) return false;
            c["nativeServiceIdentifier"] = *service->asString();
            return true;
        }
        return false;
    });
}

// Works in two passes. The first collects the split DNS declared by the profiles into table; the
// second offers each profile-bound connection the entry for its profile and payload. An entry is
// taken over only when its servers lie inside the connection's protected subnets, it passes
// validation and it differs from the DNS already set.
bool hydrateProfileDNS(PlistDict& settings, const PlistDict& profiles) {
    std::map<std::string, std::pair<PlistArray, PlistArray>> table;
    for (const auto& [owner, list] : profiles) {
        // One entry that is no dictionary drops the whole list of that owner; the other owners are
        // still read.
        const PlistArray* entries = list.asArray();
        if (!entries || !std::all_of(entries->begin(), entries->end(), [](const PlistValue& v) { return v.isDictionary(); }))
            continue;
        for (const PlistValue& entry : *entries) {
            const PlistDict& profile = *entry.asDictionary();
            const PlistValue* items = member(profile, "ProfileItems");
            if (!items || !items->asArray() ||
                !std::all_of(items->asArray()->begin(), items->asArray()->end(),
                             [](const PlistValue& v) { return v.isDictionary(); }))
                continue;
            for (const PlistValue& itemValue : *items->asArray()) {
                const PlistDict& item = *itemValue.asDictionary();
                const std::string* type = stringMember(item, "PayloadType");
                if (!type || *type != "com.apple.vpn.managed") continue;
                const std::string* identifier = stringMember(profile, "ProfileIdentifier");
                if (!identifier) continue;
                const std::string* uuid = stringMember(item, "PayloadUUID");
                if (!uuid) continue;
                const PlistValue* content = member(item, "PayloadContent");
                const PlistValue* dns = content && content->isDictionary() ? content->find("DNS") : nullptr;
                if (!dns || !dns->isDictionary()) continue;
                const std::string* protocol = stringMember(*dns->asDictionary(), "DNSProtocol");
                // Other protocols are passed over: the dictionary written below holds only
                // addresses and domains, with no place to record a protocol.
                if (!protocol || *protocol != "Cleartext") continue;
                std::optional<PlistArray> servers = textList(dns->find("ServerAddresses"));
                std::optional<PlistArray> domains = textList(dns->find("SupplementalMatchDomains"));
                if (!servers || servers->empty() || !domains || domains->empty()) continue;
                // The UUID is put in upper case here and in the lookup below, so its case does not
                // matter. A later declaration with the same key replaces the earlier one.
                table[*identifier + ":" + upperCased(*uuid)] = {*servers, *domains};
            }
        }
    }
    return changeProfileConfigurations(settings, [&](PlistDict& c, const std::string& profile, const std::string& payload) {
        auto declared = table.find(profile + ":" + upperCased(payload));
        if (declared == table.end()) return false;
        const auto& [servers, domains] = declared->second;
        const PlistValue* subnetsValue = member(c, "protectedSubnets");
        if (!subnetsValue || !subnetsValue->asArray() || subnetsValue->asArray()->empty()) return false;
        std::vector<Subnet> subnets;
        for (const PlistValue& s : *subnetsValue->asArray()) {
            const PlistDict* d = s.asDictionary();
            // A value that is not text ends the takeover for this connection, while a dictionary
            // that merely lacks address or mask is left out of the subnets.
            if (!d || !std::all_of(d->begin(), d->end(), [](const auto& kv) { return kv.second.isString(); }))
                return false;
            const std::string* address = stringMember(*d, "address");
            const std::string* mask = stringMember(*d, "mask");
            if (address && mask) subnets.push_back({*address, *mask});
        }
        const bool inside = std::all_of(servers.begin(), servers.end(), [&](const PlistValue& server) {
            return std::any_of(subnets.begin(), subnets.end(), [&](const Subnet& subnet) {
                return subnet.overlaps(*server.asString(), "255.255.255.255");
            });
        });
        if (!inside) return false;
        // DNS that would fail the settings' own validation is not taken over.
        SplitDNS candidate;
        for (const PlistValue& server : servers) candidate.serverAddresses.push_back(*server.asString());
        for (const PlistValue& domain : domains) candidate.matchDomains.push_back(*domain.asString());
        try {
            candidate.validate(subnets);
        } catch (const std::exception&) {
            return false;
        }
        const PlistValue* old = member(c, "dns");
        if (old && old->isDictionary()) {
            // Only the domains are normalised before comparing, so "Corp.example." against
            // "corp.example" is no difference and causes no update.
            const PlistValue listedServers(servers), listedDomains(domains);
            if (equal(old->find("serverAddresses"), &listedServers) &&
                normalisedDomains(old->find("matchDomains")) == normalisedDomains(&listedDomains))
                return false;
        }
        // The old dictionary is replaced as a whole, so other keys in it are lost. The domains are
        // stored as the profile writes them, not in normalised form.
        PlistDict dns;
        dns.emplace("serverAddresses", servers);
        dns.emplace("matchDomains", domains);
        c["dns"] = std::move(dns);
        return true;
    });
}

// Gathers the VPN list, the state of the installation and the settings, and writes them as JSON
// with the keys that Inventory::decode requires. The settings are supplemented from the VPN list
// and the profiles in memory only; the files are not written here. Such additions show up as
// needsUpdate, leaving it to the caller to store them.
std::string read(const fs::path& bundleBinary, const std::string& clientRequirement, const InstallationPaths& paths,
                 const std::optional<std::string>& archiveData, const Command& command,
                 const NativeVPNReader::ProfilesSource& profiles) {
    // A. The VPN services.
    const std::string archiveBytes = archiveData ? *archiveData : readFile(NativeVPNReader::archiveURL());
    const NativeVPNArchive archive(archiveBytes);
    const PlistArray vpns = listVPNs(archive);

    // B. The installation.
    const NativeInstallation installation(paths, command);
    const fs::path source = installation.sourceDirectory();
    // A legacy source makes the result stale on each path below, by way of migrated.
    const bool legacy = source == paths.oldDestination;
    const std::vector<InstallationPaths::Service> services = paths.services();
    const std::string label = ControlConstants::service();
    const CommandResult print = command({NativeInstallation::launchctlPath(), "print", "system/" + label});
    const CommandResult disabledList = command({NativeInstallation::launchctlPath(), "print-disabled", "system"});
    // A label that the list does not mention counts as enabled.
    const bool notDisabled = !listsDisabled(disabledList.text(), label);
    auto exists = [](const fs::path& path) { return NativeInstallation::exists(path); };
    // The settings must be there together with a helper and a job that belong together:
    // tarnix_splitd with one of the first two jobs, or routeward-helper with the third. services
    // must therefore hold at least three entries in this order.
    const bool installed =
        exists(source / "config.plist") &&
        ((exists(source / "tarnix_splitd") && (exists(services[0].job) || exists(services[1].job))) ||
         (exists(source / "routeward-helper") && exists(services[2].job)));

    // C. The settings.
    std::optional<PlistDict> settings;
    // Tells of additions to the settings alone, whereas migrated means that their form or place is
    // old. With an installation that is otherwise current, changed gives needsUpdate together with
    // metadataUpdateOnly, and Inventory::canConfigure still answers true.
    bool changed = false;
    bool migrated = legacy;
    if (exists(source / "config.plist")) {
        // At the old destination the contents of the file are not read; an empty connection list
        // takes their place.
        settings = legacy ? PlistDict{{"connections", PlistArray{}}}
                          : NativePropertyList::dictionary(readFile(source / "config.plist"));
        // Settings without this key are one bare configuration. {"dns": D} becomes {"connections":
        // [{"configuration": {"dns": D}, "enabled": true}]}, with enabled taken from launchd's
        // list, and migrated then makes the installation stale.
        if (!settings->count("connections")) {
            PlistDict old = *settings;
            PlistDict connection;
            connection.emplace("configuration", std::move(old));
            connection.emplace("enabled", notDisabled);
            settings = PlistDict{{"connections", PlistArray{PlistValue(std::move(connection))}}};
            migrated = true;
        }
        changed = hydrateServiceHints(*settings, vpns);
        const PlistValue* connections = member(*settings, "connections");
        bool profileBound = false;
        if (connections && connections->asArray()) {
            for (const PlistValue& connection : *connections->asArray()) {
                const PlistValue* c = connection.find("configuration");
                if (c && c->isDictionary() && c->find("profileIdentifier")) {
                    profileBound = true;
                    break;
                }
            }
        }
        // The listing is fetched only when some connection names a profile, since
        // hydrateProfileDNS has nothing to change otherwise.
        if (profileBound) {
            std::optional<PlistDict> listing;
            try {
                listing = profiles();
            } catch (...) {
                // Without the listing the DNS takeover is left out.
            }
            // The call stands to the left of || so that it runs even when changed is already true.
            if (listing) changed = hydrateProfileDNS(*settings, *listing) || changed;
        }
    }

    // D. Is the installation the current one?
    bool stale = false;
    // Without an installation only settings of an older form or place call for an update; mere
    // absence does not.
    if (!installed) {
        stale = migrated;
    } else {
        bool leftovers = migrated;
        if (!leftovers) {
            // Signs of an older layout are a missing current helper or job, the job of another
            // service, or one of the old files. The tests of leftovers skip further file checks
            // once a sign is found.
            leftovers = !exists(source / "tarnix_splitd") || !exists(services[0].job);
            for (std::size_t i = 1; !leftovers && i < services.size(); ++i) leftovers = exists(services[i].job);
            for (const std::string& name : NativeInstallation::oldFiles)
                if (!leftovers) leftovers = exists(source / name);
        }
        // Comes before the reads below, so a missing job, control file or helper means stale and
        // is not met as a read error.
        if (!exists(services[0].job) || !exists(source / "control.plist") || !exists(source / "tarnix_splitd")) {
            stale = true;
        } else {
            const PlistDict job = NativePropertyList::dictionary(readFile(services[0].job));
            const PlistDict control = NativePropertyList::dictionary(readFile(source / "control.plist"));
            const PlistValue no(false);
            const std::string* requirement = stringMember(control, "clientRequirement");
            const PlistValue* user = member(control, "userID");
            // Limits the number to the range of a 32-bit user ID, so -1 and 4294967296 do not
            // match, then compares it with the user running this process.
            const bool sameUser = user && user->asInteger() && *user->asInteger() >= 0 &&
                                  *user->asInteger() <= 0xFFFFFFFFLL &&
                                  static_cast<std::uint64_t>(*user->asInteger()) == ::getuid();
            // Both job keys are expected to be false, so that launchd neither keeps the helper
            // alive nor starts it on loading the job. The recorded requirement must equal the
            // caller's text exactly; one recorded for another executable makes the installation
            // stale.
            stale = leftovers || !equal(member(job, "KeepAlive"), &no) || !equal(member(job, "RunAtLoad"), &no) ||
                    !requirement || *requirement != clientRequirement || !sameUser;
            // Left to the end because reading and hashing two executables costs more than the
            // checks above. Different contents mean that the installed helper is not the bundled
            // one.
            if (!stale) stale = sha256(readFile(source / "tarnix_splitd")) != sha256(readFile(bundleBinary));
        }
    }

    // E. The document.
    nlohmann::json document = {
        {"vpns", toJSON(PlistValue(vpns))},
        {"installed", installed},
        {"enabled", installed && notDisabled},
        {"running", print.status == 0 && print.text().find("state = running") != std::string::npos},
        {"needsUpdate", stale || changed},
        {"metadataUpdateOnly", installed && !stale && changed},
        {"configuration", settings ? toJSON(PlistValue(*settings)) : nlohmann::json(nullptr)}};
    // dump throws when a text is not valid UTF-8, which a name or a setting could be; callers get
    // a PlatformError for that instead of the JSON library's exception.
    try {
        return document.dump();
    } catch (const nlohmann::json::exception&) {
        throw PlatformError("The data couldn't be written because it isn't in the correct format.");
    }
}

} // namespace tarnvik::NativeInventory
