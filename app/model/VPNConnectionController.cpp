#include "app/model/VPNConnectionController.h"

#include "app/client/L10n.h"
#include "app/client/RandomUUID.h"
#include "platform/PlatformError.h"
#include "routing/Configuration.h"
#include "routing/HelperError.h"

#include <QPointer>

#include <algorithm>

namespace tarnvik {
namespace {

constexpr const char* kNoLongerAvailable = "This VPN is no longer available.";
constexpr const char* kUnavailable = "This VPN is unavailable in macOS.";
constexpr const char* kPreviousNotDisconnected = "Could not confirm that the previous VPN disconnected.";
constexpr const char* kNotEstablished = "The VPN connection could not be established.";
constexpr const char* kDeadline = "The VPN did not complete the request. Check its status in System Settings.";

std::exception_ptr helperError(const char* sentence) { return std::make_exception_ptr(HelperError(sentence)); }

} // namespace

VPNConnectionController::VPNConnectionController(std::shared_ptr<VPNConnectionManaging> manager, double timeout,
                                                 std::shared_ptr<Executor> executor, RequestClock clock, QObject* parent)
    : QObject(parent), manager_(std::move(manager)), timeout_(timeout), executor_(std::move(executor)),
      clock_(std::move(clock)) {}

VPNConnectionController::~VPNConnectionController() {
    // Results still on their way find the controller gone (the executor checks it); a parked wait
    // simply goes with it.
    deadline_.stop();
    observation_.reset();
}

// ---- States

void VPNConnectionController::refresh(const std::vector<std::string>& serviceIDs, std::function<void()> done) {
    std::vector<std::string> ids;
    for (const std::string& id : serviceIDs)
        if (isUUIDText(id)) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    if (ids != serviceIDs_) {
        serviceIDs_ = ids;
        // The old callbacks go before new ones are installed on the same cached sessions.
        observation_.reset();
        observation_ = manager_->observe(
            ids, [guard = QPointer<VPNConnectionController>(this), executor = executor_](const std::string& changed) {
                executor->toMain([guard, changed] {
                    if (!guard) return;
                    const auto& listed = guard->serviceIDs_;
                    // Any change re-reads every listed service.
                    if (std::find(listed.begin(), listed.end(), changed) != listed.end()) guard->refresh(listed);
                });
            });
    }

    Generation::Token revision = revision_.renew();
    executor_->run(
        this,
        [manager = manager_, ids] {
            std::map<std::string, VPNConnectionState> read;
            for (const std::string& id : ids) read[id] = manager->state(id);
            return read;
        },
        [this, revision, done = std::move(done)](Outcome<std::map<std::string, VPNConnectionState>> outcome) {
            // Only the refresh started last is applied, whichever finishes first.
            if (revision_.isCurrent(revision) && outcome.ok()) apply(outcome.value());
            if (done) done();
        });
}

void VPNConnectionController::apply(std::map<std::string, VPNConnectionState> read) {
    if (read != states_) {
        states_ = std::move(read);
        emit changed();
    }
    if (failure_) {
        const std::string& service = failure_->serviceID;
        bool gone = std::find(serviceIDs_.begin(), serviceIDs_.end(), service) == serviceIDs_.end();
        auto it = states_.find(service);
        VPNPhase goal = failure_->connected ? VPNPhase::connected : VPNPhase::disconnected;
        if (gone || (it != states_.end() && it->second.phase == goal)) {
            failure_.reset();
            setError(std::nullopt);
        }
    }
    if (stage_ == VPNRequestStage::connecting && request_ &&
        phaseIs(request_->serviceID, {VPNPhase::connecting, VPNPhase::disconnecting}))
        observedTransition_ = true;
    resumeWaiterIfReady();
}

// ---- Requests

void VPNConnectionController::setConnected(bool connected, const std::string& serviceID) {
    if (request_) return;
    VPNConnectionRequest r{randomUUID(), serviceID, connected};
    if (std::find(serviceIDs_.begin(), serviceIDs_.end(), serviceID) == serviceIDs_.end()) {
        failure_ = r;
        setError(L10n::text(kNoLongerAvailable));
        return;
    }
    setRequest(r);
    setStage(VPNRequestStage::preparing);
    failure_.reset();
    setError(std::nullopt);
    observedTransition_ = false;

    deadline_.start(
        timeout_,
        [guard = QPointer<VPNConnectionController>(this), r] {
            if (guard && guard->request_ == r) guard->finish(L10n::text(kDeadline));
        },
        clock_.uptime, clock_.slice);
    operationActive_ = true;
    executor_->post(this, [this, r] { runOperation(r); });
}

VPNConnectionController::Step VPNConnectionController::guarded(const VPNConnectionRequest& r, Step step) {
    return [this, r, step = std::move(step)] {
        try {
            step();
        } catch (...) {
            failed(r, std::current_exception());
        }
    };
}

void VPNConnectionController::failed(const VPNConnectionRequest& r, std::exception_ptr error) {
    // An error of a request that already ended (deadline, another request) is dropped.
    if (request_ != r) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        finish(L10n::error(e));
    } catch (...) {
        finish(L10n::text("The operation could not be completed."));
    }
}

