/*
 * Talks to the privileged control service over XPC and turns its asynchronous answers into
 * blocking calls. execute and temporaryStatus both go through send, which checks the bundled
 * daemon's signature, pins the connection to that executable and waits on a ControlReply shared by
 * the reply and failure handlers. execute checks the request and obtains the authorization right,
 * where needed, before sending. stopDaemon sends "shutdown" through execute and then polls
 * launchctl.
 */
#include "app/client/NativeControl.h"

#include "app/client/AppBackend.h"
#include "app/client/CodeIdentity.h"
#include "app/client/L10n.h"
#include "control/ControlConstants.h"
#include "control/NativeInstallation.h"
#include "control/VPNControlProtocol.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/Xpc.h"
#include "routing/HelperError.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnvik::NativeControl {
namespace {

namespace xpc = platform::xpc;

// The first result of one call; later ones (a late reply, the invalidation at the end) are dropped.
class ControlReply {
public:
    // The flag is tested and set under the lock that guards the results, so a handler on another
    // thread cannot mix its error with the data of an earlier one.
    void complete(std::optional<std::string> error, std::optional<std::vector<std::uint8_t>> data) {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        completed_ = true;
        error_ = std::move(error);
        data_ = std::move(data);
        signal_.notify_all();
    }
    // False when nothing arrived before the deadline.
    bool wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a result that arrived before the wait began.
        return signal_.wait_until(lock, deadline, [&] { return completed_; });
    }
    // Gives nullopt before completion, just as after a success, so wait must have returned true
    // first.
    std::optional<std::string> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::optional<std::vector<std::uint8_t>> data() {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool completed_ = false;
    std::optional<std::string> error_;
    std::optional<std::vector<std::uint8_t>> data_;
};

// Both members are empty after an execute call that succeeded.
struct Answer {
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> error;
};

// A list that is too short, an empty entry and a value that is not text all give nullopt.
std::optional<std::string> text(const xpc::Values& values, std::size_t index) {
    if (index < values.size() && values[index] && values[index]->asString()) return *values[index]->asString();
    return std::nullopt;
}

// One round trip on a connection of its own. With a request it calls execute and passes token
// along; without one it asks for the temporary status and token is unused.
Answer send(const std::optional<std::vector<std::uint8_t>>& request, const std::vector<std::uint8_t>& token,
            const Environment& environment) {
    platform::CodeSigning& signing = *environment.signing;
    std::optional<platform::SecStaticCode> daemon;
    // The requirement for the peer is derived from this file, so its signature must prove valid
    // before its hash is read.
    if (signing.createStaticCodeWithPath(environment.daemon, 0, daemon) != platform::errSecSuccess || !daemon ||
        signing.checkValidity(*daemon, 0, nullptr) != platform::errSecSuccess)
        throw HelperError("The bundled control service signature is invalid");
    const std::string requirement = CodeIdentity::requirement(*daemon, signing);

    std::shared_ptr<xpc::Connection> connection =
        xpc::Connection::machService(ControlConstants::service(), xpc::kConnectionPrivileged);
    // Closes the connection on return and on a throw alike. The handlers share ownership of reply,
    // so a callback that arrives after send has ended still finds a living object.
    struct Invalidate {
        std::shared_ptr<xpc::Connection> connection;
        ~Invalidate() { connection->invalidate(); }
    } invalidate{connection};
    // The requirement, the interface and the two handlers must be in place before resume starts
    // the connection.
    connection->setCodeSigningRequirement(requirement);
    connection->setRemoteObjectInterface(vpnControlInterface());
    auto reply = std::make_shared<ControlReply>();
    connection->setInterruptionHandler(
        [reply] { reply->complete("The control service was interrupted. Try again.", std::nullopt); });
    connection->setInvalidationHandler(
        [reply] { reply->complete("The control service is unavailable. Update the helper and try again.", std::nullopt); });
    connection->resume();
    std::shared_ptr<xpc::RemoteProxy> proxy = connection->remoteObjectProxyWithErrorHandler(
        [reply](const xpc::Error& error) { reply->complete("Control service: " + error.description, std::nullopt); });
    if (!proxy) throw HelperError("Cannot connect to the control service");
    if (request) {
        proxy->call(VPNControlSelectors::execute, {PlistValue(PlistData(*request)), PlistValue(PlistData(token))},
                    [reply](xpc::Values values) { reply->complete(text(values, 0), std::nullopt); });
    } else {
        // This reply carries the data first and the error text second, whereas the reply of
        // execute has its error text first.
        proxy->call(VPNControlSelectors::temporaryStatus, {}, [reply](xpc::Values values) {
            std::optional<std::vector<std::uint8_t>> data;
            if (!values.empty() && values[0] && values[0]->asData()) data = *values[0]->asData();
            reply->complete(text(values, 1), std::move(data));
        });
    }
    // The steady clock ignores changes of the wall clock. The cast turns seconds held as a double
    // into clock ticks, so fractions such as 0.5 count.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(environment.replyTimeout));
    if (!reply->wait(deadline)) throw HelperError("The control service did not respond in time; refresh its status");
    return {reply->data(), reply->error()};
}

} // namespace

