/*
 * Tests the authorization rules inside one process, with an in-memory service, a recording agent
 * and a clock that the tests move by hand. Setting `services->user` stands for switching
 * processes: grant() acts as the current user and prompts, while check() acts as user 0 without
 * interaction. The external form is all that passes between the two. Both work on the same
 * service, so a test can change the rule, the administrators or the clock in between and see
 * whether the grant still holds.
 */
#include "platform/AuthorizationInMemory.h"

#include <gtest/gtest.h>

using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

constexpr const char* right = "net.example.configure";
constexpr std::uint32_t admin = 601;
constexpr std::uint32_t plainUser = 602;
// The full set a client uses to obtain a grant; the table of interactive requests shows that
// leaving out interaction or extension leads to a denial.
constexpr std::uint32_t interactive =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Returns a new dictionary each time, so a test can spoil one entry without touching the others.
// Root gets no exemption here, as allow-root is false.
PlistDict rule(int timeout = 60) {
    return {{"class", "user"}, {"group", "admin"}, {"timeout", timeout}, {"allow-root", false}};
}

std::vector<AuthorizationItem> rightsOf(const std::string& name) { return {AuthorizationItem{name, {}, 0}}; }

// The text travels as raw bytes without a terminating zero, in an item named "prompt".
std::vector<AuthorizationItem> prompt(const std::string& text) {
    return {AuthorizationItem{"prompt", std::vector<std::uint8_t>(text.begin(), text.end()), 0}};
}

struct InMemory : ::testing::Test {
    std::shared_ptr<InMemoryAuthorization> services;
    std::shared_ptr<RecordingAuthorizationAgent> agent;

    void SetUp() override { reset(); }

    // Also called between table cases, so that no grant, clock change or removed administrator
    // carries over. The user is set last because define() puts back whichever user it found.
    void reset() {
        services = std::make_shared<InMemoryAuthorization>();
        agent = std::make_shared<RecordingAuthorizationAgent>();
        services->agent = agent;
        services->administrators.insert(admin);
        define(right, rule());
        define("net.example.other", rule());
        services->user = admin;
    }

    // Rights can be set by root only, so the user becomes 0 for the call and is then restored. An
    // existing right of the same name is replaced, which some cases use to change a rule after the
    // grant.
    void define(const std::string& name, const PlistDict& definition) {
        const auto saved = services->user;
        services->user = 0;
        auto created = services->create();
        ASSERT_EQ(services->rightSet(created.authorization, name, definition, "Change the example"), 0);
        services->user = saved;
    }

    // What the client does: ask interactively, then hand over the external form.
    AuthorizationExternalForm grant(const std::string& name = right) {
        // EXPECT is used here because the ASSERT macros of GoogleTest work only in functions that
        // return void.
        auto created = services->create();
        EXPECT_EQ(created.status, 0);
        EXPECT_EQ(services->copyRights(created.authorization, rightsOf(name), prompt("Allow it?"), interactive), 0);
        auto external = services->makeExternalForm(created.authorization);
        EXPECT_EQ(external.status, 0);
        return external.form;
    }

    // What the daemon does: no interaction allowed.
    OSStatus check(const AuthorizationExternalForm& form, const std::string& name = right) {
        // The caller's user is restored at the end, so a check can stand between two client steps.
        const auto saved = services->user;
        services->user = 0;
        auto received = services->createFromExternalForm(form);
        OSStatus status = received.status;
        if (status == 0) {
            status = services->copyRights(received.authorization, rightsOf(name), {}, kAuthorizationFlagExtendRights);
            // Default flags release this authorization but keep the grant, so the same form can be
            // checked again.
            services->free(received.authorization, kAuthorizationFlagDefaults);
        }
        services->user = saved;
        return status;
    }
};

TEST_F(InMemory, AnAdministratorsGrantPassesTheNonInteractiveCheckUntilItsTimeout) {
    auto form = grant();
    ASSERT_EQ(agent->requests.size(), 1u);
    EXPECT_EQ(agent->requests[0].right, right);
    EXPECT_EQ(agent->requests[0].prompt, "Allow it?");
    EXPECT_EQ(agent->requests[0].user, admin);

    EXPECT_EQ(check(form), 0);
    // The timeout of 60 is exclusive: a grant that is 59 seconds old passes and one that is
    // exactly 60 seconds old is denied.
    services->clock += 59;
    EXPECT_EQ(check(form), 0);
    services->clock += 1;
    EXPECT_EQ(check(form), errAuthorizationDenied);
    EXPECT_EQ(agent->requests.size(), 1u) << "the check never prompts";
}

