// Stand-in for /usr/bin/profiles: lists the installed configuration profiles.
//
//     profiles list|show [-type configuration] [-user NAME] [-output stdout-xml]
//
// The profiles live in <root>/var/db/platform/profiles/<owner>/<identifier>.plist, one file per
// profile in the form the listing prints it; the owner is a user name or "_computerlevel" for the
// computer. `platformctl profiles install` writes them. With "-output stdout-xml" the listing is an
// XML property list: owner -> array of profile dictionaries ("list" and "show" print the same).
// Without "-user" it covers the caller's own profiles and, for root, the computer's; only root may
// name another user. Everything read must be root's (a user's scope and its files: root's or that
// user's) and writable by nobody else.

#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarnvik;

constexpr const char* usage = "usage: profiles list|show [-type configuration] [-user NAME] [-output stdout-xml]";

struct Failure {
    std::string text;
};

// Root's, or the owner's own (a user's scope and its files), and writable by nobody else.
bool trusted(const struct stat& st, uid_t owner) {
    return (st.st_uid == 0 || st.st_uid == owner) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

void requireTrusted(const fs::path& path, bool directory, uid_t owner = 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Failure{"cannot read " + path.string() + ": " + std::strerror(errno)};
    const bool rightType = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!rightType || !trusted(st, owner)) throw Failure{"untrusted profile store: " + path.string()};
}

// A profile file of a directory that its owner controls: no link followed, no FIFO waited for,
// and no more than a profile can become.
std::string readProfileFile(const fs::path& file, uid_t owner) {
    constexpr off_t kMaxBytes = 4 * 1024 * 1024;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure{"untrusted profile store: " + file.string()};
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st, owner) && st.st_size <= kMaxBytes;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        ok = bytes.size() <= static_cast<std::size_t>(kMaxBytes);
    }
    ::close(fd);
    if (!ok) throw Failure{"untrusted profile store: " + file.string()};
    return bytes;
}

std::optional<std::string> userName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    if (!pw) return std::nullopt;
    return std::string(pw->pw_name);
}

// The profiles of one owner, in the order of their file names.
PlistArray profilesOf(const fs::path& store, const std::string& owner) {
    const fs::path dir = store / owner;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
    const passwd* pw = owner == "_computerlevel" ? nullptr : ::getpwnam(owner.c_str());
    const uid_t uid = pw ? pw->pw_uid : 0;
    requireTrusted(dir, true, uid);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".plist") files.push_back(entry.path());
    }
    if (ec) throw Failure{"cannot read " + dir.string() + ": " + ec.message()};
    std::sort(files.begin(), files.end());
    PlistArray profiles;
    for (const auto& file : files) {
        const std::string bytes = readProfileFile(file, uid);
        // One damaged profile is named and left out; the owner's others are still listed.
        std::optional<PlistValue> profile;
        try {
            profile = plist::parse(bytes);
        } catch (const std::exception& error) {
            std::cerr << "profiles: " << file.string() << " is left out: " << error.what() << "\n";
            continue;
        }
        if (!profile->isDictionary()) {
            std::cerr << "profiles: " << file.string() << " is left out: not a profile\n";
            continue;
        }
        profiles.push_back(std::move(*profile));
    }
    return profiles;
}

std::string textOf(const PlistValue* value) { return value && value->asString() ? *value->asString() : ""; }

int run(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "list" && args[0] != "show")) throw Failure{usage};
    std::optional<std::string> user;
    bool xml = false;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) throw Failure{usage};
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "-type") {
            if (value != "configuration") throw Failure{"only -type configuration is supported"};
        } else if (option == "-user") {
            user = value;
        } else if (option == "-output") {
            if (value != "stdout-xml") throw Failure{"only -output stdout-xml is supported"};
            xml = true;
        } else {
            throw Failure{usage};
        }
    }

    const bool root = ::geteuid() == 0;
    std::vector<std::string> owners;
    if (user) {
        if (!::getpwnam(user->c_str())) throw Failure{"no such user: " + *user};
        if (!root && userName(::geteuid()) != user) throw Failure{"only root may list another user's profiles"};
        owners.push_back(*user);
    } else {
        if (auto self = userName(::geteuid())) owners.push_back(*self);
        if (root) owners.push_back("_computerlevel");
    }

    const fs::path store = platform::path("/var/db/platform/profiles");
    PlistDict listing;
    struct stat st {};
    if (::lstat(store.c_str(), &st) == 0 || errno != ENOENT) {
        requireTrusted(store, true);
        for (const auto& owner : owners) {
            PlistArray profiles = profilesOf(store, owner);
            if (!profiles.empty()) listing[owner] = std::move(profiles);
        }
    }

    if (xml) {
        std::cout << plist::toXML(listing);
    } else if (listing.empty()) {
        std::cout << "There are no configuration profiles installed\n";
    } else {
        for (const auto& [owner, profiles] : listing) {
            for (const auto& profile : *profiles.asArray()) {
                std::cout << owner << ": " << textOf(profile.find("ProfileIdentifier")) << " ("
                          << textOf(profile.find("ProfileUUID")) << ")\n";
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run({argv + 1, argv + argc});
    } catch (const Failure& failure) {
        std::cerr << "profiles: " << failure.text << "\n";
    } catch (const std::exception& error) {
        std::cerr << "profiles: " << error.what() << "\n";
    }
    return 1;
}
