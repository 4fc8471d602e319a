// GCC 12 takes the variant inside PlistValue for maybe-uninitialized when it is moved; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "app/client/CodeIdentity.h"
#include "app/client/NativeControl.h"
#include "control/ControlConstants.h"
#include "control/VPNControlProtocol.h"
#include "platform/AuthorizationInMemory.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/Xpc.h"
#include "routing/HelperError.h"
#include "TestBundle.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tarnvik {
namespace {

namespace xpc = platform::xpc;

// Path of this test executable. Client and service run in the same process, so naming it as the
// daemon makes the identity expected of the peer match the peer that answers.
const std::string self = std::string(TARNVIK_BIN_DIR) + "/app_client_tests";

// The control service as the test plays it: what it was sent, and how it answers.
struct Service : xpc::ExportedObject, xpc::ListenerDelegate {
    // Never drops the reply block uncalled, which leaves the client to its timeout.
    // ReplyThenInvalidate answers first and then breaks the accepted connections.
    enum class Answer { Reply, Never, ReplyThenInvalidate };
    // Guards calls and connections. The tests set answer and replyValues without it, so change
    // those only while no request is under way.
    std::mutex mutex;
    std::vector<std::pair<std::string, xpc::Values>> calls;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    Answer answer = Answer::Reply;
    // A single empty value is the success reply of execute; the status request needs two values,
    // data and error text.
    xpc::Values replyValues{std::nullopt};

    void invoke(const std::string& selector, xpc::Values arguments, xpc::ReplyBlock reply) override {
        std::lock_guard lock(mutex);
        // Recorded before the answer goes out, so a request counts even if it is never answered,
        // and the count is up to date once the client has its reply.
        calls.emplace_back(selector, arguments);
        if (answer == Answer::Never) return;
        reply(replyValues);
        if (answer == Answer::ReplyThenInvalidate)
            for (auto& c : connections) c->invalidate();
    }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& c) override {
        std::lock_guard lock(mutex);
        // Interface and object have to be set before resume(), since messages may be delivered
        // from then on.
        c->setExportedInterface(vpnControlInterface());
        c->setExportedObject(std::static_pointer_cast<xpc::ExportedObject>(shared()));
        // Kept so that invoke can break the connection later.
        connections.push_back(c);
        c->resume();
        return true;
    }
    std::shared_ptr<Service> shared() { return self_.lock(); }
    // Set by SetUp right after construction; until then shared() gives null. A strong pointer here
    // would keep the object alive through itself for good.
    std::weak_ptr<Service> self_;
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_shared<Service>();
        service->self_ = service;
        // Listens under the service name from ControlConstants, with the test's own Service
        // deciding on each connection.
        listener = std::make_unique<xpc::Listener>(ControlConstants::service());
        listener->setDelegate(std::static_pointer_cast<xpc::ListenerDelegate>(service));
        listener->resume();
        // The right has to be defined, with its rule and prompt, before a request can ask for it.
        // The reference used for this is freed at once and plays no part in the requests.
        platform::AuthorizationRef root = authorization.create().authorization;
        ASSERT_EQ(authorization.rightSet(root, ControlConstants::right(), ControlConstants::definition(),
                                         ControlConstants::prompt()),
                  0);
        authorization.free(root, 0);
        environment.daemon = self; // the service here is this very program
        environment.signing = &platform::CodeSigning::system();
        environment.authorization = &authorization;
        // Stands in for running a command: keeps the arguments and reports a running job for the
        // first runningAnswers calls. The counter goes on below zero, which still means not
        // running.
        environment.process = [this](const std::vector<std::string>& arguments, double) {
            processCalls.push_back(arguments);
            std::string out = runningAnswers > 0 ? "state = running" : "state = not running";
            --runningAnswers;
            return std::vector<std::uint8_t>(out.begin(), out.end());
        };
        environment.replyTimeout = 5;
        // These two bound the wait for the helper to end: 0.3 at steps of 0.01 allows about 30
        // polls.
        environment.stopTimeout = 0.3;
        environment.pollInterval = 0.01;
    }
    // Stops taking connections while the service object still exists; the next test's SetUp
    // listens under the same name.
    void TearDown() override { listener->invalidate(); }

    // The cast is unchecked: it holds only as long as the in-memory authorization has a recording
    // agent.
    platform::RecordingAuthorizationAgent& agent() {
        return static_cast<platform::RecordingAuthorizationAgent&>(*authorization.agent);
    }
    // A valid request for one enabled VPN. Its action stays writable, which lets a test turn it
    // into an invalid request after construction.
    static ControlRequest configure() {
        Configuration configuration;
        configuration.serviceIdentifier = "6C8E1D4A-1111-2222-3333-444455556666";
        configuration.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
        return ControlRequest("configure", Preferences{{VPNSetting{configuration, true}}});
    }

    std::shared_ptr<Service> service;
    std::unique_ptr<xpc::Listener> listener;
    platform::InMemoryAuthorization authorization;
    NativeControl::Environment environment;
    std::vector<std::vector<std::string>> processCalls;
    int runningAnswers = 0;
};

