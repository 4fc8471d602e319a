#include "platform/ProfileStore.h"

#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace tarnvik::platform::ProfileStore {

namespace fs = std::filesystem;

namespace {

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

fs::path ownerDirectory(const Owner& owner) {
    const fs::path store = directory();
    if (::mkdir(store.c_str(), 0755) != 0 && errno != EEXIST) throw PlatformError("Cannot create " + store.string());
    const fs::path dir = store / owner.name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw PlatformError("Cannot create " + dir.string());
    // A user reads their own profiles through their group; the computer's are root's alone.
    if (::chown(dir.c_str(), 0, owner.group) != 0 || ::chmod(dir.c_str(), owner.user ? 0750 : 0700) != 0) {
        throw PlatformError("Cannot prepare " + dir.string());
    }
    return dir;
}

} // namespace

Owner ownerNamed(const std::optional<std::string>& userName) {
    if (!userName) return {};
    const passwd* pw = ::getpwnam(userName->c_str());
    if (!pw) throw PlatformError("No such user: " + *userName);
    return Owner{*userName, pw->pw_gid, true};
}

fs::path directory() { return platform::path("/var/db/platform/profiles"); }

fs::path file(const Owner& owner, const std::string& identifier) {
    checkIdentifier(identifier);
    return directory() / owner.name / (identifier + ".plist");
}

void checkIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 200 || identifier[0] == '.' ||
        identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        throw PlatformError("Unusable profile identifier: " + identifier);
    }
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

void write(const Owner& owner, const std::string& identifier, const PlistDict& listed) {
    const fs::path path = ownerDirectory(owner) / (identifier + ".plist");
    checkIdentifier(identifier);
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << plist::toXML(listed);
        if (!out.flush()) throw PlatformError("Cannot write " + temporary.string());
    }
    if (::chown(temporary.c_str(), 0, owner.group) != 0 || ::chmod(temporary.c_str(), owner.user ? 0640 : 0600) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw PlatformError("Cannot install " + path.string());
    }
}

bool remove(const Owner& owner, const std::string& identifier) {
    const fs::path path = file(owner, identifier);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno != ENOENT) throw PlatformError("Cannot remove " + path.string());
    return false;
}

} // namespace tarnvik::platform::ProfileStore
