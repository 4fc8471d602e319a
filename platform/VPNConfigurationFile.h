#pragma once
// The simulated VPN configuration file "/Library/Preferences/com.apple.networkextension.plist":
// a keyed archive whose root is a dictionary from service UUID to an archived configuration.

#include "platform/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik::platform {

// The 16 bytes of a UUID text (8-4-4-4-12 hexadecimal digits, either case); nullopt otherwise.
std::optional<PlistData> uuidBytes(const std::string& text);

// Builds keyed archives: "$objects" with the null placeholder at index 0, objects referring to
// each other by UID, one class record per class name.
class KeyedArchiveBuilder {
public:
    KeyedArchiveBuilder();
    // Continues an existing archive (its "$objects" and "$top" are kept).
    static KeyedArchiveBuilder fromArchive(const PlistValue& archive);

    // Appends any value as an object.
    PlistUID add(PlistValue object);
    // An object of a class: the fields plus "$class" referring to the class record.
    PlistUID object(const std::string& className, PlistDict fields);
    PlistUID array(std::vector<PlistValue> elements);
    PlistUID dictionary(const std::vector<std::pair<std::string, PlistValue>>& entries);
    // 16 bytes of the canonical UUID text; nullopt when the text is not a UUID.
    std::optional<PlistUID> uuid(const std::string& text);
    PlistUID url(const std::string& relative, std::optional<PlistValue> base = std::nullopt);
    static PlistValue nullReference() { return PlistUID{0}; }

    // Keeps only the objects that "$top" reaches (and the null placeholder), in their order, with
    // every reference renumbered; throws PlatformError for a reference past the objects.
    void dropUnreachable();

    void setRoot(PlistValue root);
    std::optional<PlistValue> root() const;
    PlistValue& objectAt(std::uint64_t uid) { return objects_.at(uid); }
    std::size_t count() const { return objects_.size(); }

    PlistValue archive() const;
    std::string binary() const;
    std::string xml() const;

private:
    PlistArray objects_;
    PlistDict top_;
    std::map<std::string, PlistUID> classes_;
};

// One VPN service as the simulated system stores it.
struct VPNServiceDefinition {
    std::string identifier; // service UUID
    std::string name;
    std::string server;
    std::string group;      // local identifier
    std::string username;
    bool ipsec = true;      // false: another protocol class
    std::int64_t authenticationMethod = 2; // 2: shared secret
    std::optional<std::string> sharedSecretReference{}; // persistent references, never the secret
    std::optional<std::string> passwordReference{};
    std::optional<std::string> profileIdentifier{}; // installed by this profile
    std::optional<std::string> payloadUUID{};
    bool onDemand = false;
    bool disconnectOnSleep = false;
    // The rule dictionaries of a profile's VPN payload ("OnDemandRules"); archived as rule objects.
    PlistArray onDemandRules{};
};

namespace VPNConfigurationFile {

// Where the file is on the simulated system; path() resolves it under the platform root.
inline constexpr const char* kLocation = "/Library/Preferences/com.apple.networkextension.plist";
std::filesystem::path path();

// The bytes of a file that holds no service, as the system keeps it when no VPN is configured.
std::string emptyArchive();

// Adds a service to the file, creating the file when missing; a service with the same identifier
// is replaced. The file is replaced atomically. Throws PlatformError.
void addService(const VPNServiceDefinition& service);

// Puts the service in place of the one with the same identifier (added when there is none).
void replaceService(const VPNServiceDefinition& service);

// The archived rule objects of a profile's rule dictionaries; throws PlatformError for a rule it
// does not know.
PlistValue archiveRules(KeyedArchiveBuilder& builder, const PlistArray& rules);

// The upper-case identifiers of the services in the file; empty when there is no file. Throws
// PlatformError for a file that cannot be read or is no configuration archive.
std::set<std::string> serviceIdentifiers();

// The archived objects of one service added to a builder; returns the configuration's UID.
PlistUID archiveService(KeyedArchiveBuilder& builder, const VPNServiceDefinition& service);

} // namespace VPNConfigurationFile

} // namespace tarnvik::platform
