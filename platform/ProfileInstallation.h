#pragma once
// Installing a configuration profile that a user opened, once the user approved it: what the
// system's profile daemon does on macOS, done by platformd.
//
// As the user would install it:
// - in the user's own scope of the profile store, in its listed form with every identifier and
//   UUID kept and no secret value ("SharedSecret" and "XAuthPassword" of the VPN payload dropped);
// - its VPN payload ("com.apple.vpn.managed") as a service of the VPN configuration file:
//     UserDefinedName              -> the service's name
//     VPNType "IPSec"              -> the IPsec protocol class (any other type: another class)
//     IPSec.RemoteAddress          -> ServerAddress
//     IPSec.LocalIdentifier        -> LocalIdentifier
//     IPSec.XAuthName              -> Username
//     IPSec.AuthenticationMethod   -> "SharedSecret" 2 (also when missing), "Certificate" 1
//     IPSec.DisconnectOnSleep      -> DisconnectOnSleep
//     IPSec.OnDemandEnabled        -> OnDemandEnabled
//     IPSec.OnDemandRules          -> OnDemandRules, archived as rule objects
//     profile PayloadIdentifier and VPN PayloadUUID -> the service's profile information
//   with IPSec.SharedSecret and IPSec.XAuthPassword as generic-password items of the user's
//   Keychain (service: the VPN service ID; account "SharedSecret" or "XAuthPassword"), of which
//   the configuration file keeps only the persistent references;
// - the store's "Setup:/Network/Service/<ID>" keys of the service.
//
// A new install is recorded first, as pending, and completed once the profile file is written; the
// same user's retry of a pending one replaces what it wrote (the same service and its Keychain
// items). A profile file in a user's scope without a record is such an install cut short before
// its record, and is replaced.
//
// Ownership: every profile installed here is recorded with its owner (uid), its VPN service and
// VPN PayloadUUID, root's alone in <root>/var/db/platform/profile-owners.plist. The same user
// installing the same PayloadIdentifier again replaces the profile and updates its service in place
// (same service ID, the old Keychain items replaced). An identifier or VPN PayloadUUID recorded for
// another owner or another profile, an identifier of the computer's scope, or one named in the configuration file without being
// recorded here, is refused. At most
// kProfilesPerUser profiles per user, each at most kProfileBytes that become at most
// kProfileValues values (shared references counted each time they are used), with at most
// kOnDemandRules on-demand rules of at most kRuleListEntries entries in each of their lists.

#include "platform/ProfileStore.h"
#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnvik::platform::ProfileInstallation {

inline constexpr std::size_t kProfileBytes = 256 * 1024;
inline constexpr std::size_t kProfilesPerUser = 16;
inline constexpr std::size_t kProfileValues = 65536;
inline constexpr std::size_t kOnDemandRules = 64;
inline constexpr std::size_t kRuleListEntries = 256;

// The profile agent: run as the user with the arguments user name, display name, identifier.
// Exit status 0 approves, 1 declines, 2 ignores (the user never answers); anything else declines.
std::filesystem::path agentProgram();
std::filesystem::path ownersFile();

enum class Answer { Approve, Decline, Ignore };

// The profile as platformd accepts it for approval: unsigned property-list bytes of at most
// kProfileBytes of a dictionary with PayloadIdentifier, PayloadUUID and PayloadContent; nullopt
// otherwise.
std::optional<PlistDict> acceptable(const std::string& bytes);

// Asks the agent as `user`; blocks until it answers or `timeoutSeconds` pass (then: Decline).
Answer ask(std::uint32_t user, const PlistDict& profile, double timeoutSeconds = 300);

// Installs as `user` would (the caller holds the VPN simulation's lock). Returns the VPN service
// ID, empty for a profile without a VPN payload. Throws PlatformError with the reason of a refusal.
std::string install(std::uint32_t user, const PlistDict& profile);

// Root's own installs (platformctl profiles; the caller holds the lock): the listed profile put into
// the owner's scope and recorded for that owner (0 for the computer) with its VPN PayloadUUID, so
// that no user's profile takes either; the removal takes the owner's record with it.
void installListed(const ProfileStore::Owner& owner, const PlistDict& listed);
bool removeListed(const ProfileStore::Owner& owner, const std::string& identifier);

// At platformd's start (the caller holds the lock): undoes every install still pending, and removes
// the temporary files that writers killed midway left beside the files installs write.
void recoverUnfinished();

} // namespace tarnvik::platform::ProfileInstallation
