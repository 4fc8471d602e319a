#pragma once
// The small types the application model and its views share: the dynamic-store observer that turns
// store changes into a callback on the main thread, why split routing is held back for a connected
// VPN, and the per-VPN split-routing state the views show. Texts here are English lookup keys:
// callers pass them through L10n::text before display.

#include "app/support/MainQueue.h"
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnvik {

// Calls `changed` once for every notification of its store session, on the main queue. It is the
// application's one long-lived store session and never writes. Observing starts with creation and
// ends with destruction; after the destructor returns, `changed` is never called again.
class NetworkObserver {
public:
    static constexpr const char* sessionName = "Tarnvik UI status";
    static constexpr const char* pattern = "^(State|Setup):/Network/Service/.*(IPv4|DNS|IPSec|PayloadRoot)$";

    // Create and destroy on the main thread; `mainQueue` is the queue that runs on it. Never fails:
    // when the store refuses the session, the observer is inert.
    explicit NetworkObserver(std::function<void()> changed,
                             std::shared_ptr<platform::DynamicStore> store = platform::systemDynamicStore(),
                             std::shared_ptr<platform::DispatchQueue> mainQueue = QtMainQueue::create());
    ~NetworkObserver();
    NetworkObserver(const NetworkObserver&) = delete;
    NetworkObserver& operator=(const NetworkObserver&) = delete;

    // Whether a session exists (false: inert).
    bool observing() const { return store_ != nullptr; }

private:
    std::shared_ptr<platform::DynamicStoreSession> store_;
    std::function<void()> changed_;
};

// Why split routing is held back although it is wanted.
enum class SplitNetworkConflict {
    localNetwork,
    anotherVPN,
};

// The sentence that explains the conflict to the user.
std::string explanation(SplitNetworkConflict conflict);

// The split-routing state of one VPN.
class SplitRoutingState {
public:
    enum class Case { paused, active, off, pending, unavailable, helperStopped, updateRequired };

    static SplitRoutingState paused(SplitNetworkConflict conflict) { return {Case::paused, conflict}; }
    static SplitRoutingState active() { return {Case::active, std::nullopt}; }
    static SplitRoutingState off() { return {Case::off, std::nullopt}; }
    static SplitRoutingState pending() { return {Case::pending, std::nullopt}; }
    static SplitRoutingState unavailable() { return {Case::unavailable, std::nullopt}; }
    static SplitRoutingState helperStopped() { return {Case::helperStopped, std::nullopt}; }
    static SplitRoutingState updateRequired() { return {Case::updateRequired, std::nullopt}; }

    // The state from the facts of one refresh: connected (IPsec connected and IPv4 present in the
    // store), applied (live IPv4 and DNS already as the policy would write them), requested (split
    // routing wanted for this connection), the conflict, whether the installed helper is outdated,
    // whether it answered the temporary-status query, and whether its daemon runs.
    static SplitRoutingState evaluate(bool connected, bool applied, bool requested,
                                      std::optional<SplitNetworkConflict> conflict, bool needsUpdate,
                                      bool available, bool running);

    Case kind() const { return kind_; }
    // Present exactly for `paused`.
    std::optional<SplitNetworkConflict> conflict() const { return conflict_; }
    bool isActive() const { return kind_ == Case::active; }
    std::string caption() const;

    bool operator==(const SplitRoutingState&) const = default;

private:
    SplitRoutingState(Case kind, std::optional<SplitNetworkConflict> conflict) : kind_(kind), conflict_(conflict) {}
    Case kind_;
    std::optional<SplitNetworkConflict> conflict_;
};

} // namespace tarnvik
