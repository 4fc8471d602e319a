/*
 * Installs configuration profiles for users, removes listed ones and cleans up after installs that
 * were cut short. A profile's bytes pass through acceptable, ask puts the profile to the user, and
 * install writes its secrets, settings, profile file and VPN service. The records in ownersFile
 * tie these steps together: a record is marked pending before the other writes and completed after
 * the profile file is in place. recoverUnfinished reads the same records and undoes what is still
 * pending. The public functions read the whole record map, change it and write it back whole.
 */
#include "platform/ProfileInstallation.h"

#include "platform/AtomicFile.h"
#include "platform/AuthorizationAgent.h"
#include "platform/Descriptor.h"
#include "platform/DynamicStore.h"
#include "platform/FileContents.h"
#include "platform/Keychain.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"
#include "platform/ProfileStore.h"
#include "platform/VPNConfigurationFile.h"
#include "platform/VPNSimulation.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

namespace tarnvik::platform::ProfileInstallation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVPNPayload = "com.apple.vpn.managed";

const PlistValue* member(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both give empty text, so callers only need to test for
// empty.
std::string text(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    return value && value->asString() ? *value->asString() : std::string();
}

// Takes a boolean or a number, where any number but zero is true. A missing key or a value of
// another type, such as the text "true", counts as false.
bool flag(const PlistDict& dict, const std::string& key) {
    const PlistValue* value = member(dict, key);
    if (!value) return false;
    if (value->asBoolean()) return *value->asBoolean();
    const auto number = value->numeric();
    return number && *number != 0;
}

[[noreturn]] void refuse(const std::string& why) { throw PlatformError("Profile refused: " + why); }

// The values of a profile as it is held, every container and scalar counted.
std::size_t valueCount(const PlistValue& root) {
    // The walk keeps its own stack, so deep nesting does not use up the call stack. Dictionary
    // keys are not counted: {a: [1, 2]} gives 4, for the dictionary, the array and the two
    // numbers.
    std::size_t count = 0;
    std::vector<const PlistValue*> pending{&root};
    while (!pending.empty()) {
        const PlistValue* value = pending.back();
        pending.pop_back();
        ++count;
        if (const PlistArray* array = value->asArray())
            for (const PlistValue& element : *array) pending.push_back(&element);
        else if (const PlistDict* dict = value->asDictionary())
            for (const auto& [key, element] : *dict) pending.push_back(&element);
    }
    return count;
}

// What the rules become in the configuration file stays small: few rules, short lists.
void checkRuleBounds(const PlistArray& rules) {
    // The number of rules is checked before pointers to them are collected. The walk below then
    // applies kRuleListEntries to lists at every depth, including those held inside a rule's
    // dictionaries.
    if (rules.size() > kOnDemandRules) refuse("too many on-demand rules");
    std::vector<const PlistValue*> pending;
    for (const PlistValue& rule : rules) pending.push_back(&rule);
    while (!pending.empty()) {
        const PlistValue* value = pending.back();
        pending.pop_back();
        if (const PlistArray* list = value->asArray()) {
            if (list->size() > kRuleListEntries) refuse("an on-demand rule has a list that is too long");
            for (const PlistValue& element : *list) pending.push_back(&element);
        } else if (const PlistDict* dict = value->asDictionary()) {
            for (const auto& [key, element] : *dict) pending.push_back(&element);
        }
    }
}

std::string randomUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw PlatformError("Secure random bytes are not available.");
    // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits
    // random. A byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0x3F becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

struct Account {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
};

// The strings in pw point into buffer, so the name is copied into the Account before buffer goes
// away. A uid without a passwd entry is refused, so callers always get a filled account.
Account account(std::uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) refuse("the user has no account");
    return {uid, pw.pw_gid, pw.pw_name};
}