void VPNConnectionController::runOperation(const VPNConnectionRequest& r) {
    refresh(serviceIDs_, guarded(r, [this, r] {
                requireActive(r);
                if (r.connected)
                    connectLoop(r);
                else
                    disconnectTarget(r);
            }));
}

void VPNConnectionController::disconnectTarget(const VPNConnectionRequest& r) {
    if (phaseIs(r.serviceID, {VPNPhase::disconnected})) {
        requireActive(r);
        finish(std::nullopt);
        return;
    }
    setStage(VPNRequestStage::disconnecting);
    changeTarget(false, r);
}

void VPNConnectionController::connectLoop(const VPNConnectionRequest& r) {
    requireActive(r);
    waitingIDs_.clear();
    for (const auto& [id, state] : states_) {
        bool up = state.phase == VPNPhase::connecting || state.phase == VPNPhase::connected ||
                  state.phase == VPNPhase::disconnecting;
        if (id != r.serviceID ? up : state.phase == VPNPhase::disconnecting) waitingIDs_.insert(id);
    }
    if (waitingIDs_.empty()) {
        connectTarget(r);
        return;
    }
    setStage(VPNRequestStage::disconnectingOthers);
    // Stops go out one after another in ascending order; those already going down are only waited for.
    std::vector<std::string> toStop;
    for (const std::string& id : waitingIDs_)
        if (phaseIs(id, {VPNPhase::connecting, VPNPhase::connected})) toStop.push_back(id);
    stopNext(r, std::move(toStop), 0);
}

void VPNConnectionController::stopNext(const VPNConnectionRequest& r, std::vector<std::string> ids, std::size_t next) {
    if (next < ids.size()) {
        std::string id = ids[next];
        send(false, id, r, [this, r, ids = std::move(ids), next]() mutable { stopNext(r, std::move(ids), next + 1); });
        return;
    }
    refresh(serviceIDs_, guarded(r, [this, r] {
                waitForState(r, [this, r] {
                    // Another VPN may have come up meanwhile.
                    refresh(serviceIDs_, guarded(r, [this, r] { connectLoop(r); }));
                });
            }));
}

void VPNConnectionController::connectTarget(const VPNConnectionRequest& r) {
    requireActive(r);
    if (phaseIs(r.serviceID, {VPNPhase::connected})) {
        requireActive(r);
        finish(std::nullopt);
        return;
    }
    setStage(VPNRequestStage::connecting);
    observedTransition_ = false;
    changeTarget(true, r);
}

void VPNConnectionController::changeTarget(bool connected, const VPNConnectionRequest& r) {
    send(connected, r.serviceID, r, [this, r] {
        refresh(serviceIDs_, guarded(r, [this, r] {
                    waitForState(r, [this, r] {
                        requireActive(r);
                        finish(std::nullopt);
                    });
                }));
    });
}

