// The control service's own rules, with its operations replaced: the shutdown flag, recovery
// failures and how failures become reply texts.

#include "control/InstalledProfileRouting.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "tarnix_splitd/ControlService.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarnvik;

namespace {

PlistData bytes(const PlistValue& v) {
    const std::string s = plist::toBinary(v);
    return PlistData(s.begin(), s.end());
}

PlistData requestFor(const std::string& action) {
    PlistDict r{{"action", PlistValue(action)}};
    if (action == "profile") {
        r["profile"] = PlistDict{{"profileIdentifier", PlistValue("com.example.vpn")},
                                 {"payloadUUID", PlistValue("0E0E0E0E-0000-4000-8000-000000000002")},
                                 {"revision", PlistValue("0F0F0F0F-0000-4000-8000-000000000001")}};
    }
    return bytes(r);
}

struct Service : ::testing::Test {
    std::vector<std::string> log;
    int shutdownFailures = 0;
    std::function<void()> profileAction = [] {};
    std::shared_ptr<ControlService> service = make(true);

    std::shared_ptr<ControlService> make(bool withProfile) {
        auto s = ControlService::create([this](const Preferences&) { log.push_back("configure"); },
                                        [this] { log.push_back("refresh"); },
                                        [this] {
                                            log.push_back("shutdown");
                                            if (shutdownFailures > 0 && shutdownFailures--)
                                                throw HelperError("Some VPN routing state could not be restored");
                                        },
                                        withProfile ? ControlService::Profile([this](const InstalledProfileRouting&) {
                                            log.push_back("profile");
                                            profileAction();
                                        })
                                                    : ControlService::Profile());
        s->exitAfterRecoveryFailure = [this] { log.push_back("exit"); };
        return s;
    }

    std::string execute(const PlistData& request, PlistData token = {}) {
        std::promise<std::optional<std::string>> reply;
        service->execute(request, std::move(token), [&](std::optional<std::string> e) { reply.set_value(e); });
        auto text = reply.get_future().get().value_or("ok");
        // What the call does after its reply has run too.
        service->queue()->sync([] {});
        return text;
    }

    std::pair<std::optional<PlistData>, std::optional<std::string>> status() {
        std::promise<std::pair<std::optional<PlistData>, std::optional<std::string>>> reply;
        service->temporaryStatus([&](std::optional<PlistData> d, std::optional<std::string> e) {
            reply.set_value({std::move(d), std::move(e)});
        });
        return reply.get_future().get();
    }
};

TEST_F(Service, AFailedShutdownKeepsServingASuccessfulOneEndsEveryLaterCall) {
    shutdownFailures = 1;
    EXPECT_EQ(execute(requestFor("shutdown")), "Some VPN routing state could not be restored");
    EXPECT_EQ(execute(requestFor("profile")), "ok");
    EXPECT_EQ(execute(requestFor("shutdown")), "ok");
    EXPECT_EQ(execute(requestFor("profile")), "The helper is stopping.");
    EXPECT_EQ(execute(PlistData{'x'}), "The helper is stopping.");
    auto [data, error] = status();
    EXPECT_FALSE(data);
    EXPECT_EQ(error, "The helper is stopping.");
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "profile", "shutdown"}));
}

TEST_F(Service, ARecoveryFailureIsAnsweredThenEndsTheProcess) {
    profileAction = [] { throw DaemonRecoveryFailure(); };
    EXPECT_EQ(execute(requestFor("profile")), "Routing configuration recovery failed; recovery files were retained.");
    EXPECT_EQ(log, (std::vector<std::string>{"profile", "exit"}));

    // Any other failure is only answered.
    log.clear();
    profileAction = [] { throw PlatformError("The file couldn't be opened."); };
    EXPECT_EQ(execute(requestFor("profile")), "The file couldn't be opened.");
    EXPECT_EQ(log, std::vector<std::string>{"profile"});
}

TEST_F(Service, RequestsAreCheckedBeforeAnyOperationRuns) {
    struct Case {
        const char* what;
        PlistData request;
        PlistData token;
        std::string reply;
    };
    const Case cases[] = {
        {"not a property list", PlistData{'n', 'o'}, {}, plist::kParseError},
        {"an array", bytes(PlistArray{}), {}, "Invalid control request"},
        {"configure without a grant", bytes(PlistDict{{"action", PlistValue("configure")}, {"configuration", Preferences{}.toPlist()}}), {}, "Invalid authorization token"},
        {"configure with a short token", bytes(PlistDict{{"action", PlistValue("configure")}, {"configuration", Preferences{}.toPlist()}}), PlistData(31, 1), "Invalid authorization token"},
        {"temporary without a request", bytes(PlistDict{{"action", PlistValue("temporary")}}), {}, "Invalid temporary routing request"},
    };
    for (const auto& c : cases) EXPECT_EQ(execute(c.request, c.token), c.reply) << c.what;
    EXPECT_TRUE(log.empty());
}

TEST_F(Service, WithoutAProfileOperationRegistrationsAreRefused) {
    service = make(false);
    EXPECT_EQ(execute(requestFor("profile")), "Invalid configuration request");
}

} // namespace
