/*
 * Runs ControlAuthorization's token check and its installing and removing of the right against an
 * in-memory authorization database. Tests prepare state directly on that database, while the code
 * under test goes through a wrapper that counts calls and injects faults, so the counts cover the
 * tested code alone. A token travels as in real use: an administrator is granted the right, the
 * authorization becomes external bytes, and verify turns those bytes back into an authorization.
 * Results are compared as failure text, with an empty string for success.
 */
#include "control/ControlAuthorization.h"

#include "ControlFixtures.h"
#include "control/ControlConstants.h"
#include "platform/AuthorizationFaults.h"
#include "platform/AuthorizationInMemory.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tarnvik;
using namespace tarnvik::platform;
using namespace tarnvik::testing;

namespace {

constexpr std::uint32_t admin = 501;
constexpr std::uint32_t interactive =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Both layers share one state: a right defined or removed through memory is what services sees
// next. Faults set on services leave the fixture's own calls through memory untouched.
struct Authority : ::testing::Test {
    std::shared_ptr<InMemoryAuthorization> memory = std::make_shared<InMemoryAuthorization>();
    std::shared_ptr<RecordingAuthorizationAgent> agent = std::make_shared<RecordingAuthorizationAgent>();
    // Must stay declared after memory, because members are initialised in declaration order and
    // this one is built from it.
    FaultyAuthorization services{memory};
    std::ostringstream out;

    void SetUp() override {
        memory->agent = agent;
        memory->administrators.insert(admin);
        defineRight(ControlConstants::right(), ControlConstants::definition());
        // The second right has the same rule as the real one, so a token refused for it is refused
        // because of the right it names and not because of a different policy.
        defineRight("net.example.other", ControlConstants::definition());
    }

    void defineRight(const std::string& right, const PlistDict& rule) {
        // Rights are defined as user 0. token() switches to the administrator for the grant and
        // sets 0 again before it returns, so verification does not run as the user who confirmed.
        memory->user = 0;
        ASSERT_EQ(memory->rightSet(memory->create().authorization, right, rule, ControlConstants::prompt()), 0);
    }

    // The application's side: the user confirms, the external form becomes the token.
    std::vector<std::uint8_t> token(const std::string& right = ControlConstants::right()) {
        memory->user = admin;
        auto created = memory->create();
        EXPECT_EQ(memory->copyRights(created.authorization, {AuthorizationItem{right, {}, 0}}, {}, interactive), 0);
        auto form = memory->makeExternalForm(created.authorization).form;
        memory->user = 0;
        return {form.begin(), form.end()};
    }

    // The default action is one that needs authorization, so a test that passes just a token
    // exercises the full check.
    std::string verify(const std::vector<std::uint8_t>& token, const std::string& action = "configure") {
        return failure([&] { ControlAuthorization::verify(token, ControlRequest(action, std::nullopt), services); });
    }

    std::string install() {
        return failure([&] { ControlAuthorization::installRight(services, out); });
    }

