/*
 * Backs the authority with maps in memory and with callbacks that read the test's own settings.
 * The store takes its mutex in each operation and hands out copies, so results stay valid after
 * later changes. The callbacks read user, administrators, clock and agent when invoked, so a test
 * can change them between calls.
 */
#include "platform/AuthorizationInMemory.h"

#include "platform/PlatformError.h"

#include <random>

namespace tarnvik::platform {

PlistDict MemoryAuthorizationStore::readRights() {
    std::lock_guard lock(mutex_);
    return rights_;
}

void MemoryAuthorizationStore::updateRights(const std::function<void(PlistDict&)>& change) {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a change that throws leaves rights_ untouched. The mutex is held and not
    // recursive: change must not call back into this store.
    PlistDict rights = rights_;
    change(rights);
    rights_ = std::move(rights);
}

std::optional<AuthorizationGrants> MemoryAuthorizationStore::readGrants(const AuthorizationExternalForm& form) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(form);
    if (it == grants_.end()) return std::nullopt;
    return it->second;
}

void MemoryAuthorizationStore::writeGrants(const AuthorizationExternalForm& form, const PlistDict& rights,
                                           std::uint32_t owner) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(form);
    if (it != grants_.end() && it->second.owner != owner) throw PlatformError("the grant belongs to another user");
    // Replaces the whole record, so rights missing from the new set are dropped rather than
    // merged.
    grants_[form] = AuthorizationGrants{owner, rights};
}

void MemoryAuthorizationStore::removeGrants(const AuthorizationExternalForm& form, std::uint32_t owner) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(form);
    if (it == grants_.end()) return;
    if (it->second.owner != owner) throw PlatformError("the grant belongs to another user");
    grants_.erase(it);
}

std::size_t MemoryAuthorizationStore::grantCount() const {
    std::lock_guard lock(mutex_);
    return grants_.size();
}

AuthorizationDecision RecordingAuthorizationAgent::decide(const AuthorizationAgentRequest& request) {
    requests.push_back(request);
    return decision;
}

InMemoryAuthorization::InMemoryAuthorization() : InMemoryAuthorization(std::make_shared<MemoryAuthorizationStore>()) {}

// The callbacks capture this before the members exist, which holds only as long as the base
// constructor does not invoke them.
InMemoryAuthorization::InMemoryAuthorization(std::shared_ptr<MemoryAuthorizationStore> store)
    : AuthorizationAuthority(AuthorizationContext{
          store,
          [this] { return agent; },
          [this] { return user; },
          [this](std::uint32_t uid) { return administrators.count(uid) != 0; },
          [this] { return clock; },
          [](AuthorizationExternalForm& form) {
              // The fixed seed makes the forms repeatable from run to run; each byte keeps the low
              // 8 bits of a fresh draw.
              thread_local std::mt19937_64 random(20260101);
              for (auto& b : form) b = static_cast<std::uint8_t>(random());
              return true;
          }}),
      store_(std::move(store)) {}

} // namespace tarnvik::platform
