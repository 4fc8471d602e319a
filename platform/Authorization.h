#pragma once
// Authorization Services stand-in: a rights database, authorizations with a 32-byte external form,
// interactive grants decided by an authorization agent, and the non-interactive check.
//
// Only administrators (root, or members of the group "sudo" or "admin") are granted rights. A
// grant lives as long as the right's rule "timeout" says (no "timeout": until it is destroyed).
// Anything that cannot be read or checked is denied.

#include "platform/PropertyList.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
// Denied, not defined, or not checkable.
inline constexpr OSStatus errAuthorizationDenied = -60005;
// The user cancelled the agent's prompt.
inline constexpr OSStatus errAuthorizationCanceled = -60006;

inline constexpr std::uint32_t kAuthorizationFlagDefaults = 0;
inline constexpr std::uint32_t kAuthorizationFlagInteractionAllowed = 1;
inline constexpr std::uint32_t kAuthorizationFlagExtendRights = 2;
inline constexpr std::uint32_t kAuthorizationFlagPartialRights = 4;
inline constexpr std::uint32_t kAuthorizationFlagDestroyRights = 8;
inline constexpr std::uint32_t kAuthorizationFlagPreAuthorize = 16;

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

// A right to ask for, or an environment entry (the entry "prompt" carries the prompt text).
struct AuthorizationItem {
    std::string name;
    std::vector<std::uint8_t> value;
    std::uint32_t flags = 0;
};

// An authorization as the services that made it know it. Opaque to callers.
class Authorization {
public:
    virtual ~Authorization() = default;
};
using AuthorizationRef = std::shared_ptr<Authorization>;

struct AuthorizationCreated {
    OSStatus status = errAuthorizationDenied;
    AuthorizationRef authorization;
};

struct AuthorizationExternalized {
    OSStatus status = errAuthorizationDenied;
    AuthorizationExternalForm form{};
};

struct AuthorizationRightDefinition {
    OSStatus status = errAuthorizationDenied;
    std::optional<PlistValue> definition;
};

class AuthorizationServices {
public:
    virtual ~AuthorizationServices() = default;

    // An authorization without rights (no rights, no environment, default flags).
    virtual AuthorizationCreated create() = 0;
    // The authorization another process externalized; denied when none is recorded under the form.
    virtual AuthorizationCreated createFromExternalForm(const AuthorizationExternalForm& form) = 0;
    // Without kAuthorizationFlagExtendRights only rights already held succeed; extending also
    // needs kAuthorizationFlagInteractionAllowed, and then the agent decides.
    virtual OSStatus copyRights(const AuthorizationRef& authorization, const std::vector<AuthorizationItem>& rights,
                                const std::vector<AuthorizationItem>& environment, std::uint32_t flags) = 0;
    virtual AuthorizationExternalized makeExternalForm(const AuthorizationRef& authorization) = 0;
    // kAuthorizationFlagDestroyRights also removes the grants recorded for the authorization.
    virtual OSStatus free(const AuthorizationRef& authorization, std::uint32_t flags) = 0;

    // The right's definition: its rule dictionary plus "description". Denied when not defined.
    virtual AuthorizationRightDefinition rightGet(const std::string& right) = 0;
    // Only root may set or remove a right.
    virtual OSStatus rightSet(const AuthorizationRef& authorization, const std::string& right, const PlistValue& rule,
                              const std::string& descriptionKey) = 0;
    virtual OSStatus rightRemove(const AuthorizationRef& authorization, const std::string& right) = 0;
};

// What the agent is asked on an interactive request.
struct AuthorizationAgentRequest {
    std::string right;
    std::string prompt;
    std::uint32_t user = 0;
};

enum class AuthorizationDecision { Allow, Deny, Cancel };

// Stands in for the administrator prompt: there is no password prompt on Linux.
class AuthorizationAgent {
public:
    virtual ~AuthorizationAgent() = default;
    virtual AuthorizationDecision decide(const AuthorizationAgentRequest& request) = 0;
};

// The process's services: file-backed, shared by every process of the platform root. Interactive
// requests go to the agent set with setAuthorizationAgent, else to the agent program of the root.
AuthorizationServices& authorizationServices();
void setAuthorizationAgent(std::shared_ptr<AuthorizationAgent> agent);
// The agent set with setAuthorizationAgent, else the root's agent program when one is installed,
// else none.
std::shared_ptr<AuthorizationAgent> processAuthorizationAgent();

} // namespace tarnvik::platform
