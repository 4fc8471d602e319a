#pragma once
// The application bundle: "<name>.app/Contents/" with Info.plist, Resources/ and the localisation
// tables "Resources/<language>.lproj/<table>.strings" (property lists of text to text).

#include "platform/PropertyList.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::platform {

class AppBundle {
public:
    explicit AppBundle(std::filesystem::path location);
    AppBundle(const AppBundle&) = delete;
    AppBundle& operator=(const AppBundle&) = delete;

    // The bundle of the running program: the "<name>.app" that holds it as Contents/MacOS/<program>;
    // otherwise the program's own directory, which has no information list and no tables.
    static std::shared_ptr<const AppBundle> main();
    // Tests only: make the bundle at location the main bundle (nullopt: back to the program's).
    static void setMainForTesting(std::optional<std::filesystem::path> location);

    const std::filesystem::path& location() const { return location_; }
    std::filesystem::path resources() const { return location_ / "Contents" / "Resources"; }

    // An entry of Contents/Info.plist; nullopt when missing (also when the file is unreadable).
    std::optional<PlistValue> infoValue(const std::string& key) const;

    // The bundle's localisations that match the user's preferred languages (LANGUAGE, LC_ALL,
    // LC_MESSAGES, LANG), best first; else its development region when the bundle has it.
    std::vector<std::string> preferredLocalizations() const;

    // The entry of key in the table of the best localisation, or fallback.
    std::string localizedString(std::string_view key, const std::string& fallback,
                                const std::string& table = "Localizable") const;
    // The length in bytes of the longest key of the default table.
    std::size_t longestKey() const;

private:
    struct Table {
        PlistDict entries;
        std::size_t longest = 0;
    };
    const Table& table(const std::string& name) const;

    std::filesystem::path location_;
    mutable std::mutex mutex_;
    mutable std::optional<PlistDict> info_;
    mutable std::optional<std::vector<std::string>> preferred_;
    mutable std::map<std::string, Table> tables_;
};

} // namespace tarnvik::platform
