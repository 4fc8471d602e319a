#pragma once
// The authority behind the Authorization Services stand-in: one set of rules over a store that is
// either files under a platform root (shared between processes) or memory (unit tests).

#include "platform/Authorization.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tarnvik::platform {

// The grants recorded for one authorization: right -> time of the grant (real, seconds since 1970).
struct AuthorizationGrants {
    std::uint32_t owner = 0;
    PlistDict rights;
};

// Every operation throws when it cannot read, check or write; the authority then denies.
class AuthorizationStore {
public:
    virtual ~AuthorizationStore() = default;
    // Right name -> definition; empty when there is no database.
    virtual PlistDict readRights() = 0;
    // Read, change and write the database as one step.
    virtual void updateRights(const std::function<void(PlistDict&)>& change) = 0;
    // nullopt when nothing is recorded under the form.
    virtual std::optional<AuthorizationGrants> readGrants(const AuthorizationExternalForm& form) = 0;
    // Records the grants owned by `owner`, the calling user; never takes over another user's record.
    virtual void writeGrants(const AuthorizationExternalForm& form, const PlistDict& rights, std::uint32_t owner) = 0;
    virtual void removeGrants(const AuthorizationExternalForm& form, std::uint32_t owner) = 0;
};

struct AuthorizationContext {
    std::shared_ptr<AuthorizationStore> store;
    // The agent asked on interactive requests; none means denied.
    std::function<std::shared_ptr<AuthorizationAgent>()> agent;
    std::function<std::uint32_t()> currentUser;
    std::function<bool(std::uint32_t)> isAdministrator;
    // Wall-clock seconds since 1970.
    std::function<double()> now;
    // Fresh random bytes for an external form; false when none could be had.
    std::function<bool(AuthorizationExternalForm&)> randomForm;
};

class AuthorizationAuthority : public AuthorizationServices {
public:
    explicit AuthorizationAuthority(AuthorizationContext context);

    AuthorizationCreated create() override;
    AuthorizationCreated createFromExternalForm(const AuthorizationExternalForm& form) override;
    OSStatus copyRights(const AuthorizationRef& authorization, const std::vector<AuthorizationItem>& rights,
                        const std::vector<AuthorizationItem>& environment, std::uint32_t flags) override;
    AuthorizationExternalized makeExternalForm(const AuthorizationRef& authorization) override;
    OSStatus free(const AuthorizationRef& authorization, std::uint32_t flags) override;
    AuthorizationRightDefinition rightGet(const std::string& right) override;
    OSStatus rightSet(const AuthorizationRef& authorization, const std::string& right, const PlistValue& rule,
                      const std::string& descriptionKey) override;
    OSStatus rightRemove(const AuthorizationRef& authorization, const std::string& right) override;

private:
    OSStatus copyRight(const AuthorizationExternalForm& form, const AuthorizationItem& item,
                       const std::optional<PlistDict>& database, const std::string& prompt, std::uint32_t flags);

    AuthorizationContext context_;
};

// Root, or a member of the group "sudo" or "admin" in the system's group database.
bool isSystemAdministrator(std::uint32_t uid);

// Files under `root`: the rights database <root>/var/db/platform/authorization.plist (root-owned,
// 0600) and the grants in <root>/var/run/platform/authorization/ (root-owned, 1733: anyone may add
// a record by its name, nobody may list or replace another user's records).
class FileAuthorizationStore : public AuthorizationStore {
public:
    explicit FileAuthorizationStore(std::filesystem::path root);

    PlistDict readRights() override;
    void updateRights(const std::function<void(PlistDict&)>& change) override;
    std::optional<AuthorizationGrants> readGrants(const AuthorizationExternalForm& form) override;
    void writeGrants(const AuthorizationExternalForm& form, const PlistDict& rights, std::uint32_t owner) override;
    void removeGrants(const AuthorizationExternalForm& form, std::uint32_t owner) override;

    std::filesystem::path databasePath() const;
    std::filesystem::path grantsDirectory() const;

private:
    std::filesystem::path root_;
};

// File-backed services for `root` as the calling process sees them. Without an agent, the
// agent program of the root is asked (see AuthorizationAgent.h).
std::shared_ptr<AuthorizationAuthority> makeFileAuthorization(const std::filesystem::path& root,
                                                              std::shared_ptr<AuthorizationAgent> agent = nullptr,
                                                              std::function<double()> now = {});

} // namespace tarnvik::platform