// The recorded profiles: identifier -> {"Owner": uid, "Service": ID, "PayloadUUID": UUID}.
PlistDict readOwners() {
    // No file yet means no records. A file that does not parse or is not a dictionary throws
    // instead of reading as empty, since the next writeOwners would otherwise replace every record
    // with a nearly empty map.
    std::error_code ec;
    if (!fs::exists(ownersFile(), ec)) return {};
    const PlistValue value = plist::parse(readFile(ownersFile()), ownersFile().string());
    if (!value.asDictionary()) throw PlatformError("The profile owner records are damaged.");
    return *value.asDictionary();
}

struct Recorded {
    // -1 stands for an entry without a readable owner. It equals no uid, so install refuses such
    // an identifier, and removeWritten, which acts on 0 and on positive owners, touches no profile
    // or Keychain file for it.
    std::int64_t owner = -1;
    std::string service;
    std::string payloadUUID;
    bool pending = false;
};

// Never fails: an entry of the wrong shape comes back with the defaults. Its pending is then
// false, so recoverUnfinished leaves it alone.
Recorded recorded(const PlistValue& entry) {
    Recorded out;
    const PlistDict* dict = entry.asDictionary();
    if (!dict) return out;
    if (const PlistValue* owner = member(*dict, "Owner"); owner && owner->numeric()) out.owner = static_cast<std::int64_t>(*owner->numeric());
    out.service = text(*dict, "Service");
    out.payloadUUID = text(*dict, "PayloadUUID");
    out.pending = flag(*dict, "Pending");
    return out;
}

PlistValue entryOf(std::int64_t owner, const std::string& service, const std::string& payloadUUID, bool pending) {
    PlistDict entry{{"Owner", PlistValue(owner)}, {"Service", PlistValue(service)}, {"PayloadUUID", PlistValue(payloadUUID)}};
    // The key is present only while the install is unfinished. A completed entry has no "Pending"
    // at all, which flag reads as false.
    if (pending) entry["Pending"] = PlistValue(true);
    return entry;
}

void writeOwners(const PlistDict& owners) { writeFileAtomically(ownersFile(), plist::toXML(owners), 0600); }

// Whether a service of the configuration file names this profile or VPN payload.
bool namedInConfiguration(const std::string& identifier, const std::string& payloadUUID) {
    std::error_code ec;
    if (!fs::exists(VPNConfigurationFile::path(), ec)) return false;
    const PlistValue archive = plist::parse(readFile(VPNConfigurationFile::path()), VPNConfigurationFile::path().string());
    const PlistValue* objects = archive.find("$objects");
    if (!objects || !objects->asArray()) throw PlatformError("The VPN configuration file is not a keyed archive.");
    const PlistArray& all = *objects->asArray();
    // In a keyed archive a field usually holds a UID, the index of the real value in $objects. An
    // index past the end gives empty text instead of a read outside the array. Text that is a
    // service UUID is brought to its canonical form, the form in which install passes payloadUUID.
    auto resolved = [&](const PlistValue* value) -> std::string {
        if (!value) return {};
        if (value->asUID()) value = value->asUID()->value < all.size() ? &all[value->asUID()->value] : nullptr;
        if (!value || !value->asString()) return {};
        std::string out = *value->asString();
        if (auto canonical = VPNSimulation::canonicalService(out)) out = *canonical;
        return out;
    };
    for (const PlistValue& object : all) {
        const PlistDict* dict = object.asDictionary();
        if (!dict || !dict->count("ProfileIdentifier")) continue;
        if (resolved(member(*dict, "ProfileIdentifier")) == identifier) return true;
        // An empty payloadUUID must not be compared: resolved also gives empty text for a service
        // without the key, and the two would match.
        if (!payloadUUID.empty() && resolved(member(*dict, "PayloadUUID")) == payloadUUID) return true;
    }
    return false;
}

// A secret may be held as data or as text, whose bytes are then used as they are. A value of
// another type gives no bytes, which storeSecrets treats as no secret.
PlistData bytesOf(const PlistValue& value) {
    if (const PlistData* data = value.asData()) return *data;
    const std::string* text = value.asString();
    return text ? PlistData(text->begin(), text->end()) : PlistData{};
}

