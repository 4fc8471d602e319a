/*
 * Holds the application's view of its VPNs and keeps it in step with the system. Network events
 * are gathered by scheduleRefresh into one refresh, which reads the inventory and temporary modes
 * through the executor and publishes them. Then updateConnections compares the live network state
 * with the saved settings to find connected VPNs, applied split routing and conflicts, and the
 * connection controller refreshes last. Requests made during a refresh set refreshAgain_, which
 * finishRefresh turns into one more scheduled refresh.
 */
#include "app/model/AppModel.h"

#include "app/client/L10n.h"
#include "app/support/Async.h"
#include "app/support/MainQueue.h"
#include "routing/RoutingPolicy.h"
#include "routing/SplitEngine.h"

#include <cmath>
#include <exception>
#include <utility>

namespace tarnvik {

namespace {

const std::string kServicePrefix = "State:/Network/Service/";

std::optional<PlistDict> copyDictionary(platform::DynamicStoreSession& session, const std::string& key) {
    std::optional<PlistValue> value = session.copyValue(key);
    // A missing key and a value of another type are treated alike: no dictionary.
    if (!value || !value->isDictionary()) return std::nullopt;
    return std::move(*value->asDictionary());
}

// IPsec "Status" as a number whose integer value is 6.
bool ipsecConnected(const PlistDict& ipsec) {
    auto status = ipsec.find("Status");
    if (status == ipsec.end() || !status->second.isNumber()) return false;
    // The fraction is cut off, so 6 and 6.5 both count as connected and 7 does not; the text "6"
    // fails the number test above.
    return std::trunc(*status->second.numeric()) == 6;
}

} // namespace

std::string AppModel::localised(std::exception_ptr error) {
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr; anything not derived
        // from std::exception gets a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return L10n::error(e);
    } catch (...) {
        return L10n::error(std::runtime_error("Unknown error"));
    }
}

AppModel::Environment AppModel::Environment::standard() {
    Environment environment;
    environment.backend = std::make_shared<SystemModelBackend>();
    environment.executor = std::make_shared<QtExecutor>();
    environment.store = platform::systemDynamicStore();
    environment.mainQueue = QtMainQueue::create();
    return environment;
}

AppModel::AppModel(std::unique_ptr<VPNConnectionController> vpnControl, Environment environment, QObject* parent)
    : QObject(parent), vpnControl_(std::move(vpnControl)), environment_(std::move(environment)) {
    // Uses the member environment_, because the parameter was moved from in the initialiser list.
    if (!vpnControl_)
        vpnControl_ = std::make_unique<VPNConnectionController>(std::make_shared<SystemVPNConnections>(),
                                                                VPNConnectionController::defaultTimeout,
                                                                environment_.executor);
}

AppModel::~AppModel() {
    if (scheduled_) scheduled_->cancel();
}

void AppModel::setError(std::optional<std::string> error) {
    // An unchanged value emits nothing, so observers are not woken needlessly; the setters below
    // follow the same rule.
    if (error_ == error) return;
    error_ = std::move(error);
    emit changed();
}

void AppModel::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit changed();
}

void AppModel::setRefreshing(bool refreshing) {
    if (refreshing_ == refreshing) return;
    refreshing_ = refreshing;
    emit changed();
}

void AppModel::setMessage(std::optional<std::string> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    emit changed();
}

void AppModel::setQuitting(bool quitting) {
    if (quitting_ == quitting) return;
    quitting_ = quitting;
    emit changed();
}

Preferences AppModel::preferences() const {
    // Until a snapshot with a configuration has been read, callers get default preferences.
    if (snapshot_ && snapshot_->configuration) return *snapshot_->configuration;
    return Preferences{};
}

std::optional<VPNSetting> AppModel::setting(const VPNRecord& record) const { return preferences().setting(record.id); }

