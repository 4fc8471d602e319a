#include "routing/MultiEngine.h"

#include "routing/ConnectionSession.h"
#include "routing/DictionaryAccess.h"
#include "routing/HelperError.h"
#include "routing/RoutingPolicy.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>

namespace tarnvik {

namespace {

const char* const kNotApplied =
    "Temporary split-routing change could not be applied; check VPN status and subnet overlap.";

std::optional<ConnectionSession> captureOrNothing(SplitEngine& engine) {
    try {
        return ConnectionSession::capture(engine);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

MultiEngine::MultiEngine(std::shared_ptr<platform::DispatchQueue> queue, std::optional<SessionOverrideStore> runtime,
                         Report report)
    : queue_(std::move(queue)),
      runtime_(std::move(runtime)),
      report_(report ? std::move(report) : Report([](const std::string&) {})) {}

std::shared_ptr<MultiEngine> MultiEngine::create(const Preferences& preferences, const std::string& journalPath,
                                                 std::optional<SessionOverrideStore> runtime, Report report,
                                                 SplitEngine::Environment environment,
                                                 std::shared_ptr<platform::DispatchQueue> queue) {
    preferences.validate();
    if (!queue) queue = platform::SerialQueue::create(kQueueLabel);
    std::shared_ptr<MultiEngine> self(new MultiEngine(std::move(queue), std::move(runtime), std::move(report)));

    const std::filesystem::path directory = std::filesystem::path(journalPath).parent_path();
    for (const auto& setting : preferences.connections)
        self->entries_.emplace_back(
            setting, SplitEngine::create(setting.configuration, (directory / setting.configuration.journalName()).string(),
                                         self->queue_, self->report_, environment));

    const std::weak_ptr<MultiEngine> weakSelf = self;
    for (auto& [setting, engine] : self->entries_) {
        const std::weak_ptr<SplitEngine> weakEngine = engine;
        engine->enabledForConnection = [weakSelf, weakEngine, setting = setting] {
            auto owner = weakSelf.lock();
            auto e = weakEngine.lock();
            return owner && e && owner->effectiveEnabled(setting, *e);
        };
        engine->networkEvent = [weakSelf] {
            if (auto owner = weakSelf.lock()) owner->networkEvent();
        };
        engine->conflictsWithConnectedVPN = [weakSelf, weakEngine] {
            auto owner = weakSelf.lock();
            auto e = weakEngine.lock();
            return owner && e && owner->conflicts(*e);
        };
        engine->sharedIPv4States = [weakSelf, weakEngine] {
            auto owner = weakSelf.lock();
            auto e = weakEngine.lock();
            if (!owner || !e) return std::make_shared<const SplitEngine::IPv4States>();
            return owner->ipv4States(*e);
        };
        // An engine writes only its own service's IPv4 and DNS state, and sets IPv4 only where it
        // is present: what the VPNs match and whether they are connected stays as read.
        engine->storeWritten = [weakSelf](bool ipv4) {
            auto owner = weakSelf.lock();
            if (owner && ipv4) owner->ipv4States_.reset();
        };
    }
    return self;
}

bool MultiEngine::effectiveEnabled(const VPNSetting& setting, SplitEngine& engine) {
    if (!overrides_.records.count(engine.binding())) return setting.enabled;
    return overrides_.effective(engine.binding(), captureOrNothing(engine), setting.enabled);
}

const MultiEngine::Peer& MultiEngine::peer(std::size_t index) {
    if (peers_.size() != entries_.size()) peers_.resize(entries_.size());
    std::optional<Peer>& slot = peers_[index];
    if (!slot) {
        const SplitEngine& engine = *entries_[index].second;
        Peer read;
        read.services = engine.matchingServices();
        read.connected = std::any_of(read.services.begin(), read.services.end(), [&](const std::string& id) {
            return ipsecConnected(SplitEngine::asDictionary(engine.value(SplitEngine::stateKey(id, "IPSec")))) &&
                   SplitEngine::asDictionary(engine.value(SplitEngine::stateKey(id, "IPv4")));
        });
        slot = std::move(read);
    }
    return *slot;
}

std::shared_ptr<const SplitEngine::IPv4States> MultiEngine::ipv4States(const SplitEngine& reader) {
    if (!ipv4States_) ipv4States_ = std::make_shared<const SplitEngine::IPv4States>(reader.allIPv4States());
    return ipv4States_;
}

void MultiEngine::forgetSharedReads() {
    peers_.clear();
    ipv4States_.reset();
}

bool MultiEngine::conflicts(const SplitEngine& engine) {
    std::size_t self = 0;
    while (self < entries_.size() && entries_[self].second.get() != &engine) ++self;
    if (self == entries_.size()) return false;
    const std::vector<std::string> own = peer(self).services;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i == self) continue;
        auto& [otherSetting, other] = entries_[i];
        // Neither overlapping subnets nor a service of ours that it can match: no conflict, whatever
        // the store says of it, so it is not read.
        const std::string* bound = other->boundService();
        const bool overlapping = VPNConflict::overlaps(engine.config(), other->config());
        if (!overlapping && bound && std::find(own.begin(), own.end(), *bound) == own.end()) continue;
        if (!effectiveEnabled(otherSetting, *other)) continue;
        const Peer& theirs = peer(i);
        if (!theirs.connected) continue;
        const bool shared = std::any_of(theirs.services.begin(), theirs.services.end(), [&](const std::string& s) {
            return std::find(own.begin(), own.end(), s) != own.end();
        });
        if (shared || overlapping) return true;
    }
    return false;
}

void MultiEngine::expireOverrides() {
    if (!runtime_) return;
    try {
        overrides_ = runtime_->update([&](SessionOverrides& set) {
            // Without a stored request nothing can expire, and every VPN runs on its default whether
            // the captures succeed or not: the captures, a few reads for every VPN at every change,
            // are left out.
            if (set.records.empty()) return set;
            std::map<std::string, ConnectionSession> active;
            for (auto& [setting, engine] : entries_)
                if (auto session = ConnectionSession::capture(*engine)) active[engine->binding()] = *session;
            set.prune(active);
            return set;
        });
    } catch (const std::exception& e) {
        overrides_ = {};
        report_("Temporary routing state unavailable: " + std::string(e.what()));
    }
}

// One change of the store notifies every engine, each through its own session. The expiry they ask
// for captures every VPN's session, so it runs once for all the notifications queued together: right
// after them, and before any correction they scheduled (those wait for the debounce).
void MultiEngine::networkEvent() {
    forgetSharedReads();
    if (!runtime_ || expiryQueued_) return;
    expiryQueued_ = true;
    const std::weak_ptr<MultiEngine> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->expiryQueued_ = false;
        if (!self->stopping_) self->expireOverrides();
    });
}