// Replaces the service's items in the user's Keychain; the references of the new ones.
std::pair<std::optional<std::string>, std::optional<std::string>> storeSecrets(const Account& user,
                                                                              const std::string& service,
                                                                              const PlistDict& ipsec) {
    const fs::path file = KeychainFile::path(root(), user.name);
    // A directory that already exists is fine; any other failure stops the install before the
    // Keychain file is read.
    if (::mkdir(file.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
        throw PlatformError("Cannot create " + file.parent_path().string());
    std::vector<KeychainItem> items = KeychainFile::read(file, user.uid);
    // The old items go first, so a re-install or a retry under the same service does not pile up
    // duplicates. A secret that the new profile no longer has disappears too, because the file is
    // written back even when nothing is added. Items of other services stay.
    std::erase_if(items, [&](const KeychainItem& item) { return item.service == service; });
    // Slot 0 is the shared secret and slot 1 the password, in the order of accounts. A slot stays
    // unset when its secret is missing or empty, so the service definition then carries no
    // reference to a Keychain item.
    std::optional<std::string> references[2];
    const char* accounts[2] = {"SharedSecret", "XAuthPassword"};
    for (int i = 0; i < 2; ++i) {
        const PlistValue* secret = member(ipsec, accounts[i]);
        if (!secret) continue;
        PlistData data = bytesOf(*secret);
        if (data.empty()) continue;
        // The reference is created at its full length because RAND_bytes fills it in place. The
        // service definition later holds these same bytes, which link it to this item.
        KeychainItem item{PlistData(persistentReferenceLength), service, accounts[i], std::move(data)};
        if (RAND_bytes(item.reference.data(), static_cast<int>(item.reference.size())) != 1)
            throw PlatformError("Secure random bytes are not available.");
        references[i] = std::string(item.reference.begin(), item.reference.end());
        items.push_back(std::move(item));
    }
    KeychainFile::write(file, user.uid, user.gid, items);
    return {references[0], references[1]};
}

void putSetupKeys(const std::string& service, const std::string& name) {
    auto session = systemDynamicStore()->open("platformd-profiles", {});
    if (!session) throw PlatformError("Cannot open the dynamic store");
    const std::string key = "Setup:/Network/Service/" + service;
    if (!session->setValue(key, PlistDict{{"UserDefinedName", PlistValue(name)}}) ||
        !session->setValue(key + "/Interface", PlistDict{{"Type", PlistValue("IPSec")}}))
        throw PlatformError("Cannot write " + key + ": " + session->lastErrorDescription());
}

// The profile as the store keeps it: no secret value.
PlistDict withoutSecrets(PlistDict profile) {
    PlistValue* content = &profile["PayloadContent"];
    for (PlistValue& element : *content->asArray()) {
        PlistDict* payload = element.asDictionary();
        // The empty iterator is only a filler for an element that is not a dictionary. The test
        // below checks payload first, so that iterator is never compared.
        auto ipsec = payload ? payload->find("IPSec") : PlistDict::iterator{};
        if (!payload || ipsec == payload->end() || !ipsec->second.asDictionary()) continue;
        ipsec->second.asDictionary()->erase("SharedSecret");
        ipsec->second.asDictionary()->erase("XAuthPassword");
    }
    return profile;
}

// What a new install that never finished wrote: its profile file, its Keychain items, its
// simulation's settings and its setup keys (the configuration file gets the service only after the
// record is complete).
void removeWritten(const std::string& identifier, const Recorded& r) {
    // Each step accepts that its target may be missing, because the install can have stopped at
    // any point and an earlier undo may have got only part of the way. That lets the same record
    // be undone again.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // Owner 0 is what installListed records for a profile without a user, so its file is in the
    // scope of a default Owner. Such a profile has no Keychain items to remove.
    if (r.owner == 0) ProfileStore::remove(ProfileStore::Owner{}, identifier);
    if (r.owner > 0 && getpwuid_r(static_cast<uid_t>(r.owner), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        const Account user{static_cast<std::uint32_t>(r.owner), pw.pw_gid, pw.pw_name};
        ProfileStore::remove(ProfileStore::ownerNamed(user.name), identifier);
        const fs::path file = KeychainFile::path(root(), user.name);
        if (!r.service.empty() && fs::exists(file)) {
            std::vector<KeychainItem> items = KeychainFile::read(file, user.uid);
            // The Keychain file is rewritten only when an item was really removed.
            if (std::erase_if(items, [&](const KeychainItem& item) { return item.service == r.service; }))
                KeychainFile::write(file, user.uid, user.gid, items);
        }
    }
    // A record without a service comes from a profile without a VPN payload or from installListed,
    // neither of which writes settings or setup keys.
    if (r.service.empty()) return;
    VPNSimulation::removeSettings(r.service);
    auto session = systemDynamicStore()->open("platformd-profiles", {});
    if (!session) throw PlatformError("Cannot open the dynamic store");
    // The inner key goes before the one it sits under, the reverse of putSetupKeys. A key that is
    // already gone is not an error.
    for (const std::string& key : {"Setup:/Network/Service/" + r.service + "/Interface", "Setup:/Network/Service/" + r.service})
        if (!session->removeValue(key) && session->lastErrorStatus() != kStoreStatusNoKey)
            throw PlatformError("Cannot remove " + key + ": " + session->lastErrorDescription());
}

// Whether `name` is what a writer killed midway left of a file `isBase` accepts: "<base>.tmp-<digits>"
// (whole-file replacement), ".<base>.<6 or 16 random characters>" (the Keychain's and the state's
// writers) or "<base>.new" (the profile store's earlier writer).
bool leftover(const std::string& name, const std::function<bool(const std::string&)>& isBase) {
    auto all = [](const std::string& part, int (*test)(int)) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
    };
    // The three forms give back the base name for isBase to judge: "a.plist.new",
    // "a.plist.tmp-123" and ".a.plist.Ab12Cd" all yield "a.plist". A name ending in ".new" is
    // decided here and never tried against the other forms.
    if (name.size() > 4 && name.ends_with(".new")) return isBase(name.substr(0, name.size() - 4));
    if (const auto at = name.rfind(".tmp-"); at != std::string::npos && at > 0 && all(name.substr(at + 5), ::isdigit))
        return isBase(name.substr(0, at));
    const auto dot = name.rfind('.');
    // The last dot must separate a base of at least one character from the suffix. A plain hidden
    // name such as ".abcdef" has its only dot at 0 and is kept.
    if (name[0] != '.' || dot == std::string::npos || dot < 2) return false;
    const std::string suffix = name.substr(dot + 1);
    return (suffix.size() == 6 || suffix.size() == 16) && all(suffix, ::isalnum) && isBase(name.substr(1, dot - 1));
}

void removeLeftovers(const fs::path& directory, const std::function<bool(const std::string&)>& isBase) {
    // O_NOFOLLOW refuses a directory that is itself a symbolic link, and the files are unlinked
    // relative to this descriptor, so they are removed from the directory that was opened even if
    // the path changes meanwhile. A directory that cannot be opened is skipped.
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.get() < 0) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        // With flags 0 this removes files and links but not directories. A failed removal is
        // ignored and the file stays for the next run.
        if (leftover(name, isBase)) ::unlinkat(dir.get(), name.c_str(), 0);
    }
}

} // namespace

