/*
 * Locates the running application's directory and answers lookups from its Info.plist and
 * localised string tables. A text lookup goes from the user's languages in the environment to the
 * .lproj directories that exist, then to one table file of the best match. Results are read on
 * first use and kept for the life of the object, so later changes to the files or the environment
 * go unnoticed. One mutex per object guards these caches. It is not recursive, so a method that
 * needs another cached result fetches it before locking.
 */
#include "platform/AppBundle.h"
#include "platform/FileContents.h"

#include "platform/PlistCodec.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace tarnvik::platform {
namespace {

// Guards the pointer, not the bundle: a caller that got the old shared_ptr from main() keeps it
// valid after setMainForTesting replaces it.
std::mutex mainMutex;
std::shared_ptr<const AppBundle> mainBundle;

std::filesystem::path programBundleLocation() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    std::filesystem::path macos = exe.parent_path();
    std::filesystem::path contents = macos.parent_path();
    std::filesystem::path bundle = contents.parent_path();
    // "/opt/X.app/Contents/MacOS/x" gives "/opt/X.app", while "/usr/bin/x" fails the test and
    // gives "/usr/bin".
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app")
        return bundle;
    return macos;
}

// A property-list file as a dictionary; nullopt when it is missing, unreadable or not a dictionary.
std::optional<PlistDict> readDictionary(const std::filesystem::path& file) {
    try {
        PlistValue value = plist::parse(readFile(file));
        // Returned as a copy, because the dictionary belongs to value, which ends with this block.
        if (const PlistDict* dict = value.asDictionary()) return *dict;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// "de_DE.UTF-8@euro" -> the names a localisation directory may have, best first.
std::vector<std::string> candidateNames(std::string language) {
    // "C.UTF-8" is cut to "C" and so yields no names; "de_DE.UTF-8@euro" becomes "de_DE" and
    // yields "de-DE", "de_DE", "de".
    language = language.substr(0, language.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") return {};
    std::vector<std::string> names;
    std::string dashed = language;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    names.push_back(dashed);
    if (dashed != language) names.push_back(language);
    std::size_t cut = dashed.find('-');
    if (cut != std::string::npos) names.push_back(dashed.substr(0, cut));
    return names;
}

std::vector<std::string> userLanguages() {
    std::vector<std::string> languages;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string text = list;
        std::size_t start = 0;
        // Empty parts are skipped: "sv::de" gives "sv" and "de". At the last part end is
        // text.size(), so start passes it and the loop stops.
        while (start <= text.size()) {
            std::size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) languages.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    // Only the first of these that is set and not empty counts, and it ranks after all entries of
    // LANGUAGE.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            languages.push_back(value);
            break;
        }
    }
    return languages;
}

} // namespace

AppBundle::AppBundle(std::filesystem::path location) : location_(std::move(location)) {}

std::shared_ptr<const AppBundle> AppBundle::main() {
    std::lock_guard lock(mainMutex);
    if (!mainBundle) mainBundle = std::make_shared<const AppBundle>(programBundleLocation());
    return mainBundle;
}

void AppBundle::setMainForTesting(std::optional<std::filesystem::path> location) {
    std::lock_guard lock(mainMutex);
    mainBundle = location ? std::make_shared<const AppBundle>(*location) : nullptr;
}

std::optional<PlistValue> AppBundle::infoValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A file that cannot be read is cached as an empty dictionary, so it is not tried again on
    // each call.
    if (!info_) info_ = readDictionary(location_ / "Contents" / "Info.plist").value_or(PlistDict{});
    auto it = info_->find(key);
    if (it == info_->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AppBundle::preferredLocalizations() const {
    // Must come before the lock: infoValue takes the same mutex.
    std::optional<PlistValue> region = infoValue("CFBundleDevelopmentRegion");
    std::lock_guard lock(mutex_);
    if (preferred_) return *preferred_;
    std::vector<std::string> available;
    std::error_code ec;
    // With an error code the iterator of a missing directory equals the end, so the loop is
    // skipped instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(resources(), ec)) {
        if (entry.path().extension() == ".lproj") available.push_back(entry.path().stem().string());
    }
    std::vector<std::string> preferred;
    auto add = [&](const std::string& name) {
        if (std::find(available.begin(), available.end(), name) != available.end() &&
            std::find(preferred.begin(), preferred.end(), name) == preferred.end())
            preferred.push_back(name);
    };
    for (const std::string& language : userLanguages()) {
        for (const std::string& name : candidateNames(language)) {
            std::size_t before = preferred.size();
            add(name);
            // One new name per language is enough. A name already listed adds nothing, so the
            // search goes on: if "de_DE" comes up twice and the bundle has both "de-DE" and "de",
            // the second turn adds "de".
            if (preferred.size() > before) break;
        }
    }
    // The region goes last and passes the same check, so the result is empty when the bundle has
    // neither a match nor this localisation.
    add(region && region->asString() ? *region->asString() : std::string("en"));
    preferred_ = preferred;
    return preferred;
}

// The reference stays valid after the lock is released, because std::map does not move its
// elements on insertion and nothing erases from tables_.
const AppBundle::Table& AppBundle::table(const std::string& name) const {
    std::vector<std::string> preferred = preferredLocalizations();
    std::lock_guard lock(mutex_);
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    Table table;
    // Only the best localisation is read: a key it lacks leads to the fallback, not to the next
    // language.
    if (!preferred.empty()) {
        std::filesystem::path file = resources() / (preferred.front() + ".lproj") / (name + ".strings");
        if (auto entries = readDictionary(file)) {
            for (auto& [key, value] : *entries) {
                // localizedString dereferences asString() without a check and relies on this
                // filter.
                if (!value.isString()) continue;
                table.longest = std::max(table.longest, key.size());
                table.entries.emplace(key, value);
            }
        }
    }
    return tables_.emplace(name, std::move(table)).first->second;
}

std::string AppBundle::localizedString(std::string_view key, const std::string& fallback,
                                       const std::string& tableName) const {
    const Table& entries = table(tableName);
    // A longer key cannot be in the table, so no std::string is built for it. For an empty table
    // longest is 0 and every non-empty key stops here.
    if (key.size() > entries.longest) return fallback;
    auto it = entries.entries.find(std::string(key));
    if (it == entries.entries.end()) return fallback;
    return *it->second.asString();
}

std::size_t AppBundle::longestKey() const { return table("Localizable").longest; }

} // namespace tarnvik::platform