void VPNConnectionController::requireActive(const VPNConnectionRequest& r) const {
    if (request_ != r || !operationActive_) throw CancellationError();
    if (std::find(serviceIDs_.begin(), serviceIDs_.end(), r.serviceID) == serviceIDs_.end())
        throw HelperError(kNoLongerAvailable);
    auto it = states_.find(r.serviceID);
    if (it == states_.end() || it->second.phase == VPNPhase::unavailable) throw HelperError(kUnavailable);
}

void VPNConnectionController::send(bool connected, const std::string& serviceID, const VPNConnectionRequest& r,
                                   Step then) {
    requireActive(r);
    executor_->run(
        this, [manager = manager_, connected, serviceID] { manager->setConnected(connected, serviceID); },
        [this, r, then = std::move(then)](Outcome<void> outcome) {
            guarded(r, [this, r, &outcome, &then] {
                outcome.value();
                requireActive(r);
                then();
            })();
        });
}

void VPNConnectionController::waitForState(const VPNConnectionRequest& r, Step then) {
    requireActive(r);
    Completion now = completion();
    if (now.decided) {
        if (now.error) std::rethrow_exception(now.error);
        then();
        return;
    }
    // No polling: refreshes and finish resume the wait.
    waiter_ = [this, r, then = std::move(then)](std::exception_ptr result) {
        guarded(r, [this, r, result, &then] {
            if (result) std::rethrow_exception(result);
            requireActive(r);
            then();
        })();
    };
}

VPNConnectionController::Completion VPNConnectionController::completion() const {
    if (!request_) return {true, std::make_exception_ptr(CancellationError())};
    auto target = states_.find(request_->serviceID);
    if (target == states_.end()) return {true, helperError(kNoLongerAvailable)};
    VPNPhase phase = target->second.phase;
    if (phase == VPNPhase::unavailable) return {true, helperError(kUnavailable)};
    if (!stage_) return {};
    switch (*stage_) {
    case VPNRequestStage::preparing:
        return {};
    case VPNRequestStage::disconnectingOthers:
        for (const std::string& id : waitingIDs_) {
            auto it = states_.find(id);
            if (it == states_.end() || it->second.phase == VPNPhase::disconnected) continue;
            if (it->second.phase == VPNPhase::unavailable) return {true, helperError(kPreviousNotDisconnected)};
            return {};
        }
        return {true, nullptr};
    case VPNRequestStage::connecting:
        if (phase == VPNPhase::connected) return {true, nullptr};
        if (phase == VPNPhase::disconnected && observedTransition_) return {true, helperError(kNotEstablished)};
        return {};
    case VPNRequestStage::disconnecting:
        if (phase == VPNPhase::disconnected) return {true, nullptr};
        return {};
    }
    return {};
}

void VPNConnectionController::resumeWaiterIfReady() {
    if (!waiter_) return;
    Completion now = completion();
    if (!now.decided) return;
    resume(std::move(waiter_), now.error);
}

void VPNConnectionController::resume(std::function<void(std::exception_ptr)> waiter, std::exception_ptr result) {
    waiter_ = nullptr;
    // The parked operation goes on in a step of its own, never inside the caller.
    executor_->post(this, [waiter = std::move(waiter), result] { waiter(result); });
}

void VPNConnectionController::finish(std::optional<std::string> error) {
    deadline_.stop();
    operationActive_ = false;
    failure_.reset();
    if (error) failure_ = request_;
    setRequest(std::nullopt);
    setStage(std::nullopt);
    waitingIDs_.clear();
    if (waiter_) resume(std::move(waiter_), std::make_exception_ptr(CancellationError()));
    setError(std::move(error));
}

// ---- Published values

bool VPNConnectionController::phaseIs(const std::string& serviceID, std::initializer_list<VPNPhase> phases) const {
    auto it = states_.find(serviceID);
    return it != states_.end() && std::find(phases.begin(), phases.end(), it->second.phase) != phases.end();
}

void VPNConnectionController::setStage(std::optional<VPNRequestStage> stage) {
    if (stage_ == stage) return;
    stage_ = stage;
    emit changed();
}

void VPNConnectionController::setRequest(std::optional<VPNConnectionRequest> request) {
    if (request_ == request) return;
    request_ = std::move(request);
    emit changed();
}

void VPNConnectionController::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit changed();
}

} // namespace tarnvik