    // Dereferences the stored definition, so the right has to be defined when this is called.
    PlistValue definitionNow() { return *memory->rightGet(ControlConstants::right()).definition; }
};

TEST_F(Authority, VerifySkipsTheFreeActionsAndRefusesMalformedTokensUnasked) {
    for (const char* action : {"temporary", "shutdown", "profile"}) {
        EXPECT_EQ(verify({}, action), "") << action;
        EXPECT_EQ(verify(std::vector<std::uint8_t>(5, 1), action), "") << action;
    }
    // A token has 32 bytes, so 31 and 33 sit on either side of the one accepted length. The zero
    // call counts below show that the length is checked before the platform is asked anything.
    for (std::size_t size : {0, 31, 33}) {
        EXPECT_EQ(verify(std::vector<std::uint8_t>(size, 1)), "Invalid authorization token") << size;
    }
    EXPECT_EQ(services.calls(AuthorizationOperation::CreateFromExternalForm), 0);
    EXPECT_EQ(services.calls(AuthorizationOperation::CopyRights), 0);
}

TEST_F(Authority, VerifyAcceptsOnlyAFreshGrantOfTheRightHeldByAnAdministrator) {
    const std::string denied = "Authorization expired or denied (-60005); try again";
    EXPECT_EQ(verify(token()), "");

    auto expired = token();
    // The definition's timeout equals 60, as the "timeout as a real" case further down relies on,
    // so moving the clock by 61 puts the grant just past it.
    memory->clock += 61;
    EXPECT_EQ(verify(expired), denied);

    EXPECT_EQ(verify(token("net.example.other")), denied);

    auto demoted = token();
    // The token was granted while the user was still an administrator; removing the user
    // afterwards shows that membership counts at the time of verification too.
    memory->administrators.erase(admin);
    EXPECT_EQ(verify(demoted), denied);

    // These bytes have the right length but match no authorization, so the failure comes from
    // reading the external form, with a different sentence from a refused right.
    EXPECT_EQ(verify(std::vector<std::uint8_t>(32, 0x5a)), "Invalid authorization token (-60005)");
    // Of the five verifications, four used a token from token(): fresh, expired, other right and
    // demoted. Each of those prompted once when it was granted, so a fifth request would mean that
    // verify itself had asked the user. The made-up token yielded no authorization, which is why
    // the number of frees is also four.
    EXPECT_EQ(agent->requests.size(), 4u) << "only the application's requests prompted";
    // Every authorization made from a token is freed, granted or not.
    EXPECT_EQ(services.calls(AuthorizationOperation::Free), 4);
}

TEST_F(Authority, VerifyReportsTheStatusOfAnUnusableToken) {
    // Simulates a call that reports status 0 yet hands back no authorization. Status alone is
    // therefore not enough to accept a token, and the sentence carries the 0.
    services.succeedWithoutAuthorization = true;
    EXPECT_EQ(verify(token()), "Invalid authorization token (0)");
    services.succeedWithoutAuthorization = false;
    services.faults[AuthorizationOperation::CopyRights] = -60006;
    EXPECT_EQ(verify(token()), "Authorization expired or denied (-60006); try again");
}

TEST_F(Authority, InstallRightCreatesThenConfirmsAndNeverOverwrites) {
    memory->user = 0;
    // SetUp has already defined the right, so it must go first, or the first install would report
    // "existing" instead of "created".
    ASSERT_EQ(memory->rightRemove(memory->create().authorization, ControlConstants::right()), 0);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(out.str(), "created\n");
    const PlistValue description(ControlConstants::prompt());
    EXPECT_TRUE(equal(definitionNow().find("description"), &description));
    EXPECT_EQ(install(), "");
    EXPECT_EQ(out.str(), "created\nexisting\n");

    struct Case {
        const char* name;
        std::function<void(PlistDict&)> change;
        std::string sentence;
    };
    const std::string differs = "The app's existing authorization policy differs; it was left unchanged";
    // An existing rule is accepted when the keys that matter hold equal values: a further key does
    // no harm, and 60.0 equals the integer 60. A changed number, a missing key or the text "false"
    // in place of a boolean counts as a different policy.
    const std::vector<Case> cases{
        {"further keys", [](PlistDict& d) { d["version"] = 1; }, ""},
        {"timeout as a real", [](PlistDict& d) { d["timeout"] = 60.0; }, ""},
        {"timeout differs", [](PlistDict& d) { d["timeout"] = 300; }, differs},
        {"allow-root missing", [](PlistDict& d) { d.erase("allow-root"); }, differs},
        {"shared as text", [](PlistDict& d) { d["shared"] = "false"; }, differs},
    };
    for (const auto& c : cases) {
        PlistDict rule = ControlConstants::definition();
        c.change(rule);
        defineRight(ControlConstants::right(), rule);
        out.str("");
        EXPECT_EQ(install(), c.sentence) << c.name;
        EXPECT_EQ(out.str(), c.sentence.empty() ? "existing\n" : "") << c.name;
        PlistDict stored = *definitionNow().asDictionary();
        // The database adds the prompt as "description" when a rule is set, so that key is taken
        // out before comparing with the rule as it was written. Equality then proves that install
        // rewrote nothing, whether it accepted the rule or refused it.
        stored.erase("description");
        EXPECT_EQ(PlistValue(stored), PlistValue(rule)) << c.name << ": left as it was";
    }
    services.definition = PlistValue("not a dictionary");
    EXPECT_EQ(install(), differs);
}

TEST_F(Authority, InstallAndRemoveReportThePlatformsStatus) {
    struct Case {
        const char* name;
        AuthorizationOperation operation;
        // Whether the right exists beforehand. Install goes on to create an authorization and set
        // the right only when none is found, so the cases that fail in those steps need it
        // undefined.
        bool defined;
        std::function<std::string(Authority&)> run;
        std::string sentence;
    };
    auto installing = [](Authority& t) { return t.install(); };
    auto removing = [](Authority& t) { return failure([&] { ControlAuthorization::removeRight(t.services); }); };
    const std::vector<Case> cases{
        {"read fails", AuthorizationOperation::RightGet, true, installing, "Cannot read app authorization policy (-60008)"},
        {"create fails on install", AuthorizationOperation::Create, false, installing,
         "Cannot create authorization reference (-60008)"},
        {"set fails", AuthorizationOperation::RightSet, false, installing, "Cannot register app authorization policy (-60008)"},
        {"create fails on remove", AuthorizationOperation::Create, true, removing,
         "Cannot create authorization reference (-60008)"},
        {"remove fails", AuthorizationOperation::RightRemove, true, removing, "Cannot remove app authorization policy (-60008)"},
    };
    for (const auto& c : cases) {
        memory->user = 0;
        // The status is ignored on purpose, since the previous case may have left the right
        // undefined.
        memory->rightRemove(memory->create().authorization, ControlConstants::right());
        if (c.defined) defineRight(ControlConstants::right(), ControlConstants::definition());
        // Assigning the whole map drops the fault of the previous case, so one operation fails at
        // a time.
        services.faults = {{c.operation, -60008}};
        const int freed = services.calls(AuthorizationOperation::Free);
        const int created = services.calls(AuthorizationOperation::Create);
        out.str("");
        EXPECT_EQ(c.run(*this), c.sentence) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
        // Compares the frees with the authorizations really made during this case. A failed Create
        // is still counted as a call but yields nothing to free: when setting fails, 1 free
        // matches 1 - 0, and when creating fails, 0 frees match 1 - 1.
        EXPECT_EQ(services.calls(AuthorizationOperation::Free) - freed,
                  services.calls(AuthorizationOperation::Create) - created - (c.operation == AuthorizationOperation::Create))
            << c.name << ": every authorization made is freed";
    }
}

TEST_F(Authority, RemoveRightSucceedsWhetherOrNotTheRightIsDefined) {
    EXPECT_EQ(failure([&] { ControlAuthorization::removeRight(services); }), "");
    EXPECT_EQ(memory->rightGet(ControlConstants::right()).status, errAuthorizationDenied);
    // The first call removed the right, so this one meets the platform's denied status for a
    // missing right and has to treat it as success.
    EXPECT_EQ(failure([&] { ControlAuthorization::removeRight(services); }), "") << "nothing to remove";
    EXPECT_EQ(memory->rightGet("net.example.other").status, 0);
}

} // namespace
