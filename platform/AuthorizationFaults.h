#pragma once
// Fault injection around any Authorization Services: chosen operations return a chosen status
// (or no authorization, or another definition) without reaching the services behind; every call
// is counted.

#include "platform/Authorization.h"

#include <functional>
#include <map>
#include <optional>

namespace tarnvik::platform {

enum class AuthorizationOperation {
    Create,
    CreateFromExternalForm,
    CopyRights,
    MakeExternalForm,
    Free,
    RightGet,
    RightSet,
    RightRemove,
};

class FaultyAuthorization : public AuthorizationServices {
public:
    explicit FaultyAuthorization(std::shared_ptr<AuthorizationServices> base) : base_(std::move(base)) {}

    // The operation returns this status without calling the services behind.
    std::map<AuthorizationOperation, OSStatus> faults;
    // create and createFromExternalForm report success without an authorization.
    bool succeedWithoutAuthorization = false;
    // rightGet reports success with this definition.
    std::optional<PlistValue> definition;

    int calls(AuthorizationOperation operation) const;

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
    // Counts the call; the injected status, if any.
    std::optional<OSStatus> fault(AuthorizationOperation operation);
    AuthorizationCreated created(AuthorizationOperation operation, const std::function<AuthorizationCreated()>& call);

    std::shared_ptr<AuthorizationServices> base_;
    std::map<AuthorizationOperation, int> calls_;
};

} // namespace tarnvik::platform