void recoverUnfinished() {
    auto plistFile = [](const std::string& base) { return base.size() > 6 && base.ends_with(".plist"); };
    auto named = [](const fs::path& file) { return [name = file.filename().string()](const std::string& base) { return base == name; }; };
    removeLeftovers(ownersFile().parent_path(), named(ownersFile()));
    removeLeftovers(VPNSimulation::settingsFile().parent_path(), named(VPNSimulation::settingsFile()));
    removeLeftovers(VPNConfigurationFile::path().parent_path(), named(VPNConfigurationFile::path()));
    // Only the directory is wanted, so the user name "x" is a filler that parent_path drops. Any
    // name ending in ".plist" counts as a base here, since each user has their own file.
    removeLeftovers(KeychainFile::path(root(), "x").parent_path(), plistFile);
    std::error_code ec;
    for (const auto& scope : fs::directory_iterator(ProfileStore::directory(), ec))
        if (scope.is_directory() && !scope.is_symlink()) removeLeftovers(scope.path(), plistFile);

    PlistDict owners = readOwners();
    bool changed = false;
    for (auto it = owners.begin(); it != owners.end();) {
        const Recorded r = recorded(it->second);
        if (!r.pending) {
            ++it;
            continue;
        }
        // If this throws, the records are not written, so everything undone so far is still
        // pending on disk and is simply undone again on the next run.
        removeWritten(it->first, r);
        it = owners.erase(it);
        changed = true;
    }
    if (changed) writeOwners(owners);
}