Environment Environment::standard() {
    Environment environment;
    environment.daemon = AppBackend::daemon();
    environment.signing = &platform::CodeSigning::system();
    environment.authorization = &platform::authorizationServices();
    environment.process = [](const std::vector<std::string>& arguments, double timeout) {
        return AppBackend::process(arguments, timeout);
    };
    return environment;
}

void execute(const ControlRequest& request, const Environment& environment) {
    const std::string encoded = plist::toBinary(request.toPlist());
    const std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
    ControlRequest::decode(bytes); // the daemon's own checks, before any prompt or connection
    Answer answer;
    if (!request.requiresAuthorization()) {
        // The empty token stands for a request that needs no authorization, so no prompt appears.
        answer = send(bytes, {}, environment);
    } else {
        platform::AuthorizationServices& services = *environment.authorization;
        platform::AuthorizationCreated created = services.create();
        if (created.status != platform::errAuthorizationSuccess || !created.authorization)
            throw HelperError("Cannot create authorization request (" + std::to_string(created.status) + ")");
        // Frees the authorization and destroys its rights when the else block ends, also on a
        // throw. It must outlive send, because the external form passed to the service only refers
        // to this authorization.
        struct Free {
            platform::AuthorizationServices& services;
            platform::AuthorizationRef authorization;
            ~Free() { services.free(authorization, platform::kAuthorizationFlagDestroyRights); }
        } release{services, created.authorization};
        const std::string prompt = L10n::text(ControlConstants::prompt());
        // The interaction flag lets the system ask the user, with the prompt text in its dialog.
        // Pre-authorization obtains the right here, ahead of its use by the service.
        const platform::OSStatus status = services.copyRights(
            created.authorization, {{ControlConstants::right(), {}, 0}},
            {{"prompt", std::vector<std::uint8_t>(prompt.begin(), prompt.end()), 0}},
            platform::kAuthorizationFlagInteractionAllowed | platform::kAuthorizationFlagExtendRights |
                platform::kAuthorizationFlagPreAuthorize);
        // Tested before the general status check, which would otherwise report the user's own
        // cancellation as a failure.
        if (status == platform::errAuthorizationCanceled) throw CancellationError();
        if (status != platform::errAuthorizationSuccess)
            throw HelperError("Authorization failed (" + std::to_string(status) + ")");
        platform::AuthorizationExternalized external = services.makeExternalForm(created.authorization);
        if (external.status != platform::errAuthorizationSuccess)
            throw HelperError("Cannot transfer authorization (" + std::to_string(external.status) + ")");
        answer = send(bytes, std::vector<std::uint8_t>(external.form.begin(), external.form.end()), environment);
    }
    if (answer.error) throw HelperError(*answer.error);
}

std::map<std::string, bool> temporaryStatus(const Environment& environment) {
    Answer answer = send(std::nullopt, {}, environment);
    if (answer.error) throw HelperError(*answer.error);
    // An answer can lack both error text and data, and without this check the next line would
    // dereference an empty optional.
    if (!answer.data) throw HelperError("No temporary routing status returned");
    PlistValue decoded = plist::parse(std::string_view(reinterpret_cast<const char*>(answer.data->data()), answer.data->size()));
    const PlistDict* dictionary = decoded.asDictionary();
    if (!dictionary) throw PlatformError(ControlRequestDecoding::wrongType);
    std::map<std::string, bool> status;
    for (const auto& [binding, enabled] : *dictionary) {
        // One value that is not a boolean fails the whole call, since a partial map could pass for
        // the complete status.
        if (!enabled.asBoolean()) throw PlatformError(ControlRequestDecoding::wrongType);
        status.emplace(binding, *enabled.asBoolean());
    }
    return status;
}

bool daemonIsRunning(const Environment& environment) {
    // Allows launchctl 20 seconds, then searches its job description for the state. Lossy decoding
    // keeps malformed bytes in the output from ending the check.
    std::vector<std::uint8_t> output =
        environment.process({NativeInstallation::launchctlPath(), "print", "system/" + ControlConstants::service()}, 20);
    return decodeUTF8Lossy(output).find("state = running") != std::string::npos;
}

void stopDaemon(const Environment& environment) {
    // The answer to "shutdown" does not show that the process has ended, hence the polling below.
    execute(ControlRequest("shutdown", std::nullopt), environment);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(environment.stopTimeout));
    while (true) {
        // Tested before the deadline, so one check is made even with a stopTimeout of zero. The
        // deadline is not applied inside a check, so a slow launchctl call can extend the wait
        // beyond stopTimeout.
        if (!daemonIsRunning(environment)) return;
        if (std::chrono::steady_clock::now() >= deadline) throw HelperError("The helper did not stop in time.");
        std::this_thread::sleep_for(std::chrono::duration<double>(environment.pollInterval));
    }
}

} // namespace tarnvik::NativeControl
