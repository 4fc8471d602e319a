#pragma once
// The daemon's XPC endpoint: the exported service on its serial control queue, the listener's peer
// check and the server that wires both to the runtime.

#include "control/ControlInstallation.h"
#include "control/VPNControlProtocol.h"
#include "platform/Dispatch.h"
#include "platform/Xpc.h"
#include "routing/ConnectionSession.h"
#include "routing/Preferences.h"
#include "tarnix_splitd/DaemonRuntime.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnvik {

namespace xpc = platform::xpc;

struct InstalledProfileRouting;

class ControlService : public VPNControlProtocol, public std::enable_shared_from_this<ControlService> {
public:
    using Configure = std::function<void(const Preferences&)>;
    using RefreshRouting = std::function<void()>;
    using Shutdown = std::function<void()>;
    using Profile = std::function<void(const InstalledProfileRouting&)>;
    using ExecuteReply = std::function<void(std::optional<std::string> error)>;
    using StatusReply = std::function<void(std::optional<PlistData> status, std::optional<std::string> error)>;

    static constexpr const char* kQueueLabel = "net.morvell.util.tarnvik.splitd.control";
    static constexpr double kAcknowledgementSeconds = 6;
    static constexpr double kPollSeconds = 0.04;
    static constexpr double kRecoveryExitSeconds = 1.0;

    // A missing profile operation fails every registration with "Invalid configuration request".
    static std::shared_ptr<ControlService> create(Configure configure, RefreshRouting refreshRouting,
                                                  Shutdown shutdown, Profile profile);

    // Both return at once; the work and the reply run on the control queue.
    void execute(PlistData request, PlistData authorization, ExecuteReply reply) override;
    void temporaryStatus(StatusReply reply) override;

    void applyTemporary(const TemporaryRequest& request);
    std::map<std::string, ConnectionSession> currentSessions(const Preferences& preferences);

    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

    // What the end of the process after a recovery failure does; tests replace it.
    std::function<void()> exitAfterRecoveryFailure;

private:
    ControlService(Configure configure, RefreshRouting refreshRouting, Shutdown shutdown, Profile profile);
    void perform(const PlistData& request, const PlistData& authorization);

    std::shared_ptr<platform::SerialQueue> queue_;
    Configure configure_;
    RefreshRouting refreshRouting_;
    Shutdown shutdown_;
    Profile profile_;
    bool shuttingDown_ = false; // control queue only
};

// The XPC face of an implementation of the control interface.
std::shared_ptr<xpc::ExportedObject> exportControl(std::shared_ptr<VPNControlProtocol> service);

class ControlListener : public xpc::ListenerDelegate {
public:
    ControlListener(ControlInstallation installation, std::shared_ptr<ControlService> service)
        : installation(std::move(installation)), service(std::move(service)) {}

    // Admits only processes of the installing user; the listener has checked their code already.
    bool shouldAcceptNewConnection(xpc::Listener& listener, const std::shared_ptr<xpc::Connection>& connection) override;

    const ControlInstallation installation;
    const std::shared_ptr<ControlService> service;
};

class ControlServer {
public:
    // Checks and reads "control.plist", registers the Mach service and starts listening.
    ControlServer(std::shared_ptr<DaemonRuntime> runtime, std::function<void()> finishShutdown);

    const std::shared_ptr<ControlService>& service() const { return delegate_->service; }

private:
    std::unique_ptr<xpc::Listener> listener_;
    std::shared_ptr<ControlListener> delegate_;
};

// The profile registration of the "profile" request.
void registerProfile(const InstalledProfileRouting& routing, std::uint32_t userID, DaemonRuntime& runtime);

} // namespace tarnvik
