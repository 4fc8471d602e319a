/*
 * Carries control requests from an XPC peer to the daemon's runtime. The listener's delegate
 * admits a peer by user ID and gives it an exported object, whose selector dispatch leads into the
 * service; the service does the work on one serial queue and answers with an error text or with
 * success. Configuration, profile and shutdown requests go through callbacks bound to the runtime,
 * while a temporary change is stored as a session override and then polled until it is
 * acknowledged. Polling occupies the control queue, so later requests wait behind it. After a
 * successful shutdown, further requests are answered with an error.
 */
#include "tarnix_splitd/ControlService.h"

#include "control/ControlAuthorization.h"
#include "control/ControlConstants.h"
#include "control/ControlRequest.h"
#include "control/InstallationFiles.h"
#include "control/InstalledProfileRouting.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "routing/SessionOverrideStore.h"
#include "routing/SplitEngine.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace tarnvik {

namespace {


std::string settingsPath() { return ControlConstants::directory() + "/config.plist"; }

// Works for whatever was thrown: an exception that does not derive from std::exception has no
// readable text and gets a fixed sentence.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn't be completed.";
    }
}

// _exit() skips exit handlers and static destructors, and with them the flushing of stdio, so
// buffered log lines would be lost without the two flushes.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

} // namespace

std::shared_ptr<ControlService> ControlService::create(Configure configure, RefreshRouting refreshRouting,
                                                       Shutdown shutdown, Profile profile) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<ControlService>(
        new ControlService(std::move(configure), std::move(refreshRouting), std::move(shutdown), std::move(profile)));
}

ControlService::ControlService(Configure configure, RefreshRouting refreshRouting, Shutdown shutdown, Profile profile)
    : exitAfterRecoveryFailure([] {
          // The delay gives the failure reply, sent just before, a second to reach the client. The
          // global queue is used so that work on the control queue cannot hold the exit up.
          platform::globalQueue()->asyncAfter(kRecoveryExitSeconds, [] { endProcess(1); });
      }),
      queue_(platform::SerialQueue::create(kQueueLabel)),
      configure_(std::move(configure)),
      refreshRouting_(std::move(refreshRouting)),
      shutdown_(std::move(shutdown)),
      profile_(profile ? std::move(profile)
                       : Profile([](const InstalledProfileRouting&) { throw HelperError("Invalid configuration request"); })) {}

void ControlService::execute(PlistData request, PlistData authorization, ExecuteReply reply) {
    // The queued block owns the service until it has replied, so the service must already be held
    // by a shared_ptr here.
    auto self = shared_from_this();
    queue_->async([self, request = std::move(request), authorization = std::move(authorization), reply] {
        try {
            self->perform(request, authorization);
        } catch (const DaemonRecoveryFailure& failure) {
            // A recovery failure needs its own handler ahead of the general one, which would
            // answer it as an ordinary error and leave the process running. The reply goes out
            // before the exit is scheduled.
            reply(std::string(failure.description()));
            self->exitAfterRecoveryFailure();
            return;
        } catch (...) {
            reply(errorText(std::current_exception()));
            return;
        }
        // Success is reported outside the try block, so an exception from the reply itself cannot
        // lead to a second reply.
        reply(std::nullopt);
    });
}

// Runs on the control queue. Decoding comes first because the authorization is verified against
// the decoded request, and no operation starts before that check passes. The last branch
// dereferences the configuration directly, so a request that is none of the other kinds must carry
// one.
void ControlService::perform(const PlistData& requestBytes, const PlistData& authorization) {
    if (shuttingDown_) throw HelperError("The helper is stopping.");
    const ControlRequest request = ControlRequest::decode(requestBytes);
    ControlAuthorization::verify(authorization, request);
    if (request.profile) {
        profile_(*request.profile);
    } else if (request.action == "shutdown") {
        shutdown_();
        // Set only once the shutdown returned: if it throws, the service keeps taking requests.
        shuttingDown_ = true;
    } else if (request.temporary) {
        applyTemporary(*request.temporary);
    } else {
        configure_(*request.configuration);
    }
}