void AppModel::startObserving() {
    // The old observer ends before the new one starts.
    observer_.reset();
    QPointer<AppModel> self(this);
    // The callback has its own copy of the executor and checks the model twice: before posting,
    // and again when the posted step runs, since the model may be gone by then.
    observer_ = std::make_unique<NetworkObserver>(
        [self, executor = environment_.executor] {
            if (!self) return;
            executor->post(self, [self] {
                if (self) self->scheduleRefresh();
            });
        },
        environment_.store, environment_.mainQueue);
}

void AppModel::scheduleRefresh() {
    if (quitting_) return;
    // Each call restarts the delay, so a burst ends in a single refresh. Two events half a delay
    // apart give one refresh, one and a half delays after the first.
    if (scheduled_) scheduled_->cancel();
    QPointer<AppModel> self(this);
    scheduled_ = environment_.mainQueue->asyncAfter(environment_.debounce, [self] {
        if (self) self->refresh();
    });
}

// What one background read brings back. Without overrides, a null statusError means the status was
// not asked for; a set one means the call failed.
struct AppModel::RefreshRead {
    Inventory inventory;
    std::optional<std::map<std::string, bool>> overrides;
    std::exception_ptr statusError;
};

QCoro::Task<> AppModel::refresh() {
    if (quitting_) co_return;
    if (busy_ || refreshing_) {
        refreshAgain_ = true;
        co_return;
    }
    // From here on every exit must go through finishRefresh, or refreshing_ stays set and later
    // refreshes are only noted, not run.
    setRefreshing(true);

    std::optional<RefreshRead> read;
    std::exception_ptr failure;
    try {
        // Awaiters are named: g++ 12 mishandles temporaries inside a co_await expression.
        auto reading = Async::detached(*environment_.executor, this, [backend = environment_.backend] {
            RefreshRead result{backend->inventory(), std::nullopt, nullptr};
            if (!result.inventory.installed || result.inventory.needsUpdate) return result;
            // A failed status call is carried in the result instead of thrown, so the inventory
            // already read is still shown.
            try {
                result.overrides = backend->temporaryStatus();
            } catch (...) {
                result.statusError = std::current_exception();
                return result;
            }
            // The status call starts a daemon that was not running: read what it looks like now.
            if (!result.inventory.running) result.inventory = backend->inventory();
            return result;
        });
        read = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // The last snapshot stays, but what depended on live state is withdrawn. The fields are
        // set directly so that observers get one signal, after all of them agree.
        runtimeAvailable_ = false;
        appliedSplitVPNs_.clear();
        networkConflicts_.clear();
        error_ = localised(failure);
        emit changed();
        finishRefresh();
        co_return;
    }
    // Quitting may have begun while the read was awaited; its result is then dropped.
    if (quitting_) {
        finishRefresh();
        co_return;
    }

    snapshot_ = std::move(read->inventory);
    // With no overrides the map is empty, and updateConnections falls back to the saved enabled
    // flags.
    temporaryModes_ = read->overrides.value_or(std::map<std::string, bool>{});
    runtimeAvailable_ = read->overrides.has_value();
    if (read->statusError) error_ = localised(read->statusError);
    emit changed();

    // Must follow the assignments above: it works from snapshot_ and temporaryModes_.
    updateConnections();
    std::vector<std::string> serviceIDs;
    for (const VPNRecord& vpn : snapshot_->vpns) serviceIDs.push_back(vpn.serviceID);
    auto connections = Async::callback(this, [this, serviceIDs](std::function<void()> done) {
        vpnControl_->refresh(serviceIDs, std::move(done));
    });
    // The refresh counts as running until the controller calls done.
    co_await connections;
    finishRefresh();
}

void AppModel::finishRefresh() {
    setRefreshing(false);
    if (refreshAgain_) {
        // Cleared before scheduling, so any number of requests during one refresh lead to one
        // more.
        refreshAgain_ = false;
        scheduleRefresh();
    }
}

