#pragma once
// In-memory Authorization Services for unit tests: the same authority as the file-backed one, with
// the calling user, the administrators, the clock and the agent set by the test.

#include "platform/AuthorizationAuthority.h"

#include <mutex>
#include <set>
#include <vector>

namespace tarnvik::platform {

class MemoryAuthorizationStore : public AuthorizationStore {
public:
    PlistDict readRights() override;
    void updateRights(const std::function<void(PlistDict&)>& change) override;
    std::optional<AuthorizationGrants> readGrants(const AuthorizationExternalForm& form) override;
    void writeGrants(const AuthorizationExternalForm& form, const PlistDict& rights, std::uint32_t owner) override;
    void removeGrants(const AuthorizationExternalForm& form, std::uint32_t owner) override;

    // Number of recorded authorizations.
    std::size_t grantCount() const;

private:
    mutable std::mutex mutex_;
    PlistDict rights_;
    std::map<AuthorizationExternalForm, AuthorizationGrants> grants_;
};

// Answers every request with `decision` and remembers what it was asked.
class RecordingAuthorizationAgent : public AuthorizationAgent {
public:
    explicit RecordingAuthorizationAgent(AuthorizationDecision decision = AuthorizationDecision::Allow)
        : decision(decision) {}
    AuthorizationDecision decide(const AuthorizationAgentRequest& request) override;

    AuthorizationDecision decision;
    std::vector<AuthorizationAgentRequest> requests;
};

class InMemoryAuthorization : public AuthorizationAuthority {
public:
    InMemoryAuthorization();

    // Who calls; root (0) may set and remove rights.
    std::uint32_t user = 0;
    std::set<std::uint32_t> administrators{0};
    // Wall-clock seconds since 1970.
    double clock = 1.7e9;
    std::shared_ptr<AuthorizationAgent> agent = std::make_shared<RecordingAuthorizationAgent>();

    MemoryAuthorizationStore& store() { return *store_; }

private:
    InMemoryAuthorization(std::shared_ptr<MemoryAuthorizationStore> store);
    std::shared_ptr<MemoryAuthorizationStore> store_;
};

} // namespace tarnvik::platform