// Captures sessions through read-only engines, so looking does not change the store. A VPN without
// a session is left out of the map, and callers take a missing binding to mean that it is not
// connected.
std::map<std::string, ConnectionSession> ControlService::currentSessions(const Preferences& preferences) {
    std::map<std::string, ConnectionSession> sessions;
    for (const auto& setting : preferences.connections) {
        auto engine = SplitEngine::readOnly(setting.configuration);
        if (auto session = ConnectionSession::capture(*engine)) {
            sessions[setting.configuration.binding()] = *session;
        }
    }
    return sessions;
}

void ControlService::applyTemporary(const TemporaryRequest& request) {
    const Preferences preferences = Preferences::load(settingsPath(), true);
    const auto live = currentSessions(preferences);
    auto session = live.find(request.binding);
    // The binding must still be configured, have a live session, and that session must equal the
    // one the client named. A VPN that reconnected since the client looked fails the last test.
    if (!preferences.setting(request.binding) || session == live.end() || !(session->second == request.session)) {
        throw HelperError("The VPN connection changed; try again on the current connection");
    }
    SessionOverrideStore store(ControlConstants::runtimeDirectory(), true);
    // The fresh ID tells this request's record from an earlier or later one for the same binding.
    const std::string id = installfs::randomUUID();
    store.update([&](SessionOverrides& set) {
        set.prune(live);
        // Replaces any record of this binding and starts unacknowledged without an error, the
        // state the loop below waits to see change.
        set.records[request.binding] = SessionOverride{id, request.session, request.enabled, false, std::nullopt};
    });
    // Must follow the store update so that the refresh finds the new record. The server's callback
    // only queues the refresh, hence the polling for its outcome.
    refreshRouting_();

    // A steady clock keeps the limit independent of changes to the system time. With 6 seconds in
    // all and pauses of 0.04, the store is read about 150 times at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kAcknowledgementSeconds);
    for (;;) {
        const SessionOverrides stored = store.read();
        auto record = stored.records.find(request.binding);
        // A missing record or a different ID means this request's record is gone, so no
        // acknowledgement for it can come any more.
        if (record == stored.records.end() || record->second.id != id) {
            throw HelperError("The VPN disconnected before the temporary change completed");
        }
        if (record->second.acknowledged) {
            // Acknowledged does not mean successful: the record may carry an error, which becomes
            // this request's reply.
            if (record->second.error) throw HelperError(*record->second.error);
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
        if (std::chrono::steady_clock::now() >= deadline) {
            // The record stays in the store after a timeout and may still be taken up later, so
            // this does not mean that the change was refused.
            throw HelperError("Temporary routing change is awaiting the helper; refresh its status");
        }
    }
}

void ControlService::temporaryStatus(StatusReply reply) {
    auto self = shared_from_this();
    queue_->async([self, reply] {
        try {
            if (self->shuttingDown_) throw HelperError("The helper is stopping.");
            const Preferences preferences = Preferences::load(settingsPath(), true);
            const auto live = self->currentSessions(preferences);
            const SessionOverrides stored = SessionOverrideStore(ControlConstants::runtimeDirectory(), true).read();
            PlistDict status;
            for (const auto& [binding, record] : stored.records) {
                auto session = live.find(binding);
                // A record left from an earlier connection of the same VPN differs in its session
                // and is skipped. With no match at all, the reply is an empty dictionary, not an
                // error.
                if (session != live.end() && session->second == record.session) status[binding] = record.enabled;
            }
            const std::string bytes = plist::toBinary(status);
            reply(PlistData(bytes.begin(), bytes.end()), std::nullopt);
        } catch (...) {
            reply(std::nullopt, errorText(std::current_exception()));
        }
    });
}

namespace {

class ExportedControl final : public xpc::ExportedObject {
public:
    explicit ExportedControl(std::shared_ptr<VPNControlProtocol> service) : service_(std::move(service)) {}

    // Precondition: execute comes with two arguments, both data. In the replies a missing error
    // travels as an empty value; the status reply puts the data first and the error second.
    void invoke(const std::string& selector, xpc::Values arguments, xpc::ReplyBlock reply) override {
        auto text = [](const std::optional<std::string>& s) -> xpc::Value {
            return s ? xpc::Value(PlistValue(*s)) : std::nullopt;
        };
        if (selector == VPNControlSelectors::execute) {
            service_->execute(*arguments[0]->asData(), *arguments[1]->asData(),
                              [reply, text](std::optional<std::string> error) { reply({text(error)}); });
        } else if (selector == VPNControlSelectors::temporaryStatus) {
            service_->temporaryStatus([reply, text](std::optional<PlistData> data, std::optional<std::string> error) {
                reply({data ? xpc::Value(PlistValue(std::move(*data))) : std::nullopt, text(error)});
            });
        }
    }

private:
    std::shared_ptr<VPNControlProtocol> service_;
};

} // namespace

std::shared_ptr<xpc::ExportedObject> exportControl(std::shared_ptr<VPNControlProtocol> service) {
    return std::make_shared<ExportedControl>(std::move(service));
}

bool ControlListener::shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) {
    // Refused before anything is exported, so a peer of another user never gets an object to call.
    if (connection->effectiveUserIdentifier() != installation.userID) return false;
    connection->setExportedInterface(vpnControlInterface());
    connection->setExportedObject(exportControl(service));
    // Resumed last, because messages can arrive from then on and need the interface and object in
    // place.
    connection->resume();
    return true;
}