void installListed(const ProfileStore::Owner& owner, const PlistDict& listed) {
    const std::string identifier = text(listed, "ProfileIdentifier");
    std::string payloadUUID;
    if (const PlistValue* items = member(listed, "ProfileItems"); items && items->asArray())
        for (const PlistValue& item : *items->asArray())
            if (const PlistDict* payload = item.asDictionary(); payload && text(*payload, "PayloadType") == kVPNPayload)
                if (auto canonical = VPNSimulation::canonicalService(text(*payload, "PayloadUUID"))) payloadUUID = *canonical;
    PlistDict owners = readOwners();
    const std::int64_t ownerID = owner.user ? static_cast<std::int64_t>(owner.uid) : 0;
    // A pending record counts as fresh, as it belongs to an install that never finished. The count
    // is tested first, so owners[identifier] does not add an entry here.
    const bool fresh = !owners.count(identifier) || recorded(owners[identifier]).pending;
    if (fresh) {
        owners[identifier] = entryOf(ownerID, "", payloadUUID, true);
        writeOwners(owners);
    }
    ProfileStore::write(owner, identifier, listed);
    // The service already recorded is carried over, so relisting a profile that install had set up
    // does not lose its link to the VPN service. For a fresh one it is the empty text written
    // above.
    owners[identifier] = entryOf(ownerID, recorded(owners[identifier]).service, payloadUUID, false);
    writeOwners(owners);
}

bool removeListed(const ProfileStore::Owner& owner, const std::string& identifier) {
    // The file goes first and the record after it. The record is dropped only when it belongs to
    // this owner, since the same identifier may be recorded for someone else. The result tells
    // only what the store's removal reported.
    const bool removed = ProfileStore::remove(owner, identifier);
    PlistDict owners = readOwners();
    const std::int64_t ownerID = owner.user ? static_cast<std::int64_t>(owner.uid) : 0;
    if (auto it = owners.find(identifier); it != owners.end() && recorded(it->second).owner == ownerID) {
        owners.erase(it);
        writeOwners(owners);
    }
    return removed;
}

fs::path agentProgram() { return root() / "var/db/platform/profile-agent"; }
fs::path ownersFile() { return platform::path("/var/db/platform/profile-owners.plist"); }

// Returns nothing for input that cannot be installed, and turns parse and identifier errors into
// that same answer. What it does return has an array of dictionaries as PayloadContent, which
// install dereferences without checking.
std::optional<PlistDict> acceptable(const std::string& bytes) {
    // A signed profile is a CMS envelope, not a property list.
    if (bytes.empty() || bytes.size() > kProfileBytes || static_cast<unsigned char>(bytes[0]) == 0x30) return std::nullopt;
    PlistValue value;
    try {
        // The size of the input does not bound the parsed size, because a binary list can refer to
        // one object many times. Values and expanded bytes therefore have limits of their own.
        value = plist::parse(bytes, plist::ParseLimits{kProfileValues, 4 * kProfileBytes});
    } catch (const PlatformError&) {
        return std::nullopt;
    }
    const PlistDict* profile = value.asDictionary();
    if (!profile) return std::nullopt;
    const PlistValue* content = member(*profile, "PayloadContent");
    const std::string identifier = text(*profile, "PayloadIdentifier");
    if (!content || !content->asArray() || text(*profile, "PayloadUUID").empty()) return std::nullopt;
    try {
        ProfileStore::checkIdentifier(identifier);
    } catch (const PlatformError&) {
        return std::nullopt;
    }
    for (const PlistValue& payload : *content->asArray())
        if (!payload.asDictionary()) return std::nullopt;
    return *profile;
}

