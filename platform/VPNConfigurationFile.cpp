/*
 * Turns VPN service definitions into a keyed archive and maintains the file that holds them.
 * Storing a service loads the archive on disk, or starts an empty one, into a KeyedArchiveBuilder,
 * appends the service's objects, links them from the root dictionary, drops what nothing refers to
 * and replaces the file as a whole. The builder's object list is the state they share: a UID is an
 * index into it, so UIDs taken before dropUnreachable may be stale after it. An error thrown
 * before the final write leaves the file as it was.
 */
#include "platform/VPNConfigurationFile.h"

#include "platform/AtomicFile.h"
#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <set>

namespace tarnvik::platform {

// Walks the text two digits at a time and steps over the hyphens at 8, 13, 18 and 23. The 36
// characters less 4 hyphens leave 32 digits, so a result has exactly 16 bytes.
std::optional<PlistData> uuidBytes(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    PlistData bytes;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hex(text[i]), low = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        if (high < 0 || low < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

KeyedArchiveBuilder::KeyedArchiveBuilder() : objects_{PlistValue("$null")} {}

KeyedArchiveBuilder KeyedArchiveBuilder::fromArchive(const PlistValue& archive) {
    const PlistValue* objects = archive.find("$objects");
    if (!objects || !objects->isArray() || objects->asArray()->empty())
        throw PlatformError("The VPN configuration file is not a keyed archive.");
    KeyedArchiveBuilder builder;
    builder.objects_ = *objects->asArray();
    // Without a dictionary under "$top" the builder keeps its empty one; root() then returns
    // nullopt, and storeService answers that by creating a root.
    if (const PlistValue* top = archive.find("$top"); top && top->isDictionary()) builder.top_ = *top->asDictionary();
    // Indexes the class records already in the archive, so that objects added later share them
    // instead of bringing a second record. If a class name occurs twice the first record is used,
    // since emplace leaves an existing entry alone.
    for (std::size_t i = 0; i < builder.objects_.size(); ++i) {
        const PlistValue* name = builder.objects_[i].find("$classname");
        if (name && name->isString()) builder.classes_.emplace(*name->asString(), PlistUID{i});
    }
    return builder;
}

// The UID is the index the object lands on: with only the placeholder present, the first add
// returns 1.
PlistUID KeyedArchiveBuilder::add(PlistValue object) {
    objects_.push_back(std::move(object));
    return PlistUID{objects_.size() - 1};
}

// The class record is written on the first use of its name, just ahead of the object. In a fresh
// builder the first object gets UID 2 and its record 1; a second object of the same class gets 3
// and shares that record.
PlistUID KeyedArchiveBuilder::object(const std::string& className, PlistDict fields) {
    auto it = classes_.find(className);
    if (it == classes_.end()) {
        PlistUID record = add(PlistDict{{"$classname", className}, {"$classes", PlistArray{className, "NSObject"}}});
        it = classes_.emplace(className, record).first;
    }
    fields["$class"] = it->second;
    return add(std::move(fields));
}

// Elements are stored as given, so a caller that wants them as separate objects adds them first
// and passes their UIDs, as texts does.
PlistUID KeyedArchiveBuilder::array(std::vector<PlistValue> elements) {
    return object("NSArray", {{"NS.objects", PlistArray(std::move(elements))}});
}

// Keys become string objects of their own, while values go in as given. The two lists run in
// parallel, key i belonging to value i, and storeService relies on that to find a service's
// configuration.
PlistUID KeyedArchiveBuilder::dictionary(const std::vector<std::pair<std::string, PlistValue>>& entries) {
    PlistArray keys, values;
    for (const auto& [key, value] : entries) {
        objects_.emplace_back(key);
        keys.emplace_back(PlistUID{objects_.size() - 1});
        values.push_back(value);
    }
    PlistDict fields;
    fields.emplace("NS.keys", std::move(keys));
    fields.emplace("NS.objects", std::move(values));
    return object("NSDictionary", std::move(fields));
}

// A text that is no UUID returns before anything is added, so the builder is unchanged.
std::optional<PlistUID> KeyedArchiveBuilder::uuid(const std::string& text) {
    std::optional<PlistData> bytes = uuidBytes(text);
    if (!bytes) return std::nullopt;
    return object("NSUUID", {{"NS.uuidbytes", *bytes}});
}

// The string is added while the fields are being built, so it gets a lower UID than the NSURL
// object. With no base, the field holds the null reference.
PlistUID KeyedArchiveBuilder::url(const std::string& relative, std::optional<PlistValue> base) {
    return object("NSURL", {{"NS.base", base.value_or(nullReference())}, {"NS.relative", add(relative)}});
}

namespace {

// Calls `visit` with every reference inside the value, however deep.
void eachReference(PlistValue& value, const std::function<void(PlistValue&)>& visit) {
    // A reference is handed to the visitor but not followed, so the walk stays inside one value.
    // The visitor gets it by mutable reference and may overwrite it, which is how renumbering
    // works.
    if (value.isUID()) {
        visit(value);
    } else if (PlistArray* array = value.asArray()) {
        for (PlistValue& element : *array) eachReference(element, visit);
    } else if (PlistDict* dict = value.asDictionary()) {
        for (auto& [key, member] : *dict) eachReference(member, visit);
    }
}

} // namespace

// Marks what can be reached, compacts the list, then rewrites the references. Objects that are
// still to be linked must be linked before the call, or they are dropped.
void KeyedArchiveBuilder::dropUnreachable() {
    const auto damaged = [] { throw PlatformError("The VPN configuration file is damaged."); };
    std::vector<bool> reached(objects_.size(), false);
    // Index 0 is kept even when nothing refers to it, because nullReference is fixed at UID 0 and
    // must go on meaning the placeholder.
    reached[0] = true;
    std::vector<std::uint64_t> pending;
    const auto reach = [&](PlistValue& reference) {
        const std::uint64_t uid = reference.asUID()->value;
        if (uid >= objects_.size()) damaged();
        // An object enters the pending list only when first reached, so objects that refer to each
        // other in a circle do not keep the loop running.
        if (!reached[uid]) {
            reached[uid] = true;
            pending.push_back(uid);
        }
    };
    for (auto& [key, value] : top_) eachReference(value, reach);
    while (!pending.empty()) {
        const std::uint64_t uid = pending.back();
        pending.pop_back();
        eachReference(objects_[uid], reach);
    }
    // Maps old indexes to new ones. If object 2 of the objects 0 to 3 is unreached, 0 and 1 keep
    // their places and 3 becomes 2.
    std::vector<std::uint64_t> renumbered(objects_.size(), 0);
    PlistArray kept;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (!reached[i]) continue;
        renumbered[i] = kept.size();
        kept.push_back(std::move(objects_[i]));
    }
    const auto renumber = [&](PlistValue& reference) { reference = PlistUID{renumbered[reference.asUID()->value]}; };
    for (PlistValue& object : kept) eachReference(object, renumber);
    // The references in "$top" need the same rewriting as those in the objects, or the root would
    // point at an old index.
    for (auto& [key, value] : top_) eachReference(value, renumber);
    objects_ = std::move(kept);
    // Class records may have moved or been dropped, so the name index is rebuilt; with the old
    // one, a later object() could refer to the wrong entry.
    classes_.clear();
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        const PlistValue* name = objects_[i].find("$classname");
        if (name && name->isString()) classes_.emplace(*name->asString(), PlistUID{i});
    }
}

void KeyedArchiveBuilder::setRoot(PlistValue root) { top_["root"] = std::move(root); }

std::optional<PlistValue> KeyedArchiveBuilder::root() const {
    auto it = top_.find("root");
    if (it == top_.end()) return std::nullopt;
    return it->second;
}

PlistValue KeyedArchiveBuilder::archive() const {
    return PlistDict{{"$archiver", "NSKeyedArchiver"},
                     {"$version", 100000},
                     {"$top", top_},
                     {"$objects", objects_}};
}

std::string KeyedArchiveBuilder::binary() const { return plist::toBinary(archive()); }

std::string KeyedArchiveBuilder::xml() const { return plist::toXML(archive()); }

namespace VPNConfigurationFile {

// The call must be qualified: inside this namespace a plain path would name this function itself.
std::filesystem::path path() { return platform::path(kLocation); }

// Strings, the protocol and the keychain items become objects of their own, while flags and
// numbers stay inline in the fields. Inner objects are added first because the outer ones need
// their UIDs.
PlistUID archiveService(KeyedArchiveBuilder& builder, const VPNServiceDefinition& service) {
    // The identifier is archived as bytes, so its letter case does not survive. The check comes
    // first, so a bad UUID leaves the builder untouched.
    std::optional<PlistUID> identifier = builder.uuid(service.identifier);
    if (!identifier) throw PlatformError("Not a service UUID: " + service.identifier);
    PlistDict protocol{{"ServerAddress", builder.add(service.server)},
                       {"LocalIdentifier", builder.add(service.group)},
                       {"Username", builder.add(service.username)},
                       {"AuthenticationMethod", service.authenticationMethod},
                       {"DisconnectOnSleep", service.disconnectOnSleep}};
    auto keychainItem = [&](const std::string& reference) {
        return builder.object("NEKeychainItem", {{"PersistentReference", PlistValue::data(reference)}});
    };
    // A reference that is not set leaves its field out altogether instead of storing a null.
    if (service.sharedSecretReference) protocol["SharedSecret"] = keychainItem(*service.sharedSecretReference);
    if (service.passwordReference) protocol["Password"] = keychainItem(*service.passwordReference);
    PlistUID protocolObject =
        builder.object(service.ipsec ? "NEVPNProtocolIPSec" : "NEVPNProtocolIKEv2", std::move(protocol));
    // An empty rule list is stored as the null reference, not as an empty array.
    PlistUID vpn = builder.object("NEVPN", {{"Protocol", protocolObject},
                                            {"OnDemandEnabled", service.onDemand},
                                            {"OnDemandRules", service.onDemandRules.empty()
                                                                  ? KeyedArchiveBuilder::nullReference()
                                                                  : archiveRules(builder, service.onDemandRules)}});
    PlistValue profileInfo = KeyedArchiveBuilder::nullReference();
    // The payload UUID is archived only together with a profile identifier; on its own it is
    // ignored.
    if (service.profileIdentifier) {
        PlistDict info{{"ProfileIdentifier", builder.add(*service.profileIdentifier)}};
        if (service.payloadUUID) info["PayloadUUID"] = builder.add(*service.payloadUUID);
        profileInfo = builder.object("NEProfileIngestionPayloadInfo", std::move(info));
    }
    return builder.object("NEConfiguration", {{"Identifier", *identifier},
                                              {"Name", builder.add(service.name)},
                                              {"VPN", vpn},
                                              {"ProfileInfo", profileInfo}});
}

namespace {

[[noreturn]] void unknownRule() { throw PlatformError("The profile has an on-demand rule the VPN configuration cannot hold."); }

const PlistValue* field(const PlistDict& rule, const char* key) {
    auto it = rule.find(key);
    return it == rule.end() ? nullptr : &it->second;
}

// The archived number is the name's place in the list, counted from 1: "WiFi" is second among the
// interfaces and gives 2. A missing value is refused like an unknown one, so a key passed here
// unchecked is a required key.
std::int64_t position(const PlistValue* value, const std::vector<std::string>& names) {
    const std::string* text = value ? value->asString() : nullptr;
    if (!text) unknownRule();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *text) return static_cast<std::int64_t>(i + 1);
    unknownRule();
}

// The value must not be null, which archiveFields checks before calling. A single element that is
// no string refuses the whole rule.
PlistValue texts(KeyedArchiveBuilder& builder, const PlistValue* value) {
    if (!value->asArray()) unknownRule();
    std::vector<PlistValue> out;
    for (const PlistValue& element : *value->asArray()) {
        if (!element.asString()) unknownRule();
        out.emplace_back(builder.add(element));
    }
    return builder.array(std::move(out));
}

PlistValue probe(KeyedArchiveBuilder& builder, const PlistValue* value) {
    if (!value->asString()) unknownRule();
    return builder.url(*value->asString());
}

// Keys of a rule dictionary and the archived fields they become.
void archiveFields(KeyedArchiveBuilder& builder, const PlistDict& rule, PlistDict& fields,
                   const std::vector<std::pair<const char*, const char*>>& lists, const char* probeKey,
                   const char* probeField) {
    // Keys that the rule lacks are left out of the fields; a key whose value has the wrong type
    // throws.
    for (const auto& [key, archived] : lists)
        if (const PlistValue* value = field(rule, key)) fields[archived] = texts(builder, value);
    if (const PlistValue* value = field(rule, probeKey)) fields[probeField] = probe(builder, value);
}

} // namespace

// When a rule is refused, the objects already added for it stay in the builder. That does no harm
// in storeService, whose builder is discarded with the error before anything is written.
PlistValue archiveRules(KeyedArchiveBuilder& builder, const PlistArray& rules) {
    static const std::vector<std::string> actions{"Connect", "Disconnect", "EvaluateConnection", "Ignore"};
    static const std::vector<std::string> interfaces{"Ethernet", "WiFi", "Cellular"};
    // Must keep the order of the actions, because the action number picks the class:
    // "EvaluateConnection" gives 3 and so classes[2].
    static const std::vector<std::string> classes{"NEOnDemandRuleConnect", "NEOnDemandRuleDisconnect",
                                                   "NEOnDemandRuleEvaluateConnection", "NEOnDemandRuleIgnore"};
    std::vector<PlistValue> archived;
    for (const PlistValue& element : rules) {
        const PlistDict* rule = element.asDictionary();
        if (!rule) unknownRule();
        // An unknown key is refused, not skipped: leaving out a condition would change when the
        // rule applies.
        for (const auto& [key, value] : *rule) {
            static const std::set<std::string> known{"Action", "InterfaceTypeMatch", "DNSServerAddressMatch",
                                                     "DNSSearchDomainMatch", "SSIDMatch", "URLStringProbe",
                                                     "ActionParameters"};
            if (!known.count(key)) unknownRule();
        }
        const std::int64_t action = position(field(*rule, "Action"), actions);
        PlistDict fields{{"Action", action}};
        // This key is optional, unlike "Action", so it is looked up first; position would throw
        // for a missing value.
        if (const PlistValue* interface = field(*rule, "InterfaceTypeMatch"))
            fields["InterfaceTypeMatch"] = position(interface, interfaces);
        archiveFields(builder, *rule, fields,
                      {{"DNSServerAddressMatch", "DNSServerAddressMatch"},
                       {"DNSSearchDomainMatch", "DNSSearchDomainMatch"},
                       {"SSIDMatch", "SSIDMatch"}},
                      "URLStringProbe", "ProbeURL");
        if (const PlistValue* parameters = field(*rule, "ActionParameters")) {
            // Parameters are accepted only with action 3, "EvaluateConnection"; beside another
            // action they refuse the rule.
            if (action != 3 || !parameters->asArray()) unknownRule();
            std::vector<PlistValue> connectionRules;
            for (const PlistValue& p : *parameters->asArray()) {
                const PlistDict* parameter = p.asDictionary();
                if (!parameter) unknownRule();
                for (const auto& [key, value] : *parameter) {
                    static const std::set<std::string> known{"DomainAction", "Domains", "RequiredDNSServers",
                                                             "RequiredURLStringProbe"};
                    if (!known.count(key)) unknownRule();
                }
                // These numbers come from their own list: "ConnectIfNeeded" is 1 and
                // "NeverConnect" is 2.
                PlistDict ruleFields{{"Action", position(field(*parameter, "DomainAction"),
                                                         {"ConnectIfNeeded", "NeverConnect"})}};
                // archiveFields would pass over a missing list in silence, so the required one is
                // checked here.
                if (!field(*parameter, "Domains")) unknownRule();
                archiveFields(builder, *parameter, ruleFields,
                              {{"Domains", "MatchDomains"}, {"RequiredDNSServers", "UseDNSServers"}},
                              "RequiredURLStringProbe", "ProbeURL");
                connectionRules.emplace_back(builder.object("NEEvaluateConnectionRule", std::move(ruleFields)));
            }
            fields["Rules"] = builder.array(std::move(connectionRules));
        }
        archived.emplace_back(builder.object(classes[static_cast<std::size_t>(action - 1)], std::move(fields)));
    }
    return builder.array(std::move(archived));
}

namespace {

// A builder of a file with no service: the root is an empty service dictionary.
KeyedArchiveBuilder withoutServices() {
    // The result has three objects: the placeholder at 0, the NSDictionary class record at 1 and
    // the empty dictionary at 2, which the root refers to.
    KeyedArchiveBuilder builder;
    builder.setRoot(builder.dictionary({}));
    return builder;
}

// Adds the service, or with `replace` puts it in place of the one with its identifier.
void storeService(const VPNServiceDefinition& service, bool replace) {
    std::filesystem::path file = path();
    // The empty builder serves when there is no file yet; otherwise the archive read from disk
    // takes its place.
    KeyedArchiveBuilder builder = withoutServices();
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        builder = KeyedArchiveBuilder::fromArchive(plist::parse(readFile(file), file.string()));
    }
    std::optional<PlistValue> root = builder.root();
    if (!root || !root->isUID()) {
        // An archive without a service dictionary gets one.
        root = builder.dictionary({});
        builder.setRoot(*root);
    }
    PlistValue& rootObject = builder.objectAt(root->asUID()->value);
    PlistValue* keys = rootObject.asDictionary() ? &(*rootObject.asDictionary())["NS.keys"] : nullptr;
    if (!keys || !keys->isArray()) throw PlatformError("The VPN configuration file has no service list.");
    std::string wanted = service.identifier;
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::optional<std::size_t> existing;
    for (std::size_t i = 0; i < keys->asArray()->size(); ++i) {
        const PlistValue& key = (*keys->asArray())[i];
        // A key is usually a reference to a string object, but a string stored in place is
        // accepted too. The count check keeps a reference past the objects from being looked up.
        const PlistValue* text = key.isUID() && key.asUID()->value < builder.count()
                                     ? &builder.objectAt(key.asUID()->value)
                                     : &key;
        if (text->asString() && *text->asString() == wanted) existing = i;
    }
    // This is where adding and replacing part: addService refuses an identifier that is already
    // there. A replacement that finds no match carries on and is added as a new service.
    if (existing && !replace)
        throw PlatformError("A VPN service with the identifier " + wanted + " exists already.");
    // A replacement is archived as a fresh set of objects too; the old set stays in the list until
    // dropUnreachable removes it.
    PlistUID configuration = archiveService(builder, service);
    PlistDict& rootDict = *builder.objectAt(root->asUID()->value).asDictionary();
    PlistValue& values = rootDict["NS.objects"];
    if (!values.isArray()) values = PlistArray{};
    if (existing) {
        // The position found among the keys is also the configuration's position among the values,
        // so a shorter value list means the two no longer pair up.
        if (*existing >= values.asArray()->size()) throw PlatformError("The VPN configuration file is damaged.");
        (*values.asArray())[*existing] = configuration;
    } else {
        PlistUID keyObject = builder.add(wanted);
        rootDict["NS.keys"].asArray()->push_back(keyObject);
        values.asArray()->push_back(configuration);
    }
    // The replaced service's objects, and any an earlier writer left, are referred to by nothing:
    // readers that take in every archived configuration would list them.
    builder.dropUnreachable();
    const std::string bytes = builder.binary();
    // Every reader parses the file with the checked parse: one it would refuse must never replace
    // a file it reads.
    try {
        plist::parse(bytes);
    } catch (const PlatformError&) {
        throw PlatformError("The VPN configuration file would be too large to read; it was left as it was.");
    }
    writeFileAtomically(file, bytes);
}

} // namespace