// Each case first gets a valid grant and then applies one change, so the denial comes from that
// change. The first case changes nothing and asks for a different right under an equal rule.
TEST_F(InMemory, TheCheckDeniesWhatNoLongerHolds) {
    struct Case {
        const char* name;
        std::function<void(InMemory&)> change;
        std::string checked = right;
    };
    // The wrong type is the string "60" in place of the integer 60. Moving the clock back by 3600
    // puts the time of the grant an hour ahead of the check.
    const std::vector<Case> cases{
        {"another right", [](InMemory&) {}, "net.example.other"},
        {"owner no longer administrator", [](InMemory& t) { t.services->administrators.erase(admin); }},
        {"right removed", [](InMemory& t) {
             t.services->user = 0;
             t.services->rightRemove(t.services->create().authorization, right);
         }},
        {"rule the stand-in cannot honour", [](InMemory& t) { t.define(right, {{"class", "allow"}}); }},
        {"timeout of the wrong type", [](InMemory& t) {
             auto r = rule();
             r["timeout"] = "60";
             t.define(right, r);
         }},
        {"grant from the future", [](InMemory& t) { t.services->clock -= 3600; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto form = grant();
        c.change(*this);
        EXPECT_EQ(check(form, c.checked), errAuthorizationDenied);
    }
}

TEST_F(InMemory, AMadeUpOrDestroyedFormIsNoAuthorization) {
    AuthorizationExternalForm madeUp{};
    madeUp.fill(0x5a);
    EXPECT_EQ(services->createFromExternalForm(madeUp).status, errAuthorizationDenied);

    auto created = services->create();
    ASSERT_EQ(services->copyRights(created.authorization, rightsOf(right), {}, interactive), 0);
    auto form = services->makeExternalForm(created.authorization).form;
    // Proves that the form works before it is destroyed, so the later denial is due to the
    // destruction.
    ASSERT_EQ(check(form), 0);
    EXPECT_EQ(services->free(created.authorization, kAuthorizationFlagDestroyRights), 0);
    EXPECT_EQ(services->createFromExternalForm(form).status, errAuthorizationDenied);
    // The record itself is gone, not just the caller's handle to it.
    EXPECT_EQ(services->store().grantCount(), 0u);
}

// The number of prompts shows where a request is refused. A plain user, an undefined right or a
// missing flag is turned down before the agent is asked, while root is still prompted because the
// rule has allow-root set to false.
TEST_F(InMemory, InteractiveRequestsGrantOnlyWhatTheAgentAllowsToAnAdministrator) {
    struct Case {
        const char* name;
        std::uint32_t user;
        AuthorizationDecision decision;
        std::string right;
        std::uint32_t flags;
        OSStatus status;
        std::size_t prompts;
    };
    const std::vector<Case> cases{
        {"allowed", admin, AuthorizationDecision::Allow, right, interactive, 0, 1},
        {"root", 0, AuthorizationDecision::Allow, right, interactive, 0, 1},
        {"cancelled", admin, AuthorizationDecision::Cancel, right, interactive, errAuthorizationCanceled, 1},
        {"denied", admin, AuthorizationDecision::Deny, right, interactive, errAuthorizationDenied, 1},
        {"not an administrator", plainUser, AuthorizationDecision::Allow, right, interactive, errAuthorizationDenied, 0},
        {"undefined right", admin, AuthorizationDecision::Allow, "net.example.undefined", interactive,
         errAuthorizationDenied, 0},
        {"interaction not allowed", admin, AuthorizationDecision::Allow, right, kAuthorizationFlagExtendRights,
         errAuthorizationDenied, 0},
        {"rights not extended", admin, AuthorizationDecision::Allow, right, kAuthorizationFlagInteractionAllowed,
         errAuthorizationDenied, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent is shared by all cases, so its record is emptied to count only this case's
        // prompts.
        agent->requests.clear();
        agent->decision = c.decision;
        services->user = c.user;
        // A new authorization for each case, so a right granted in an earlier one is not already
        // held.
        auto created = services->create();
        // No prompt item is passed, so the agent is shown the description stored with the right.
        EXPECT_EQ(services->copyRights(created.authorization, rightsOf(c.right), {}, c.flags), c.status);
        EXPECT_EQ(agent->requests.size(), c.prompts);
        if (c.prompts) {
            EXPECT_EQ(agent->requests[0].prompt, "Change the example") << "the right's description";
        }
    }
}

TEST_F(InMemory, OnlyTheOwnerExtendsAnAuthorization) {
    auto form = grant();
    // User 603 is an administrator and the agent allows, so the only thing against the request is
    // that another user created the authorization.
    services->administrators.insert(603);
    services->user = 603;
    auto received = services->createFromExternalForm(form);
    // Receiving the form is open to another user; the refusal comes when that user tries to add a
    // right.
    ASSERT_EQ(received.status, 0);
    EXPECT_EQ(services->copyRights(received.authorization, rightsOf("net.example.other"), {}, interactive),
              errAuthorizationDenied);
}

TEST_F(InMemory, RightsAreDefinedAndRemovedByRootOnly) {
    // Read as an ordinary administrator: looking up a definition does not need root.
    auto definition = services->rightGet(right);
    ASSERT_EQ(definition.status, 0);
    ASSERT_TRUE(definition.definition && definition.definition->asDictionary());
    const PlistValue timeout(60), description("Change the example");
    EXPECT_TRUE(equal(definition.definition->find("timeout"), &timeout));
    // The description is a separate argument of rightSet but is kept inside the definition.
    EXPECT_TRUE(equal(definition.definition->find("description"), &description));

    services->user = admin;
    auto created = services->create();
    EXPECT_EQ(services->rightSet(created.authorization, "net.example.new", rule(), ""), errAuthorizationDenied);
    EXPECT_EQ(services->rightRemove(created.authorization, right), errAuthorizationDenied);
    // The refused call left no definition behind.
    EXPECT_EQ(services->rightGet("net.example.new").status, errAuthorizationDenied);

    // The same authorization is used again, so what counts is the user at the time of the call and
    // not the one who created it.
    services->user = 0;
    // A definition has to be a dictionary; a plain string is refused even for root.
    EXPECT_EQ(services->rightSet(created.authorization, "net.example.bad", PlistValue("rule"), ""),
              errAuthorizationDenied);
    EXPECT_EQ(services->rightRemove(created.authorization, right), 0);
    EXPECT_EQ(services->rightRemove(created.authorization, right), errAuthorizationDenied) << "nothing to remove";
    EXPECT_EQ(services->rightGet(right).status, errAuthorizationDenied);
}

} // namespace