TEST_F(ControlTest, RequestsThatFailTheirDecoderAreNeverSent) {
    // The preferences stay attached, and a shutdown request may not carry any. Below, "Configure"
    // fails because action names are case-sensitive. Both are refused before the prompt and before
    // a message is sent.
    ControlRequest shutdown = configure();
    shutdown.action = "shutdown";
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(shutdown, environment); }), "Invalid shutdown request");
    ControlRequest unknown = configure();
    unknown.action = "Configure";
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(unknown, environment); }), "Unknown control operation");
    EXPECT_TRUE(agent().requests.empty());
    EXPECT_EQ(service->callCount(), 0u);
}

TEST_F(ControlTest, ConfigureAsksForTheRightAndSendsItsExternalForm) {
    NativeControl::execute(configure(), environment);
    ASSERT_EQ(agent().requests.size(), 1u);
    EXPECT_EQ(agent().requests[0].right, "net.morvell.util.tarnvik.configure");
    EXPECT_EQ(agent().requests[0].prompt, "Authorize changes to VPN split tunneling");
    ASSERT_EQ(service->callCount(), 1u);
    const auto& [selector, arguments] = service->calls[0];
    EXPECT_EQ(selector, "execute:authorization:withReply:");
    // The second argument is the external form of the authorization, 32 bytes long, by which the
    // service can check the right that the user granted.
    EXPECT_EQ(arguments.at(1)->asData()->size(), 32u);
    // Decoding the sent bytes shows that the service receives a request it can read back.
    EXPECT_EQ(ControlRequest::decode(*arguments.at(0)->asData()).action, "configure");
    EXPECT_EQ(authorization.store().grantCount(), 0u); // freed with its rights
}

TEST_F(ControlTest, CancelledPromptSendsNothing) {
    // Cancelling and denying differ for the caller: the first gives CancellationError, the second
    // a HelperError with the status. Neither sends a message or leaves a grant behind.
    agent().decision = platform::AuthorizationDecision::Cancel;
    EXPECT_THROW(NativeControl::execute(configure(), environment), CancellationError);
    agent().decision = platform::AuthorizationDecision::Deny;
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(configure(), environment); }), "Authorization failed (-60005)");
    EXPECT_EQ(service->callCount(), 0u);
    EXPECT_EQ(authorization.store().grantCount(), 0u);
}

TEST_F(ControlTest, OtherRequestsGoWithoutPrompt) {
    NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment);
    EXPECT_TRUE(agent().requests.empty());
    ASSERT_EQ(service->callCount(), 1u);
    // The argument is still there, but its data is empty, because no authorization was created for
    // this action.
    EXPECT_TRUE(service->calls[0].second.at(1)->asData()->empty());
}

TEST_F(ControlTest, ReplyTextsAndOutcomes) {
    // A text in the reply means failure and is passed on word for word as the message of a
    // HelperError.
    service->replyValues = {PlistValue("Authorization expired or denied (-60005); try again")};
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment); }),
              "Authorization expired or denied (-60005); try again");
    // The connection breaking right after the reply does not replace the reply.
    service->answer = Service::Answer::ReplyThenInvalidate;
    // An empty value means success, and it has to stand although the connection is gone a moment
    // later.
    service->replyValues = {std::nullopt};
    EXPECT_NO_THROW(NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment));
    service->answer = Service::Answer::Never;
    // Shortened from 5 so that the unanswered request ends soon.
    environment.replyTimeout = 0.2;
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment); }),
              "The control service did not respond in time; refresh its status");
}

TEST_F(ControlTest, AHelperFromAnotherBuildIsRefused) {
    test::TempDir dir;
    // The peer that answers is still this test program, while the expected identity now comes from
    // a shell script. The two do not match, so the client refuses before the service sees a call.
    environment.daemon = dir.path() / "tarnix_splitd";
    test::writeFile(environment.daemon, "#!/bin/sh\n");
    std::filesystem::permissions(environment.daemon, std::filesystem::perms::owner_all);
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment); }),
              "The control service is unavailable. Update the helper and try again.");
    EXPECT_EQ(service->callCount(), 0u);
    // Without a file there is no identity to compare with, which gets its own message.
    environment.daemon = dir.path() / "missing";
    EXPECT_EQ(test::helperError([&] { NativeControl::execute(ControlRequest("shutdown", std::nullopt), environment); }),
              "The bundled control service signature is invalid");
}

