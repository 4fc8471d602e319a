/*
 * Turns dynamic-store notifications into a plain callback and reduces the facts about one VPN to a
 * single display state. The observer holds one store session for its lifetime and passes on no
 * detail of what changed, so the receiver has to read the store again. The state functions are
 * pure and return English lookup keys for the caller to translate.
 */
#include "app/model/Models.h"

namespace tarnvik {

// A missing store or a refused session leaves `store_` null, which observing() reports as false.
// The queue is set last, so notifications start only once the pattern is in place.
NetworkObserver::NetworkObserver(std::function<void()> changed, std::shared_ptr<platform::DynamicStore> store,
                                 std::shared_ptr<platform::DispatchQueue> mainQueue)
    : changed_(std::move(changed)) {
    if (!store) return;
    // The session does not own the observer: the destructor detaches it before the observer goes.
    store_ = store->open(sessionName, [this](const std::vector<std::string>&) {
        if (changed_) changed_();
    });
    if (!store_) return;
    store_->setNotificationKeys({}, {pattern});
    store_->setDispatchQueue(std::move(mainQueue));
}

NetworkObserver::~NetworkObserver() {
    // Once detached from its queue the session never calls back, so no notification reaches a
    // released observer.
    if (store_) store_->setDispatchQueue(nullptr);
    // Members are destroyed in reverse order, `changed_` before `store_`, so the session is
    // released here while the callback still exists.
    store_.reset();
}

std::string explanation(SplitNetworkConflict conflict) {
    switch (conflict) {
    case SplitNetworkConflict::localNetwork:
        return "The local network overlaps the VPN target network. The saved split-tunneling default remains "
               "unchanged.";
    case SplitNetworkConflict::anotherVPN:
        return "Another connected VPN overlaps this VPN's target network. The saved split-tunneling default "
               "remains unchanged.";
    }
    return {};
}

// The order is the rule. Applied comes before the helper checks, so a split already in the live
// network shows as active even with an outdated or stopped helper. Connected, not applied,
// requested, with a current, available and running helper gives pending.
SplitRoutingState SplitRoutingState::evaluate(bool connected, bool applied, bool requested,
                                              std::optional<SplitNetworkConflict> conflict, bool needsUpdate,
                                              bool available, bool running) {
    if (!connected) return off();
    if (conflict) return paused(*conflict);
    if (applied) return active();
    if (needsUpdate) return updateRequired();
    if (!available) return unavailable();
    if (!running) return helperStopped();
    return requested ? pending() : off();
}

std::string SplitRoutingState::caption() const {
    switch (kind_) {
    case Case::paused: return "Paused (network conflict)";
    case Case::active: return "Active";
    case Case::off: return "Off";
    case Case::pending: return "Waiting for split tunneling…";
    case Case::unavailable: return "Unavailable";
    case Case::helperStopped: return "Helper is not running";
    case Case::updateRequired: return "Helper update required";
    }
    return {};
}

} // namespace tarnvik
