/*
 * Wraps another set of authorization services and lets chosen operations fail without touching
 * what lies behind. Each override first goes through fault(), which counts the call and looks up
 * an injected status; only when none is set, and no substitute result applies, does the call go on
 * to base_. The settings are public members read at call time, so they may be changed between
 * calls.
 */
#include "platform/AuthorizationFaults.h"

#include <functional>

namespace tarnvik::platform {

// An operation that was never called has no entry and gives 0; find, unlike operator[], adds none.
int FaultyAuthorization::calls(AuthorizationOperation operation) const {
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

// Counts before looking for a fault, so calls answered by injection are included. The optional
// tells "no fault" from a status: an entry holding errAuthorizationSuccess still stops the call
// before base_.
std::optional<OSStatus> FaultyAuthorization::fault(AuthorizationOperation operation) {
    ++calls_[operation];
    auto it = faults.find(operation);
    if (it == faults.end()) return std::nullopt;
    return it->second;
}

AuthorizationCreated FaultyAuthorization::created(AuthorizationOperation operation,
                                                  const std::function<AuthorizationCreated()>& call) {
    // A fault wins over succeedWithoutAuthorization, so with both set the caller sees the injected
    // status.
    if (auto status = fault(operation)) return {*status, nullptr};
    if (succeedWithoutAuthorization) return {errAuthorizationSuccess, nullptr};
    return call();
}

AuthorizationCreated FaultyAuthorization::create() {
    return created(AuthorizationOperation::Create, [&] { return base_->create(); });
}

AuthorizationCreated FaultyAuthorization::createFromExternalForm(const AuthorizationExternalForm& form) {
    return created(AuthorizationOperation::CreateFromExternalForm, [&] { return base_->createFromExternalForm(form); });
}

OSStatus FaultyAuthorization::copyRights(const AuthorizationRef& authorization,
                                         const std::vector<AuthorizationItem>& rights,
                                         const std::vector<AuthorizationItem>& environment, std::uint32_t flags) {
    if (auto status = fault(AuthorizationOperation::CopyRights)) return *status;
    return base_->copyRights(authorization, rights, environment, flags);
}

AuthorizationExternalized FaultyAuthorization::makeExternalForm(const AuthorizationRef& authorization) {
    if (auto status = fault(AuthorizationOperation::MakeExternalForm)) return {*status, {}};
    return base_->makeExternalForm(authorization);
}

OSStatus FaultyAuthorization::free(const AuthorizationRef& authorization, std::uint32_t flags) {
    if (auto status = fault(AuthorizationOperation::Free)) return *status;
    return base_->free(authorization, flags);
}

AuthorizationRightDefinition FaultyAuthorization::rightGet(const std::string& right) {
    if (auto status = fault(AuthorizationOperation::RightGet)) return {*status, std::nullopt};
    // The substitute definition is given whatever right was asked for, but only after the fault
    // check.
    if (definition) return {errAuthorizationSuccess, definition};
    return base_->rightGet(right);
}

OSStatus FaultyAuthorization::rightSet(const AuthorizationRef& authorization, const std::string& right,
                                       const PlistValue& rule, const std::string& descriptionKey) {
    if (auto status = fault(AuthorizationOperation::RightSet)) return *status;
    return base_->rightSet(authorization, right, rule, descriptionKey);
}

OSStatus FaultyAuthorization::rightRemove(const AuthorizationRef& authorization, const std::string& right) {
    if (auto status = fault(AuthorizationOperation::RightRemove)) return *status;
    return base_->rightRemove(authorization, right);
}

} // namespace tarnvik::platform
