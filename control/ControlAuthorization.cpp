/*
 * Checks the authorization token that comes with a request, and registers or removes the right it
 * is checked against. Each function obtains its own authorization reference and hands it to Freed
 * at once, so it is released on return and on a throw alike. Failures of the authorization
 * services leave as HelperError with the status number in the text. An existing right is compared
 * but never overwritten.
 */
#include "control/ControlAuthorization.h"

#include "control/ControlConstants.h"
#include "routing/HelperError.h"

#include <algorithm>

namespace tarnvik::ControlAuthorization {

using namespace platform;

namespace {

// For example "Cannot read app authorization policy" with status -60005 becomes "Cannot read app
// authorization policy (-60005)".
std::string withStatus(const std::string& text, OSStatus status) { return text + " (" + std::to_string(status) + ")"; }

// Frees the authorization whatever happens in between.
struct Freed {
    // Held by reference, so the services must outlive the guard. A copy of the guard would free
    // the same authorization twice.
    AuthorizationServices& services;
    AuthorizationRef authorization;
    ~Freed() { services.free(authorization, kAuthorizationFlagDefaults); }
};

// The caller owns the result and must free it. A success status with a null reference counts as a
// failure too.
AuthorizationRef createReference(AuthorizationServices& services) {
    auto created = services.create();
    if (created.status != errAuthorizationSuccess || !created.authorization) {
        throw HelperError(withStatus("Cannot create authorization reference", created.status));
    }
    return created.authorization;
}

} // namespace

void verify(const std::vector<std::uint8_t>& token, const ControlRequest& request, AuthorizationServices& services) {
    // For the actions that need no authorization the token is not looked at, so it may be empty or
    // of any length.
    if (!request.requiresAuthorization()) return;
    // The form has a fixed size and std::copy checks no bounds, so the length must match exactly
    // before the copy.
    if (token.size() != kAuthorizationExternalFormLength) throw HelperError("Invalid authorization token");
    AuthorizationExternalForm form{};
    std::copy(token.begin(), token.end(), form.begin());
    auto received = services.createFromExternalForm(form);
    if (received.status != errAuthorizationSuccess || !received.authorization) {
        throw HelperError(withStatus("Invalid authorization token", received.status));
    }
    Freed freed{services, received.authorization};
    // The flags leave out interaction, so a right that is not held or has timed out gives an error
    // here instead of a password prompt. The client has to obtain it again, hence "try again".
    const OSStatus status = services.copyRights(received.authorization, {AuthorizationItem{ControlConstants::right(), {}, 0}},
                                                {}, kAuthorizationFlagExtendRights);
    if (status != errAuthorizationSuccess) {
        throw HelperError(withStatus("Authorization expired or denied", status) + "; try again");
    }
}

void installRight(AuthorizationServices& services, std::ostream& out) {
    const auto current = services.rightGet(ControlConstants::right());
    // Denied is what reading an undefined right returns, so only this status leads to a new
    // definition. Other errors are reported further down and nothing is written.
    if (current.status == errAuthorizationDenied) {
        const AuthorizationRef authorization = createReference(services);
        Freed freed{services, authorization};
        const OSStatus status = services.rightSet(authorization, ControlConstants::right(),
                                                  ControlConstants::definition(), ControlConstants::prompt());
        if (status != errAuthorizationSuccess) {
            throw HelperError(withStatus("Cannot register app authorization policy", status));
        }
        out << "created\n";
        return;
    }
    if (current.status != errAuthorizationSuccess) {
        throw HelperError(withStatus("Cannot read app authorization policy", current.status));
    }
    const PlistDict* existing = current.definition ? current.definition->asDictionary() : nullptr;
    // Without a dictionary same starts as false, and the loop breaks before it uses the null
    // pointer.
    bool same = existing != nullptr;
    // Only the keys of our own definition are compared. Further keys in the stored rule, such as
    // those the system adds, do not count as a difference.
    for (const auto& [key, value] : ControlConstants::definition()) {
        if (!same) break;
        auto it = existing->find(key);
        same = it != existing->end() && equal(&it->second, &value);
    }
    if (!same) throw HelperError("The app's existing authorization policy differs; it was left unchanged");
    out << "existing\n";
}

void removeRight(AuthorizationServices& services) {
    const AuthorizationRef authorization = createReference(services);
    Freed freed{services, authorization};
    const OSStatus status = services.rightRemove(authorization, ControlConstants::right());
    // Denied passes as success, the status installRight reads as an undefined right.
    if (status != errAuthorizationSuccess && status != errAuthorizationDenied) {
        throw HelperError(withStatus("Cannot remove app authorization policy", status));
    }
}

} // namespace tarnvik::ControlAuthorization