// Works in two passes: the first finds the connected VPNs and collects an engine for each one with
// a saved setting, the second looks for conflicts, which needs the complete table.
void AppModel::updateConnections() {
    appliedSplitVPNs_.clear();
    networkConflicts_.clear();
    connected_.clear();

    struct Entry {
        std::shared_ptr<SplitEngine> engine;
        PlistDict ipv4;
    };
    std::map<std::string, Entry> table;
    const Preferences saved = preferences();
    const std::vector<VPNRecord> vpns = snapshot_ ? snapshot_->vpns : std::vector<VPNRecord>{};

    for (const VPNRecord& vpn : vpns) {
        std::optional<PlistDict> ipsec;
        std::optional<PlistDict> ipv4;
        {
            std::shared_ptr<platform::DynamicStoreSession> session = environment_.store->open("Tarnvik status");
            // Without a session this VPN counts as not connected in this pass, as connected_ was
            // emptied above.
            if (!session) continue;
            ipsec = copyDictionary(*session, kServicePrefix + vpn.serviceID + "/IPSec");
            ipv4 = copyDictionary(*session, kServicePrefix + vpn.serviceID + "/IPv4");
        }
        if (!ipsec || !ipsecConnected(*ipsec) || !ipv4) continue;
        // Recorded before the setting is looked up, so a connected VPN without one is still shown
        // as connected.
        connected_.insert(vpn.id);

        std::optional<VPNSetting> setting = saved.setting(vpn.id);
        if (!setting) continue;
        std::shared_ptr<SplitEngine> engine;
        try {
            engine = SplitEngine::readOnly(setting->configuration, {environment_.store, nullptr});
        } catch (const std::exception&) {
            continue;
        }
        // Entered before the desired routes are worked out: a VPN for which that fails still takes
        // part in the conflict pass.
        table[vpn.id] = Entry{engine, *ipv4};

        PlistDict desired;
        try {
            desired = RoutingPolicy::desired(*ipv4, setting->configuration);
        } catch (const std::exception&) {
            continue;
        }
        // A live real where an integer was written still counts: property-list equality.
        const PlistValue want(std::move(desired));
        const PlistValue live(*ipv4);
        // A store that cannot be read now says nothing either way: not applied, and the next
        // refresh reads again.
        try {
            // Split routing counts as applied only when both the IPv4 dictionary and the DNS state
            // match.
            if (equal(&want, &live) && engine->dnsIsApplied(vpn.serviceID)) appliedSplitVPNs_.insert(vpn.id);
        } catch (const std::exception&) {
        }
    }

    for (const auto& [id, entry] : table) {
        SplitEngine::IPv4States uplinks;
        try {
            uplinks = entry.engine->allIPv4States();
        } catch (const std::exception&) {
            // The uplinks are unknown: no conflict can be told for this VPN in this refresh.
            continue;
        }
        // An overlap with the local network takes precedence; other VPNs are then not examined for
        // this one.
        if (RoutingPolicy::overlapsUplink(uplinks, entry.engine->config())) {
            networkConflicts_[id] = SplitNetworkConflict::localNetwork;
            continue;
        }
        for (const auto& [otherID, other] : table) {
            if (otherID == id) continue;
            auto mode = temporaryModes_.find(otherID);
            // A temporary mode overrides the saved flag: saved as enabled but temporarily off
            // counts as not split. The dereference relies on the table holding only VPNs with a
            // saved setting.
            const bool splitRouted = mode != temporaryModes_.end() ? mode->second : saved.setting(otherID)->enabled;
            // Only the other VPN's mode matters. If A is split and B is not, and they overlap, B
            // is marked and A is not.
            if (splitRouted && VPNConflict::overlaps(entry.engine->config(), other.engine->config())) {
                networkConflicts_[id] = SplitNetworkConflict::anotherVPN;
                break;
            }
        }
    }
    emit changed();
}

} // namespace tarnvik