TEST_F(ControlTest, TemporaryStatus) {
    // The status travels as a binary property list that maps a binding to a Boolean.
    std::string bytes = plist::toBinary(PlistDict{{"service:6C8E1D4A-1111-2222-3333-444455556666", true}});
    service->replyValues = {PlistValue(PlistData(bytes.begin(), bytes.end())), std::nullopt};
    EXPECT_EQ(NativeControl::temporaryStatus(environment),
              (std::map<std::string, bool>{{"service:6C8E1D4A-1111-2222-3333-444455556666", true}}));
    EXPECT_EQ(service->calls.at(0).first, "temporaryStatusWithReply:");
    // An error text wins even when valid data comes with it.
    service->replyValues = {PlistValue(PlistData(bytes.begin(), bytes.end())), PlistValue("Invalid VPN configuration")};
    EXPECT_EQ(test::helperError([&] { NativeControl::temporaryStatus(environment); }), "Invalid VPN configuration");
    // Neither data nor error is a failure too, not an empty status.
    service->replyValues = {std::nullopt, std::nullopt};
    EXPECT_EQ(test::helperError([&] { NativeControl::temporaryStatus(environment); }), "No temporary routing status returned");
    // The integer 1 does not pass for true, and the failure is a PlatformError, unlike the texts
    // above.
    bytes = plist::toBinary(PlistDict{{"service:X", 1}});
    service->replyValues = {PlistValue(PlistData(bytes.begin(), bytes.end())), std::nullopt};
    EXPECT_THROW(NativeControl::temporaryStatus(environment), PlatformError);
}

TEST_F(ControlTest, StopDaemonWaitsForTheJobToEnd) {
    runningAnswers = 3;
    NativeControl::stopDaemon(environment);
    // Three answers say running and the fourth ends the wait, so there are four calls.
    EXPECT_EQ(processCalls.size(), 4u);
    EXPECT_EQ(processCalls[0].at(1), "print");
    EXPECT_EQ(processCalls[0].at(2), "system/net.morvell.util.tarnvik.splitd");
    // Far more running answers than the time limit leaves room to ask for, so the wait has to end
    // by its timeout.
    runningAnswers = 1000000;
    EXPECT_EQ(test::helperError([&] { NativeControl::stopDaemon(environment); }), "The helper did not stop in time.");
}

// Signing information that reports a code-directory hash of another length.
struct LongHashSigning : platform::CodeSigning {
    // Calls go through to the system's implementation, except for copySelf when failSelf is set
    // and copySigningInformation, which returns a made-up hash.
    platform::CodeSigning& real = platform::CodeSigning::system();
    bool failSelf = false;
    platform::OSStatus copySelf(std::uint32_t flags, std::optional<platform::SecCode>& code) override {
        return failSelf ? platform::errSecCSNoSuchCode : real.copySelf(flags, code);
    }
    platform::OSStatus copyGuestWithPid(pid_t pid, std::optional<platform::SecCode>& code) override {
        return real.copyGuestWithPid(pid, code);
    }
    platform::OSStatus copyStaticCode(const platform::SecCode& code, std::uint32_t flags,
                                      std::optional<platform::SecStaticCode>& s) override {
        return real.copyStaticCode(code, flags, s);
    }
    platform::OSStatus createStaticCodeWithPath(const std::filesystem::path& path, std::uint32_t flags,
                                                std::optional<platform::SecStaticCode>& s) override {
        return real.createStaticCodeWithPath(path, flags, s);
    }
    platform::OSStatus checkValidity(const platform::SecStaticCode& code, std::uint32_t flags,
                                     const platform::SecRequirement* requirement) override {
        return real.checkValidity(code, flags, requirement);
    }
    platform::OSStatus copySigningInformation(const platform::SecStaticCode&, std::uint32_t,
                                              std::optional<PlistDict>& information) override {
        // 32 bytes, whereas the requirement text holds 40 hex digits, that is 20 bytes. The hash
        // must be refused, not shortened.
        information = PlistDict{{platform::kSecCodeInfoUnique, PlistData(32, 0xab)}};
        return platform::errSecSuccess;
    }
    platform::OSStatus createRequirementWithString(const std::string& text, std::uint32_t flags,
                                                   std::optional<platform::SecRequirement>& r) override {
        return real.createRequirementWithString(text, flags, r);
    }
};

TEST(CodeIdentity, RequirementOfTheRunningProgram) {
    EXPECT_EQ(CodeIdentity::currentRequirement(),
              platform::requirementText(*platform::codeDirectoryHash("/proc/self/exe")));
    // The fixed part cdhash H"" has 10 characters, so the whole text has 50.
    EXPECT_EQ(CodeIdentity::currentRequirement().size(), std::string("cdhash H\"\"").size() + 40);
    LongHashSigning signing;
    try {
        CodeIdentity::currentRequirement(signing);
        // Reached only if no exception came. The try block is used because EXPECT_THROW alone
        // would not check the message.
        ADD_FAILURE() << "accepted a 32-byte hash";
    } catch (const HelperError& e) {
        EXPECT_STREQ(e.what(), "Cannot read code-signing identity");
    }
    // Finding the running program comes before reading its hash, so this failure hides the bad
    // hash and has its own message.
    signing.failSelf = true;
    EXPECT_THROW(
        {
            try {
                CodeIdentity::currentRequirement(signing);
            } catch (const HelperError& e) {
                EXPECT_STREQ(e.what(), "Cannot identify the running app");
                // Thrown on so that the surrounding EXPECT_THROW still sees the type after the
                // text has been checked.
                throw;
            }
        },
        HelperError);
}

} // namespace
} // namespace tarnvik
