#pragma once
// The per-VPN worker of split routing: finds the VPN's network service in the dynamic store, keeps
// its IPv4 routing and DNS split while it is connected, journals every dictionary it changes (in
// memory and in a root-owned file) before writing it, and puts everything back on stop.
//
// A read-only engine (never started) only reads the store; it never writes the store or touches
// its journal file. A running engine is used on its queue only.

#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "platform/PropertyList.h"
#include "routing/Configuration.h"
#include "routing/JournalFileSystem.h"
#include "routing/RoutingPolicy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class SplitEngine : public std::enable_shared_from_this<SplitEngine> {
public:
    using Report = std::function<void(const std::string&)>;

    // Where the engine's store sessions and journal files come from; defaults are the system's.
    struct Environment {
        std::shared_ptr<platform::DynamicStore> store;
        std::shared_ptr<JournalFileSystem> files;
    };

    static constexpr const char* kDefaultQueueLabel = "net.morvell.util.tarnvik.splitd.events";
    static constexpr const char* kUnusedJournal = "unused";
    static constexpr double kDebounceSeconds = 0.150;
    static constexpr double kRateWindowSeconds = 10;
    static constexpr std::size_t kRateLimit = 4;
    // A correction whose journal or store write failed is tried again after this, doubling each time.
    static constexpr double kFirstRetrySeconds = 1;
    static constexpr double kLongestRetrySeconds = 30;
    static constexpr const char* kNotificationKey = "State:/Network/Global/IPv4";
    static constexpr const char* kNotificationPattern =
        "^(Setup|State):/Network/Service/[^/]+(/(IPv4|DNS|IPSec|Interface|com\\.apple\\.payload(/PayloadRoot)?))?$";
    static constexpr const char* kAllIPv4Pattern = "^State:/Network/Service/[^/]+/IPv4$";

    // A null queue means a new serial queue of its own. Throws HelperError "Cannot open
    // SystemConfiguration dynamic store" when the store refuses a session.
    static std::shared_ptr<SplitEngine> create(Configuration config, std::string journalPath,
                                               std::shared_ptr<platform::DispatchQueue> queue, Report report,
                                               Environment environment = {});
    // A read-only engine: journal "unused", its own queue, messages discarded.
    static std::shared_ptr<SplitEngine> readOnly(Configuration config, Environment environment = {});

    ~SplitEngine();
    SplitEngine(const SplitEngine&) = delete;
    SplitEngine& operator=(const SplitEngine&) = delete;

    const Configuration& config() const { return config_; }
    // config().binding(), worked out once: the owner asks for it at every correction of every VPN.
    const std::string& binding() const { return binding_; }
    // The one service a VPN bound to a service identifier can match; null for any other binding.
    const std::string* boundService() const { return config_.serviceIdentifier ? &serviceCandidate_ : nullptr; }
    const std::string& journalPath() const { return journalPath_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    // Every service's IPv4 dictionary, as the store shares it.
    using IPv4States = RoutingPolicy::IPv4States;

    // Hooks the owner installs; called on the queue. Absent: enabled, no conflict, nothing.
    std::function<bool()> conflictsWithConnectedVPN;
    std::function<bool()> enabledForConnection;
    std::function<void()> networkEvent;
    // Every service's IPv4 state (allIPv4States()), as the owner shares one read of it between the
    // corrections of one change; absent: the engine reads it itself.
    std::function<std::shared_ptr<const IPv4States>()> sharedIPv4States;
    // After each write of the store by this engine: of its IPv4 state (true) or its DNS state.
    std::function<void(bool ipv4)> storeWritten;

    // "State:/Network/Service/<service>/<entity>".
    static std::string stateKey(const std::string& service, const char* entity);

    // Store reads: nullopt or an empty list when absent; a store that cannot be read throws
    // HelperError "SystemConfiguration read failed: " and the store's description.
    std::optional<PlistDict> dictionary(const std::string& key) const;
    // The same read without a copy, for callers that only look: null when absent or no dictionary.
    std::shared_ptr<const PlistValue> value(const std::string& key) const;
    static const PlistDict* asDictionary(const std::shared_ptr<const PlistValue>& value) {
        return value ? value->asDictionary() : nullptr;
    }
    std::vector<std::string> keys(const std::string& pattern) const;
    // The service IDs bound to the configuration (several: ambiguous, refused by every caller).
    std::vector<std::string> matchingServices() const;
    // The IPv4 dictionaries of every service, for the check against the local networks.
    IPv4States allIPv4States() const;
    // Read-only check, reported line by line. Throws HelperError.
    void inspect() const;
    bool dnsIsApplied(const std::string& service) const;
    bool hasManagedRoutingState() const;

    // Journal file.
    void loadJournal();

    // Running.
    void start();
    void stop();
    void reconcile();
    void restoreAll();
    // A stop of several engines with one store change: halt() ends notifications and scheduled work;
    // planStop() adds what restoring every journalled service would write (it only reads); once the
    // owner wrote the batch, finishStop(plan) drops those entries, saves the journal and reports. When
    // the batch could not be written, finishStop() restores one service at a time instead.
    struct StopPlan {
        std::map<std::string, PlistValue> set;
        std::vector<std::string> remove;
        std::vector<std::string> services;        // whose restore the batch holds
        std::vector<std::string> routingRestored; // of those, the ones whose IPv4 changes back
    };
    void halt();
    void planStop(StopPlan& plan) const;
    void finishStop(const StopPlan& plan);
    void finishStop();
    bool writeBatch(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove);
    // From any thread, before stop() is queued behind pending work: from now on notifications and
    // scheduled corrections do nothing, so the stop does not wait for a backlog to be worked off.
    void beginStop() { stopping_ = true; }

    // State, for the owner and for tests.
    const std::map<std::string, PlistDict>& entries() const { return entries_; }
    std::int64_t callbacks() const { return callbacks_; }
    std::int64_t writes() const { return writes_; }
    bool isStarted() const { return started_; }

private:
    SplitEngine(Configuration config, std::string journalPath, std::shared_ptr<platform::DispatchQueue> queue,
                Report report, Environment environment);

    [[noreturn]] void readFailed() const;
    bool nativeServiceMatches(const std::string& service) const;
    void saveJournal();
    void write(const PlistDict& ipv4, const std::string& service);
    void writeDNS(const PlistDict& dns, const std::string& service);
    void status(const std::string& message);
    void notified();
    void scheduleReconcile(double seconds);

    // Runs a journal or store mutation; its failure marks the correction for a retry.
    template <class Mutation>
    void mutating(Mutation&& mutation);

    void reconcileDNS(const std::string& service, const PlistDict& ipv4);
    void restoreRoutingOnly(const std::string& service);
    void restoreEntry(const std::string& service);
    // What restoring a service writes: its DNS dictionary (empty: the key goes), its IPv4 dictionary;
    // nullopt when its journal entry cannot be restored from. Reads only.
    struct Restoration {
        std::optional<PlistDict> dns;
        std::optional<PlistDict> ipv4;
    };
    std::optional<Restoration> restoration(const std::string& service) const;
    // Arms the retry for when `kept` (newest first, at the limit) allows a correction again; throws.
    [[noreturn]] void rateLimited(const std::vector<double>& kept, double now, const char* sentence);
    // Times of the history still inside the rate window at `now`, newest first.
    std::vector<double> keptHistory(const std::map<std::string, std::vector<double>>& histories,
                                    const std::string& service, double now) const;

    const Configuration config_;
    const std::string binding_;
    const std::string journalPath_;
    const Report report_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const Environment environment_;
    const std::string serviceCandidate_; // the identifiers upper-cased, as service IDs are
    const std::string nativeCandidate_;

    std::shared_ptr<platform::DynamicStoreSession> store_;
    std::map<std::string, PlistDict> entries_;
    platform::WorkItemHandle pending_;
    std::optional<std::string> lastMessage_;
    std::map<std::string, std::vector<double>> recentWrites_;
    std::map<std::string, std::vector<double>> recentDNSWrites_;
    std::int64_t callbacks_ = 0;
    std::int64_t writes_ = 0;
    bool started_ = false;
    bool unwritten_ = false;          // this correction failed to write its journal or the store
    double retrySeconds_ = kFirstRetrySeconds;
    std::atomic<bool> stopping_{false};
};

} // namespace tarnvik
