#pragma once
// All configured VPNs at once: one SplitEngine per VPN on one shared routing queue, tied together
// by the effective state of each VPN's current connection (saved default or temporary override),
// conflicts between connected VPNs, and the expiry and acknowledgement of the overrides.

#include "platform/Dispatch.h"
#include "routing/Preferences.h"
#include "routing/SessionOverrideStore.h"
#include "routing/SplitEngine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik {

class MultiEngine : public std::enable_shared_from_this<MultiEngine> {
public:
    using Report = SplitEngine::Report;
    static constexpr const char* kQueueLabel = "net.morvell.util.tarnvik.routing";

    // Validates the preferences first, so that no journal name can leave the journal directory
    // (the directory of `journalPath`). No runtime store: no overrides at all. A null queue means
    // a new routing queue. Throws the validation error or an engine's creation error.
    static std::shared_ptr<MultiEngine> create(const Preferences& preferences, const std::string& journalPath,
                                               std::optional<SessionOverrideStore> runtime, Report report,
                                               SplitEngine::Environment environment = {},
                                               std::shared_ptr<platform::DispatchQueue> queue = nullptr);
    MultiEngine(const MultiEngine&) = delete;
    MultiEngine& operator=(const MultiEngine&) = delete;

    // Synchronously on the routing queue; never call it from that queue.
    void start();
    // On the calling thread (the daemon wraps it in a sync block on the routing queue).
    void stop();
    // From any thread, right before the stop is queued: pending event work is skipped from now on.
    void beginStop();
    // Every engine from its journal, on the calling thread, before start.
    void restoreAll();
    void inspect();
    // On the routing queue: expiry, a correction of every engine, acknowledgement.
    void refreshOverrides();

    // SIGUSR1 as `action` on `queue`; the signal never terminates the process afterwards.
    static std::shared_ptr<platform::SignalSource> makeRoutingSignal(std::shared_ptr<platform::DispatchQueue> queue,
                                                                     std::function<void()> action);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    const std::vector<std::pair<VPNSetting, std::shared_ptr<SplitEngine>>>& entries() const { return entries_; }
    const SessionOverrides& overrides() const { return overrides_; }

private:
    MultiEngine(std::shared_ptr<platform::DispatchQueue> queue, std::optional<SessionOverrideStore> runtime,
                Report report);

    // What the corrections of one change read about the VPNs, read once for all of them (they run
    // together, once the debounce after the change is over): the services each VPN matches and
    // whether one of them is connected, and every service's IPv4 state. Forgotten at every
    // notification, as the store may have changed since; the IPv4 states also at an engine's write
    // of IPv4 state.
    struct Peer {
        std::vector<std::string> services;
        bool connected = false;
    };
    const Peer& peer(std::size_t index);
    std::shared_ptr<const SplitEngine::IPv4States> ipv4States(const SplitEngine& reader);
    void forgetSharedReads();

    bool effectiveEnabled(const VPNSetting& setting, SplitEngine& engine);
    bool conflicts(const SplitEngine& engine);
    void expireOverrides();
    void networkEvent();
    void acknowledgeOverrides();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::vector<std::pair<VPNSetting, std::shared_ptr<SplitEngine>>> entries_;
    const std::optional<SessionOverrideStore> runtime_;
    const Report report_;
    SessionOverrides overrides_;
    std::atomic<bool> stopping_{false};
    bool expiryQueued_ = false; // on the routing queue only
    std::vector<std::optional<Peer>> peers_;               // by entry; as expiryQueued_
    std::shared_ptr<const SplitEngine::IPv4States> ipv4States_; // as expiryQueued_
};

} // namespace tarnvik
