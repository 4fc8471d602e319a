#pragma once
// The configuration profile store that the profiles stand-in lists:
// <root>/var/db/platform/profiles/<owner>/<identifier>.plist, each file in the form the listing
// prints. The computer's profiles ("_computerlevel") are root's alone; a user's directory and its
// files are that user's alone (0700 and 0600), written by root through a descriptor of the
// directory, never following a link.

#include "platform/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarnvik::platform::ProfileStore {

struct Owner {
    std::string name = "_computerlevel";
    uid_t uid = 0;
    gid_t group = 0;
    bool user = false;
};

// The computer without a name; throws PlatformError for an unknown user.
Owner ownerNamed(const std::optional<std::string>& userName);

std::filesystem::path directory();
std::filesystem::path file(const Owner& owner, const std::string& identifier);

// Profile identifiers name the files: throws PlatformError for one that would leave the owner's
// directory.
void checkIdentifier(const std::string& identifier);

// The listed form of a profile: its "Payload..." keys become "Profile..." keys, each payload one
// "ProfileItems" entry whose "Payload..." keys stay and whose other keys move into its
// "PayloadContent". Throws PlatformError for a dictionary that is no configuration profile.
PlistDict listingForm(const PlistDict& profile, bool verified);

// Root only: writes the listed profile into the owner's directory, replacing one of the identifier.
void write(const Owner& owner, const std::string& identifier, const PlistDict& listed);
// Root only: removes the owner's profile of the identifier; false when there was none.
bool remove(const Owner& owner, const std::string& identifier);

} // namespace tarnvik::platform::ProfileStore