// Starts from the settings on disk. Called through the control queue, it cannot interleave with
// another control request between loading the settings and configuring the runtime.
void registerProfile(const InstalledProfileRouting& routing, std::uint32_t userID, DaemonRuntime& runtime) {
    const PlistDict installed = InstalledProfileRouting::installedProfiles(userID);
    const Preferences current = Preferences::load(settingsPath(), true);
    const Preferences updated = routing.applying(current, installed);
    // Same encoding, same settings: nothing to restart.
    if (plist::toXML(current.toPlist()) == plist::toXML(updated.toPlist())) return;
    runtime.configure(updated);
}

ControlServer::ControlServer(std::shared_ptr<DaemonRuntime> runtime, std::function<void()> finishShutdown) {
    requireRootOwned(ControlConstants::directory());
    requireRootOwned(ControlConstants::settings());
    ControlInstallation installation =
        ControlInstallation::fromPlist(plist::parse(readFileChecked(ControlConstants::settings(), true)));
    installation.validate();

    listener_ = std::make_unique<xpc::Listener>(ControlConstants::service());
    listener_->setConnectionCodeSigningRequirement(installation.clientRequirement);
    // Another user's peer is dropped before its executable is hashed; the delegate checks again.
    listener_->setAdmittedUserFilter([user = installation.userID](uid_t peer) { return peer == user; });

    std::weak_ptr<DaemonRuntime> weak = runtime;
    // Copied out because the installation is moved into the delegate below, while the profile
    // callback still needs the ID.
    const std::uint32_t userID = installation.userID;
    auto service = ControlService::create(
        [runtime](const Preferences& preferences) { runtime->configure(preferences); },
        [weak] {
            if (auto r = weak.lock()) r->refresh();
        },
        [runtime, finishShutdown] {
            // The runtime stops first; if that throws, finishShutdown is not called and the
            // service stays open.
            runtime->stop();
            finishShutdown();
        },
        [runtime, userID](const InstalledProfileRouting& routing) { registerProfile(routing, userID, *runtime); });
    delegate_ = std::make_shared<ControlListener>(std::move(installation), std::move(service));
    listener_->setDelegate(delegate_);
    // Listening starts only after the code requirement, the user filter and the delegate are set,
    // so no peer is met without them.
    listener_->resume();
}

} // namespace tarnvik
