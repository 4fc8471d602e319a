// platformctl profiles ...: installs and removes configuration profiles in the store that the
// profiles stand-in lists (<root>/var/db/platform/profiles/<owner>/<identifier>.plist).
//
// A profile file (.mobileconfig, a property list) is kept in the form the listing prints: its
// "Payload..." keys become "Profile..." keys, each payload becomes one "ProfileItems" entry whose
// "Payload..." keys stay and whose other keys move into its "PayloadContent". Without --user the
// profile belongs to the computer ("_computerlevel", readable by root only); a user's profiles are
// readable by that user's group. "--verified" marks it as signed and verified.

#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/tools/platformctl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace tarnvik;
using tarnvik::platformctl::Invocation;
using tarnvik::platformctl::UsageError;

struct Owner {
    std::string name = "_computerlevel";
    gid_t group = 0;
    bool user = false;
};

Owner ownerFor(const std::optional<std::string>& userName) {
    if (!userName) return {};
    const passwd* pw = ::getpwnam(userName->c_str());
    if (!pw) throw PlatformError("No such user: " + *userName);
    return Owner{*userName, pw->pw_gid, true};
}

// Profile identifiers name the files; refuse anything that would leave the owner's directory.
void checkIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 200 || identifier[0] == '.' ||
        identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        throw PlatformError("Unusable profile identifier: " + identifier);
    }
}

std::string installDate() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

const std::string* stringAt(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

PlistDict listingForm(const PlistDict& profile, bool verified) {
    const std::string* identifier = stringAt(profile, "PayloadIdentifier");
    const std::string* uuid = stringAt(profile, "PayloadUUID");
    auto content = profile.find("PayloadContent");
    if (!identifier || !uuid || content == profile.end() || !content->second.asArray()) {
        throw PlatformError("Not a configuration profile: it needs PayloadIdentifier, PayloadUUID and PayloadContent");
    }
    PlistDict listed;
    listed["ProfileIdentifier"] = *identifier;
    listed["ProfileUUID"] = *uuid;
    listed["ProfileType"] = "Configuration";
    listed["ProfileInstallDate"] = installDate();
    for (const char* key : {"DisplayName", "Description", "Organization"}) {
        auto it = profile.find(std::string("Payload") + key);
        if (it != profile.end()) listed[std::string("Profile") + key] = it->second;
    }
    if (verified) listed["ProfileVerificationState"] = "verified";
    PlistArray items;
    for (const auto& element : *content->second.asArray()) {
        const PlistDict* payload = element.asDictionary();
        if (!payload) throw PlatformError("Not a configuration profile: a payload is not a dictionary");
        PlistDict item, inner;
        for (const auto& [key, value] : *payload) {
            if (key == "PayloadContent" && value.asDictionary()) {
                for (const auto& [k, v] : *value.asDictionary()) inner[k] = v;
            } else if (key.rfind("Payload", 0) == 0) {
                item[key] = value;
            } else {
                inner[key] = value;
            }
        }
        item["PayloadContent"] = std::move(inner);
        items.emplace_back(std::move(item));
    }
    listed["ProfileItems"] = std::move(items);
    return listed;
}

fs::path ownerDirectory(const Owner& owner) {
    const fs::path store = platform::path("/var/db/platform/profiles");
    if (::mkdir(store.c_str(), 0755) != 0 && errno != EEXIST) throw PlatformError("Cannot create " + store.string());
    const fs::path dir = store / owner.name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw PlatformError("Cannot create " + dir.string());
    // A user reads their own profiles through their group; the computer's are root's alone.
    if (::chown(dir.c_str(), 0, owner.group) != 0 || ::chmod(dir.c_str(), owner.user ? 0750 : 0700) != 0) {
        throw PlatformError("Cannot prepare " + dir.string());
    }
    return dir;
}

void writeProfile(const fs::path& path, const std::string& bytes, const Owner& owner) {
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) throw PlatformError("Cannot write " + temporary.string());
    }
    if (::chown(temporary.c_str(), 0, owner.group) != 0 || ::chmod(temporary.c_str(), owner.user ? 0640 : 0600) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw PlatformError("Cannot install " + path.string());
    }
}

int runProfiles(const Invocation& call) {
    const auto& args = call.args;
    if (args.size() < 2 || (args[0] != "install" && args[0] != "remove")) throw UsageError();
    std::optional<std::string> user;
    bool verified = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--user" && i + 1 < args.size()) {
            user = args[++i];
        } else if (args[i] == "--verified" && args[0] == "install") {
            verified = true;
        } else {
            throw UsageError();
        }
    }
    if (::geteuid() != 0) throw PlatformError("The profile store is changed by root only");
    const Owner owner = ownerFor(user);

    if (args[0] == "remove") {
        checkIdentifier(args[1]);
        const fs::path path = platform::path("/var/db/platform/profiles") / owner.name / (args[1] + ".plist");
        if (::unlink(path.c_str()) != 0) throw PlatformError("No such profile: " + args[1]);
        call.out << "removed " << args[1] << "\n";
        return 0;
    }

    std::ifstream in(args[1], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) throw PlatformError("Cannot read " + args[1]);
    const PlistValue profile = plist::parse(bytes.str());
    if (!profile.asDictionary()) throw PlatformError("Not a configuration profile: " + args[1]);
    const PlistDict listed = listingForm(*profile.asDictionary(), verified);
    const std::string identifier = *listed.at("ProfileIdentifier").asString();
    checkIdentifier(identifier);
    writeProfile(ownerDirectory(owner) / (identifier + ".plist"), plist::toXML(listed), owner);
    call.out << "installed " << identifier << " for " << owner.name << "\n";
    return 0;
}

const tarnvik::platformctl::VerbRegistration profilesVerb{
    "profiles", "profiles install FILE [--user NAME] [--verified] | remove IDENTIFIER [--user NAME]", runProfiles};

} // namespace