void MultiEngine::acknowledgeOverrides() {
    if (!runtime_) return;
    try {
        std::map<std::string, std::pair<std::string, std::optional<std::string>>> results;
        for (auto& [setting, engine] : entries_) {
            const std::string& binding = engine->binding();
            auto record = overrides_.records.find(binding);
            if (record == overrides_.records.end() || record->second.acknowledged) continue;
            const auto session = ConnectionSession::capture(*engine);
            if (!session || !(*session == record->second.session)) continue;
            bool inEffect = false;
            if (record->second.enabled) {
                if (const auto ipv4 = engine->dictionary(SplitEngine::stateKey(session->service, "IPv4"))) {
                    try {
                        inEffect = RoutingPolicy::desired(*ipv4, engine->config()) == *ipv4;
                    } catch (const HelperError&) {
                    }
                }
                inEffect = inEffect && engine->dnsIsApplied(session->service);
            } else {
                inEffect = !engine->hasManagedRoutingState() && engine->dnsIsApplied(session->service);
            }
            results[binding] = {record->second.id, inEffect ? std::nullopt : std::optional<std::string>(kNotApplied)};
        }
        runtime_->update([&](SessionOverrides& set) {
            for (const auto& [binding, result] : results) {
                auto record = set.records.find(binding);
                // A newer request for the same VPN keeps its own state.
                if (record == set.records.end() || record->second.id != result.first) continue;
                record->second.acknowledged = true;
                record->second.error = result.second;
            }
        });
    } catch (const std::exception& e) {
        report_("Temporary routing acknowledgement failed: " + std::string(e.what()));
    }
}

void MultiEngine::refreshOverrides() {
    if (stopping_) return;
    forgetSharedReads();
    expireOverrides();
    for (auto& [setting, engine] : entries_) engine->reconcile();
    acknowledgeOverrides();
}

void MultiEngine::start() {
    queue_->sync([this] {
        expireOverrides();
        for (auto& [setting, engine] : entries_) {
            try {
                engine->start();
            } catch (const std::exception&) {
                const std::exception_ptr startError = std::current_exception();
                stop();
                std::rethrow_exception(startError);
            }
        }
        expireOverrides();
        for (auto& [setting, engine] : entries_) engine->reconcile();
        acknowledgeOverrides();
    });
}

// Every VPN's restore goes to the store in one change, rather than two whole-store rewrites per VPN;
// each journal is removed once that change is in. When the change cannot be written, each engine
// restores on its own, so that exactly those VPNs whose restore fails keep their journals.
void MultiEngine::stop() {
    std::vector<SplitEngine::StopPlan> plans(entries_.size());
    std::vector<bool> planned(entries_.size(), false);
    std::map<std::string, PlistValue> set;
    std::vector<std::string> remove;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        SplitEngine& engine = *entries_[i].second;
        engine.halt();
        try {
            engine.planStop(plans[i]);
            planned[i] = true;
            set.insert(plans[i].set.begin(), plans[i].set.end());
            remove.insert(remove.end(), plans[i].remove.begin(), plans[i].remove.end());
        } catch (const std::exception&) {
        }
    }
    const bool batched = (set.empty() && remove.empty()) || entries_.front().second->writeBatch(set, remove);
    bool failed = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        SplitEngine& engine = *entries_[i].second;
        try {
            if (batched && planned[i]) engine.finishStop(plans[i]);
            else engine.finishStop();
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (failed) throw HelperError("Some VPN routing state could not be restored");
}

void MultiEngine::beginStop() {
    stopping_ = true;
    for (auto& [setting, engine] : entries_) engine->beginStop();
}

void MultiEngine::restoreAll() {
    bool failed = false;
    for (auto& [setting, engine] : entries_) {
        try {
            engine->loadJournal();
            engine->restoreAll();
        } catch (const std::exception& e) {
            // The error passed on names neither; whoever must mend the file needs both.
            report_("Journal " + engine->journalPath() + " not restored: " + e.what());
            failed = true;
        }
    }
    if (failed) throw HelperError("Some VPN journals could not be restored; recovery files retained");
}

void MultiEngine::inspect() {
    for (auto& [setting, engine] : entries_) engine->inspect();
}

std::shared_ptr<platform::SignalSource> MultiEngine::makeRoutingSignal(std::shared_ptr<platform::DispatchQueue> queue,
                                                                       std::function<void()> action) {
    // Not set to be ignored first: on Linux that would discard a SIGUSR1 already pending. The
    // source's forwarding handler keeps the signal from ever ending the process.
    return platform::SignalSource::create(SIGUSR1, std::move(queue), std::move(action));
}

} // namespace tarnvik