Answer ask(std::uint32_t user, const PlistDict& profile, double timeoutSeconds) {
    const std::string name = text(profile, "PayloadDisplayName");
    const auto status = runAgentProgram(agentProgram(), {userName(user), name, text(profile, "PayloadIdentifier")},
                                        timeoutSeconds, user);
    // Approval needs exactly 0 and ignoring exactly 2. Any other result declines, so a failing
    // agent never installs a profile.
    if (status == 0) return Answer::Approve;
    if (status == 2) return Answer::Ignore;
    return Answer::Decline;
}

// The profile must have the shape acceptable guarantees. All refusals come before the first write;
// after that, the record, the secrets and settings, the profile file, the completed record and the
// configuration file are written in this order.
std::string install(std::uint32_t uid, const PlistDict& profile) {
    const Account user = account(uid);
    const ProfileStore::Owner owner = ProfileStore::ownerNamed(user.name);
    const std::string identifier = text(profile, "PayloadIdentifier");
    ProfileStore::checkIdentifier(identifier);
    // Starts at 1 for the profile dictionary itself, because valueCount is run only on its
    // members.
    std::size_t values = 1;
    for (const auto& [key, value] : profile) values += valueCount(value);
    if (values > kProfileValues) refuse("the profile is too large");

    const PlistDict* vpn = nullptr;
    for (const PlistValue& element : *profile.at("PayloadContent").asArray()) {
        const PlistDict* payload = element.asDictionary();
        if (!payload || text(*payload, "PayloadType") != kVPNPayload) continue;
        if (vpn) refuse("more than one VPN payload");
        vpn = payload;
    }
    std::string payloadUUID;
    if (vpn) {
        auto canonical = VPNSimulation::canonicalService(text(*vpn, "PayloadUUID"));
        if (!canonical) refuse("the VPN payload has no UUID");
        payloadUUID = *canonical;
    }

    PlistDict owners = readOwners();
    std::error_code ec;
    std::optional<Recorded> mine;
    std::size_t count = 0;
    for (const auto& [recordedIdentifier, entry] : owners) {
        const Recorded r = recorded(entry);
        if (recordedIdentifier == identifier) {
            if (r.owner != static_cast<std::int64_t>(uid)) refuse("the identifier belongs to another owner");
            // The user's own record is remembered but not counted, so a re-install still passes
            // when the limit is reached. With a limit of 3 and this profile among the user's 3,
            // count is 2.
            mine = r;
            continue;
        }
        if (r.owner == static_cast<std::int64_t>(uid)) ++count;
        if (!payloadUUID.empty() && r.payloadUUID == payloadUUID) refuse("the VPN payload belongs to another profile");
    }
    // A profile file of the user's own scope without a record is an install that never finished: the
    // record is written first.
    if (!mine && (fs::exists(ProfileStore::file(ProfileStore::Owner{}, identifier), ec) ||
                  namedInConfiguration(identifier, payloadUUID)))
        refuse("the identifier is in use");
    if (count >= kProfilesPerUser) refuse("the user has the most profiles allowed");

    // A re-install, or a retry after a pending record, keeps the recorded service. Its Keychain
    // items, settings and configuration entry are then replaced instead of being created under a
    // second ID.
    std::string service = mine ? mine->service : std::string();
    std::optional<VPNServiceDefinition> definition;
    const PlistDict* ipsec = nullptr;
    if (vpn) {
        if (service.empty()) {
            const auto existing = VPNConfigurationFile::serviceIdentifiers();
            do service = randomUUID();
            while (existing.count(service));
        }
        const PlistValue* ipsecValue = member(*vpn, "IPSec");
        // An empty dictionary stands in when the payload has no IPSec settings, so the lookups
        // below give empty text and false without null checks. It is static because ipsec points
        // to it until storeSecrets has run.
        static const PlistDict none;
        ipsec = ipsecValue && ipsecValue->asDictionary() ? ipsecValue->asDictionary() : &none;
        definition = VPNServiceDefinition{service, text(*vpn, "UserDefinedName"), text(*ipsec, "RemoteAddress"),
                                          text(*ipsec, "LocalIdentifier"), text(*ipsec, "XAuthName")};
        if (definition->name.empty()) definition->name = text(profile, "PayloadDisplayName");
        definition->ipsec = text(*vpn, "VPNType") == "IPSec";
        // Only the exact text "Certificate" gives 1; a missing or different method gives 2.
        definition->authenticationMethod = text(*ipsec, "AuthenticationMethod") == "Certificate" ? 1 : 2;
        definition->disconnectOnSleep = flag(*ipsec, "DisconnectOnSleep");
        definition->onDemand = flag(*ipsec, "OnDemandEnabled");
        if (const PlistValue* rules = member(*ipsec, "OnDemandRules")) {
            if (!rules->asArray()) refuse("the on-demand rules are not a list");
            checkRuleBounds(*rules->asArray());
            definition->onDemandRules = *rules->asArray();
        }
        definition->profileIdentifier = identifier;
        definition->payloadUUID = payloadUUID;
        // The rules are archived before anything is written, so a refusal leaves nothing behind.
        KeyedArchiveBuilder check;
        if (!definition->onDemandRules.empty()) VPNConfigurationFile::archiveRules(check, definition->onDemandRules);
    }

    // A new install is recorded as pending before anything else is written: a kill leaves a record
    // that platformd's start undoes, and the same user's retry finds the service and its Keychain
    // items and replaces them.
    const bool fresh = !mine || mine->pending;
    const std::int64_t ownerID = static_cast<std::int64_t>(uid);
    if (fresh) {
        owners[identifier] = entryOf(ownerID, service, payloadUUID, true);
        writeOwners(owners);
    }
    try {
        if (definition) {
            auto [sharedSecret, password] = storeSecrets(user, service, *ipsec);
            definition->sharedSecretReference = sharedSecret;
            definition->passwordReference = password;
            // Only a literal IPv4 address is passed to the simulation. For a host name inet_pton
            // does not return 1, and the settings stay as they were.
            in_addr ignored{};
            if (inet_pton(AF_INET, definition->server.c_str(), &ignored) == 1)
                VPNSimulation::updateSettings(service, [&](VPNSimulationSettings& s) { s.server = definition->server; });
            putSetupKeys(service, definition->name);
        }
        ProfileStore::write(owner, identifier, ProfileStore::listingForm(withoutSecrets(profile), false));
        // The record loses its pending mark only once the profile file is written, so a stop
        // before this point is still undone at the next start.
        owners[identifier] = entryOf(ownerID, service, payloadUUID, false);
        writeOwners(owners);
    } catch (...) {
        // Only a fresh install is undone. For a re-install, the removal would take away the
        // profile and secrets of an install that had already been completed.
        if (fresh) {
            try {
                removeWritten(identifier, Recorded{ownerID, service, payloadUUID, true});
                owners.erase(identifier);
                writeOwners(owners);
            } catch (const PlatformError&) {
                // platformd's next start undoes the pending record.
            }
        }
        // Rethrows the first error, also when the undo above failed, because the inner handler has
        // ended by then.
        throw;
    }
    // Last: a reader that sees the service must also find its profile listed and owned, or it
    // takes the service for one without a profile and a re-install makes another service.
    if (definition) VPNConfigurationFile::replaceService(*definition);
    // For a profile without a VPN payload this is the service of its earlier record, or empty text
    // when there was none.
    return service;
}

} // namespace tarnvik::platform::ProfileInstallation
