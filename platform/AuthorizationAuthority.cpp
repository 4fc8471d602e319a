#include "platform/AuthorizationAuthority.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <utility>

namespace tarnvik::platform {

namespace {

// Clocks of different processes may disagree a little; a grant from further ahead is not trusted.
constexpr double futureSlackSeconds = 5;

// The form is the key of the grants in the store. Both fields are const, so an object can be
// shared without a lock.
class AuthorityAuthorization : public Authorization {
public:
    AuthorityAuthorization(AuthorizationExternalForm form, bool createdHere) : form(form), createdHere(createdHere) {}
    const AuthorizationExternalForm form;
    // Made by this process's create(), not received as an external form.
    const bool createdHere;
};

// Returns null for an empty reference as well as for an object of another type; the callers answer
// both with a denial.
const AuthorityAuthorization* authorityAuthorization(const AuthorizationRef& ref) {
    return dynamic_cast<const AuthorityAuthorization*>(ref.get());
}

// The stand-in honours "class" "user" with the administrators' group only; other rules deny.
bool ruleUnderstood(const PlistDict& rule) {
    // A missing "class" is refused, while a missing "group" is accepted as if it were "admin".
    auto cls = rule.find("class");
    if (cls == rule.end() || !cls->second.asString() || *cls->second.asString() != "user") return false;
    auto group = rule.find("group");
    return group == rule.end() || (group->second.asString() && *group->second.asString() == "admin");
}

bool grantUnexpired(const PlistDict& rule, const PlistValue& grantedAt, double now) {
    const double* at = grantedAt.asReal();
    // A stamp of 1000 read at 994 is refused, since 1000 is more than 999; read at 995 it passes.
    if (!at || *at > now + futureSlackSeconds) return false;
    auto timeout = rule.find("timeout");
    if (timeout == rule.end()) return true;
    const auto& t = timeout->second;
    // A timeout that is not a number denies, rather than counting as no timeout.
    if (!(t.isInteger() || t.isReal())) return false;
    const double seconds = *t.numeric();
    // Granted at 1000 with a timeout of 300, the right holds at 1299 and is gone at 1300. A
    // negative timeout is refused.
    return seconds >= 0 && now < *at + seconds;
}

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

AuthorizationAuthority::AuthorizationAuthority(AuthorizationContext context) : context_(std::move(context)) {}

// Nothing is stored here. The form gets a record when a right is granted or makeExternalForm is
// called.
AuthorizationCreated AuthorizationAuthority::create() {
    AuthorizationExternalForm form{};
    if (!context_.randomForm(form)) return {errAuthorizationDenied, nullptr};
    return {errAuthorizationSuccess, std::make_shared<AuthorityAuthorization>(form, true)};
}

AuthorizationCreated AuthorizationAuthority::createFromExternalForm(const AuthorizationExternalForm& form) {
    try {
        // What counts is a record under the form, not whether it contains rights.
        if (!context_.store->readGrants(form)) return {errAuthorizationDenied, nullptr};
    } catch (...) {
        return {errAuthorizationDenied, nullptr};
    }
    return {errAuthorizationSuccess, std::make_shared<AuthorityAuthorization>(form, false)};
}

OSStatus AuthorizationAuthority::copyRights(const AuthorizationRef& authorization,
                                            const std::vector<AuthorizationItem>& rights,
                                            const std::vector<AuthorizationItem>& environment, std::uint32_t flags) {
    const auto* auth = authorityAuthorization(authorization);
    if (!auth) return errAuthorizationDenied;
    // An unprivileged client cannot read the database: it may still ask the agent, and the
    // privileged check of the grant applies the rule later.
    std::optional<PlistDict> database;
    try {
        database = context_.store->readRights();
    } catch (...) {
    }
    std::string prompt;
    for (const auto& item : environment) {
        // If there are several "prompt" entries, the last one is used.
        if (item.name == "prompt") prompt = textOf(item.value);
    }
    // Stops at the first right that is not granted, without undoing earlier ones: if A is granted
    // by the agent and B is denied, the call fails but A stays recorded. An empty list succeeds.
    for (const auto& item : rights) {
        const OSStatus status = copyRight(auth->form, item, database, prompt, flags);
        if (status != errAuthorizationSuccess) return status;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationAuthority::copyRight(const AuthorizationExternalForm& form, const AuthorizationItem& item,
                                           const std::optional<PlistDict>& database, const std::string& prompt,
                                           std::uint32_t flags) {
    // Stays null only when the database could not be read. If it was read, a right that is
    // undefined or whose rule is not understood is denied here, before any grant or agent is
    // considered.
    const PlistDict* rule = nullptr;
    if (database) {
        auto it = database->find(item.name);
        if (it == database->end() || !(rule = it->second.asDictionary()) || !ruleUnderstood(*rule)) {
            return errAuthorizationDenied;
        }
    }
    std::optional<AuthorizationGrants> grants;
    try {
        grants = context_.store->readGrants(form);
    } catch (...) {
        return errAuthorizationDenied;
    }
    const double now = context_.now();
    // Without a rule the expiry cannot be checked, so an existing grant is not accepted and the
    // request goes on to the agent. The owner's administrator status is asked again on each use,
    // so a grant stops working when the owner loses it.
    if (rule && grants) {
        auto granted = grants->rights.find(item.name);
        if (granted != grants->rights.end() && grantUnexpired(*rule, granted->second, now) &&
            context_.isAdministrator(grants->owner)) {
            return errAuthorizationSuccess;
        }
    }
    // Both flags are needed: 3 (1 + 2) goes on, while 2 alone is denied without a prompt.
    if (!(flags & kAuthorizationFlagExtendRights) || !(flags & kAuthorizationFlagInteractionAllowed)) {
        return errAuthorizationDenied;
    }
    const std::uint32_t user = context_.currentUser();
    // Only the owner extends an authorization, and only an administrator is granted anything.
    if ((grants && grants->owner != user) || !context_.isAdministrator(user)) return errAuthorizationDenied;

    // The text is the caller's prompt, else the rule's description, else the name of the right, so
    // the agent gets an empty text only if the name is empty too.
    std::string text = prompt;
    if (text.empty() && rule) {
        auto description = rule->find("description");
        if (description != rule->end() && description->second.asString()) text = *description->second.asString();
    }
    if (text.empty()) text = item.name;
    // Both the function and the agent it returns may be absent; either way there is nobody to ask.
    auto agent = context_.agent ? context_.agent() : nullptr;
    if (!agent) return errAuthorizationDenied;
    AuthorizationDecision decision = AuthorizationDecision::Deny;
    try {
        decision = agent->decide({item.name, text, user});
    } catch (...) {
        return errAuthorizationDenied;
    }
    if (decision == AuthorizationDecision::Cancel) return errAuthorizationCanceled;
    if (decision != AuthorizationDecision::Allow) return errAuthorizationDenied;

    // Starts from the grants already held, so they are written back along with the new one. The
    // stamp is the time taken before the agent was asked: with now at 1000, a timeout of 300 and
    // an answer at 1060, the grant still ends at 1300. Granting a right again replaces its old
    // stamp.
    PlistDict updated = grants ? grants->rights : PlistDict{};
    updated[item.name] = PlistValue(now);
    try {
        context_.store->writeGrants(form, updated, user);
    } catch (...) {
        return errAuthorizationDenied;
    }
    return errAuthorizationSuccess;
}

AuthorizationExternalized AuthorizationAuthority::makeExternalForm(const AuthorizationRef& authorization) {
    const auto* auth = authorityAuthorization(authorization);
    if (!auth) return {};
    // The empty map is written only if there is no record, so exporting an authorization that
    // already has grants leaves them in place.
    try {
        // Record the authorization, so that another process can find it under its form.
        if (!context_.store->readGrants(auth->form)) context_.store->writeGrants(auth->form, {}, context_.currentUser());
    } catch (...) {
        return {};
    }
    return {errAuthorizationSuccess, auth->form};
}

OSStatus AuthorizationAuthority::free(const AuthorizationRef& authorization, std::uint32_t flags) {
    const auto* auth = authorityAuthorization(authorization);
    if (!auth) return errAuthorizationDenied;
    // Only the process that created the authorization removes its grants; one that received the
    // form can free its object without taking them from the creator. The result is success even if
    // the removal fails.
    if ((flags & kAuthorizationFlagDestroyRights) && auth->createdHere) {
        try {
            context_.store->removeGrants(auth->form, context_.currentUser());
        } catch (...) {
            // What cannot be removed expires with its rule's timeout.
        }
    }
    return errAuthorizationSuccess;
}

AuthorizationRightDefinition AuthorizationAuthority::rightGet(const std::string& right) {
    // A right that is not defined and a database that cannot be read give the same answer, the
    // denied status of the default result.
    try {
        auto database = context_.store->readRights();
        auto it = database.find(right);
        if (it == database.end()) return {};
        return {errAuthorizationSuccess, it->second};
    } catch (...) {
        return {};
    }
}

OSStatus AuthorizationAuthority::rightSet(const AuthorizationRef& authorization, const std::string& right,
                                          const PlistValue& rule, const std::string& descriptionKey) {
    if (!authorityAuthorization(authorization) || context_.currentUser() != 0 || !rule.asDictionary() ||
        right.empty()) {
        return errAuthorizationDenied;
    }
    PlistDict definition = *rule.asDictionary();
    // A given key replaces any "description" in the rule; an empty one leaves the rule's own.
    if (!descriptionKey.empty()) definition["description"] = descriptionKey;
    try {
        // The callback changes one entry of the dictionary it is handed, so the other rights are
        // kept and an existing definition of this right is replaced as a whole.
        context_.store->updateRights([&](PlistDict& rights) { rights[right] = definition; });
    } catch (...) {
        return errAuthorizationDenied;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationAuthority::rightRemove(const AuthorizationRef& authorization, const std::string& right) {
    if (!authorityAuthorization(authorization) || context_.currentUser() != 0) return errAuthorizationDenied;
    // Set inside the callback, so that removing a right that was not defined can be reported as
    // denied.
    bool removed = false;
    try {
        context_.store->updateRights([&](PlistDict& rights) { removed = rights.erase(right) != 0; });
    } catch (...) {
        return errAuthorizationDenied;
    }
    return removed ? errAuthorizationSuccess : errAuthorizationDenied;
}

// Root passes without a lookup. For others the group list includes the primary group from the
// account entry, so "sudo" or "admin" counts there as well. An account that cannot be found is not
// an administrator.
bool isSystemAdministrator(std::uint32_t uid) {
    if (uid == 0) return true;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A result below 0 means the array was too small and count now holds the needed size, so the
    // second try has room.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    std::vector<char> groupBuffer(65536);
    for (gid_t gid : groups) {
        group gr{};
        group* g = nullptr;
        // A group ID without a readable entry is passed over; it can only fail to match, and the
        // remaining groups are still checked.
        if (getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &g) != 0 || !g) continue;
        const std::string name = g->gr_name;
        if (name == "sudo" || name == "admin") return true;
    }
    return false;
}

} // namespace tarnvik::platform
