/*
 * Turns a configuration profile into its listed form and keeps each profile as one property-list
 * file in a directory per owner. listingForm builds the dictionary that write stores; write and
 * remove first check the identifier, because it becomes a file name, and then work relative to an
 * open directory descriptor. Only write creates directories, through ownerDirectory, while remove
 * takes a missing one as nothing to remove. No state stays in memory between calls, and refusals
 * and system errors are thrown as PlatformError.
 */
#include "platform/ProfileStore.h"

#include "platform/Descriptor.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarnvik::platform::ProfileStore {

namespace fs = std::filesystem;

namespace {

std::string installDate() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    // The offset is literal text and holds only because the fields come from gmtime_r, in UTC.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// Null means either that the key is missing or that its value is not a string.
const std::string* stringAt(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

// Reads errno, so nothing that may change it can run between the failing call and this one.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw PlatformError(what + " " + path.string() + ": " + std::strerror(errno));
}

// The owner's directory, made and kept the owner's alone (a user's: that user's, 0700; the
// computer's: root's, 0700), opened without following a link. A user controls what is in their
// directory, so root touches it only through this descriptor (the caller closes it).
int ownerDirectory(const Owner& owner) {
    const fs::path store = directory();
    // EEXIST counts as success, so later installs reuse the directory. mkdir makes a single level,
    // so the parent must already exist.
    if (::mkdir(store.c_str(), 0755) != 0 && errno != EEXIST) fail("Cannot create", store);
    const fs::path dir = store / owner.name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("Cannot create", dir);
    Descriptor fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    // Checks and repairs go through the descriptor, so they apply to the directory actually
    // opened, whatever its name refers to later. Each repair runs only where something differs:
    // mode 0755 is set to 0700, and so is 01700, because the mask includes the sticky and set-ID
    // bits.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ((st.st_uid != owner.uid || st.st_gid != owner.group) && ::fchown(fd.get(), owner.uid, owner.group) != 0) ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0))
        fail("Cannot prepare", dir);
    return fd.release();
}

} // namespace

Owner ownerNamed(const std::optional<std::string>& userName) {
    if (!userName) return {};
    // The result points to storage that a later lookup may overwrite, so the IDs are copied out
    // before returning.
    const passwd* pw = ::getpwnam(userName->c_str());
    if (!pw) throw PlatformError("No such user: " + *userName);
    return Owner{*userName, pw->pw_uid, pw->pw_gid, true};
}

fs::path directory() { return platform::path("/var/db/platform/profiles"); }

fs::path file(const Owner& owner, const std::string& identifier) {
    checkIdentifier(identifier);
    return directory() / owner.name / (identifier + ".plist");
}

void checkIdentifier(const std::string& identifier) {
    // Refusing a leading dot rules out "." and ".." and keeps profile names apart from the dotted
    // temporary names in write. With 200 bytes at most, the longest temporary name is 1 + 206 + 1
    // + 16 = 224 bytes. The explicit length 2 keeps the NUL in the searched set.
    if (identifier.empty() || identifier.size() > 200 || identifier[0] == '.' ||
        identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        throw PlatformError("Unusable profile identifier: " + identifier);
    }
}

PlistDict listingForm(const PlistDict& profile, bool verified) {
    const std::string* identifier = stringAt(profile, "PayloadIdentifier");
    const std::string* uuid = stringAt(profile, "PayloadUUID");
    auto content = profile.find("PayloadContent");
    // An empty PayloadContent array is accepted and gives an empty ProfileItems.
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
        // For example, {PayloadType: T, PayloadContent: {A: 1}, B: 2} becomes {PayloadType: T,
        // PayloadContent: {A: 1, B: 2}}.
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
    checkIdentifier(identifier);
    const Descriptor dir{ownerDirectory(owner)};
    const std::string name = identifier + ".plist";
    const fs::path path = directory() / owner.name / name;
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) throw PlatformError("Secure random bytes are not available.");
    std::string temporary = "." + name + ".";
    for (unsigned char byte : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        temporary += hex;
    }
    const std::string bytes = plist::toXML(listed);
    // The temporary file lies in the same directory, so the rename below replaces an old profile
    // in one step and readers never see half a file.
    Descriptor out{::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    // The umask can narrow the mode given to openat; fchmod sets it exactly.
    bool written = out.get() >= 0 && ::fchown(out.get(), owner.uid, owner.group) == 0 && ::fchmod(out.get(), 0600) == 0;
    // A write may take only part of the bytes, so the loop continues from done and retries when a
    // signal interrupts it.
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<std::size_t>(n);
    }
    // The contents are synced before the rename gives them the final name. Closing by hand lets a
    // close error count as failure, and release prevents a second close.
    written = written && ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
    if (!written || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        // unlinkat may overwrite errno, which fail still has to report.
        const int error = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        errno = error;
        fail("Cannot install", path);
    }
}

bool remove(const Owner& owner, const std::string& identifier) {
    checkIdentifier(identifier);
    const fs::path dir = directory() / owner.name;
    Descriptor fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        fail("Cannot open", dir);
    }
    // Removes the directory entry itself, so a link of that name goes and its target stays.
    if (::unlinkat(fd.get(), (identifier + ".plist").c_str(), 0) == 0) return true;
    if (errno != ENOENT) fail("Cannot remove", dir / (identifier + ".plist"));
    return false;
}

} // namespace tarnvik::platform::ProfileStore