std::string emptyArchive() { return withoutServices().binary(); }

void addService(const VPNServiceDefinition& service) { storeService(service, false); }

void replaceService(const VPNServiceDefinition& service) { storeService(service, true); }

std::set<std::string> serviceIdentifiers() {
    const std::filesystem::path file = path();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    PlistValue archive = plist::parse(readFile(file), file.string());
    const PlistValue* top = archive.find("$top");
    const PlistValue* objects = archive.find("$objects");
    const PlistValue* root = top ? top->find("root") : nullptr;
    // Stricter than storeService, which gives an archive without a root a new dictionary: here
    // that is an error.
    if (!objects || !objects->asArray() || !root || !root->asUID())
        throw PlatformError("The VPN configuration file is not a keyed archive.");
    const PlistArray& all = *objects->asArray();
    // Follows a reference one step. A value stored in place stands for itself, and a reference
    // past the objects gives null, which the code below passes over.
    auto resolve = [&](const PlistValue& v) -> const PlistValue* {
        if (!v.asUID()) return &v;
        return v.asUID()->value < all.size() ? &all[v.asUID()->value] : nullptr;
    };
    const PlistValue* list = resolve(*root);
    const PlistValue* keys = list ? list->find("NS.keys") : nullptr;
    std::set<std::string> out;
    if (!keys || !keys->asArray()) return out;
    for (const PlistValue& key : *keys->asArray()) {
        const PlistValue* text = resolve(key);
        if (!text || !text->asString()) continue;
        std::string upper = *text->asString();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Identifiers that differ only in letter case become one entry in the set.
        out.insert(upper);
    }
    return out;
}

} // namespace VPNConfigurationFile
} // namespace tarnvik::platform
