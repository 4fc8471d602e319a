/*
 * Keeps one VPN service's IPv4 and DNS dictionaries in the dynamic store in split-routing form,
 * and puts earlier values back when the service goes, routing is suspended or the engine stops.
 * Store events pass through notified() and a short delay to reconcile(), which finds the service,
 * compares live with desired values and writes the difference. Corrections are recorded in
 * entries_ and the journal file before the store is written, so that a later run can undo them.
 * start() loads that journal before it subscribes; stop() halts new passes before it restores.
 */
#include "routing/SplitEngine.h"

#include "platform/PlistCodec.h"
#include "routing/DNSPolicy.h"
#include "routing/DictionaryAccess.h"
#include "routing/HelperError.h"
#include "routing/RoutingPolicy.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace tarnvik {

namespace {

const std::string kSetupPrefix = "Setup:/Network/Service/";
const std::string kStatePrefix = "State:/Network/Service/";
const std::string kPayloadRootSuffix = "/com.apple.payload/PayloadRoot";
// [^/]+ stands for one path component, so only the service identifier can vary.
const char* const kPayloadRootPattern = "^Setup:/Network/Service/[^/]+/com\\.apple\\.payload/PayloadRoot$";

std::string ipv4Key(const std::string& id) { return SplitEngine::stateKey(id, "IPv4"); }
std::string dnsKey(const std::string& id) { return SplitEngine::stateKey(id, "DNS"); }
std::string ipsecKey(const std::string& id) { return SplitEngine::stateKey(id, "IPSec"); }
std::string interfaceKey(const std::string& id) { return kSetupPrefix + id + "/Interface"; }
std::string payloadKey(const std::string& id) { return kSetupPrefix + id + "/com.apple.payload"; }
std::string payloadRootKey(const std::string& id) { return kSetupPrefix + id + kPayloadRootSuffix; }

// A value in its plain textual form: text unchanged, numbers in decimal.
std::string plainText(const PlistValue* value, const char* missing) {
    if (!value) return missing;
    if (const std::string* s = value->asString()) return *s;
    if (const std::int64_t* i = value->asInteger()) return std::to_string(*i);
    if (const bool* b = value->asBoolean()) return *b ? "1" : "0";
    // The stream keeps six significant digits: 2.5 stays 2.5, but 1234567.0 becomes 1.23457e+06.
    if (const double* r = value->asReal()) {
        std::ostringstream out;
        out << *r;
        return out.str();
    }
    return missing;
}

// An entry usable for restoring: both IPv4 dictionaries present.
struct EntryView {
    // Borrowed pointers into the entry given to view(); they must not be used once that entry is
    // changed or erased.
    const PlistDict* original = nullptr;
    const PlistDict* applied = nullptr;
    const PlistDict* dnsOriginal = nullptr;
    const PlistDict* dnsApplied = nullptr;
    // A DNS pair alone is not enough, because the check for the same connection needs Original.
    explicit operator bool() const { return original && applied; }
    bool hasDNS() const { return dnsOriginal && dnsApplied; }
};

EntryView view(const PlistDict& entry) {
    return {dictionaryMember(entry, "Original"), dictionaryMember(entry, "Applied"),
            dictionaryMember(entry, "DNSOriginal"), dictionaryMember(entry, "DNSApplied")};
}

// The DNS dictionary as it would be without us. The journalled pair counts for the same connection,
// and also whenever the live DNS is still exactly what we wrote: otherwise an entry left from an
// earlier connection would make our own split DNS look like the system's.
PlistDict dnsBase(const PlistDict* entry, const PlistDict& ipv4, const PlistDict& dns) {
    if (!entry) return dns;
    const EntryView e = view(*entry);
    // Example: the journal holds DNSApplied D from connection A, and connection B now shows D as
    // well. sameSession() is false but the dictionaries are equal, so the original is rebuilt from
    // the journal and D is not taken for it.
    if (e.original && e.hasDNS() && (RoutingPolicy::sameSession(ipv4, *e.original) || dns == *e.dnsApplied))
        return DNSPolicy::restored(dns, *e.dnsOriginal, *e.dnsApplied);
    return dns;
}

std::string errorText(const std::exception& e) { return e.what(); }

} // namespace

std::string SplitEngine::stateKey(const std::string& service, const char* entity) {
    return kStatePrefix + service + "/" + entity;
}

// The later initializers read the member config_, as the parameter has been moved from, so config_
// has to stay declared before binding_ and the two candidates. An empty report becomes a function
// that does nothing, so report_ can be called without a test.
SplitEngine::SplitEngine(Configuration config, std::string journalPath, std::shared_ptr<platform::DispatchQueue> queue,
                         Report report, Environment environment)
    : config_(std::move(config)),
      binding_(config_.binding()),
      journalPath_(std::move(journalPath)),
      report_(report ? std::move(report) : Report([](const std::string&) {})),
      queue_(queue ? std::move(queue) : platform::SerialQueue::create(kDefaultQueueLabel)),
      environment_{environment.store ? environment.store : platform::systemDynamicStore(),
                   environment.files ? environment.files : JournalFileSystem::real()},
      // Matching runs at every notification; the configuration never changes.
      serviceCandidate_(config_.serviceIdentifier ? upperCased(*config_.serviceIdentifier) : std::string()),
      nativeCandidate_(config_.nativeServiceIdentifier ? upperCased(*config_.nativeServiceIdentifier) : std::string()) {
    // This session has no callback and serves for reading; start() replaces it with one that has.
    store_ = environment_.store->open("VPN split routing helper");
    if (!store_) throw HelperError("Cannot open SystemConfiguration dynamic store");
}

std::shared_ptr<SplitEngine> SplitEngine::create(Configuration config, std::string journalPath,
                                                 std::shared_ptr<platform::DispatchQueue> queue, Report report,
                                                 Environment environment) {
    // The engine has to be owned by a shared_ptr, because start() and scheduleReconcile() call
    // weak_from_this().
    return std::shared_ptr<SplitEngine>(
        new SplitEngine(std::move(config), std::move(journalPath), std::move(queue), std::move(report),
                        std::move(environment)));
}

std::shared_ptr<SplitEngine> SplitEngine::readOnly(Configuration config, Environment environment) {
    // Without start() no journal is loaded and entries_ stays empty, so inspect() works from the
    // store alone.
    return create(std::move(config), kUnusedJournal, nullptr, {}, std::move(environment));
}

SplitEngine::~SplitEngine() {
    // Whatever was scheduled dies with the engine; the session stops its callbacks when released.
    if (pending_) pending_->cancel();
}

// ---- store access ----

// A store that cannot be read says nothing about a key: taking that for an absent key would make a
// connected VPN look gone and have its journal dropped.
void SplitEngine::readFailed() const {
    throw HelperError("SystemConfiguration read failed: " + store_->lastErrorDescription());
}

// To callers, null means only that the key does not exist; a null for another reason becomes an
// exception.
std::shared_ptr<const PlistValue> SplitEngine::value(const std::string& key) const {
    std::shared_ptr<const PlistValue> value = store_->sharedValue(key);
    if (!value && store_->lastErrorStatus() != platform::kStoreStatusNoKey) readFailed();
    return value;
}

// nullopt covers both an absent key and a value that is no dictionary. The result is a copy.
std::optional<PlistDict> SplitEngine::dictionary(const std::string& key) const {
    const auto shared = value(key);
    if (const PlistDict* dict = asDictionary(shared)) return *dict;
    return std::nullopt;
}

std::vector<std::string> SplitEngine::keys(const std::string& pattern) const {
    auto list = store_->copyKeyList(pattern);
    if (!list) readFailed();
    return std::move(*list);
}

bool SplitEngine::nativeServiceMatches(const std::string& service) const {
    // The shared values are temporaries that live until the end of this full expression, so the
    // pointers taken from them hold for the call.
    return RoutingPolicy::matchesNativeService(asDictionary(value(interfaceKey(service))),
                                               asDictionary(value(ipsecKey(service))));
}

std::vector<std::string> SplitEngine::matchingServices() const {
    // An explicit identifier decides alone: if that service does not match, no profile search
    // follows.
    if (config_.serviceIdentifier) {
        if (nativeServiceMatches(serviceCandidate_)) return {serviceCandidate_};
        return {};
    }
    std::vector<std::string> found;
    for (const std::string& key : keys(kPayloadRootPattern)) {
        // The key must hold at least the prefix and the suffix, 23 + 30 = 53 characters, or the
        // substr() calls below would run out of range.
        if (key.size() < kSetupPrefix.size() + kPayloadRootSuffix.size()) continue;
        const std::string prefix = key.substr(0, key.size() - kPayloadRootSuffix.size());
        // Keys are listed first and read one by one, so a service may vanish in between; it is
        // then passed over.
        const auto root = dictionary(key);
        const auto payload = dictionary(prefix + "/com.apple.payload");
        const auto interface = dictionary(prefix + "/Interface");
        if (!root || !payload || !interface) continue;
        if (RoutingPolicy::matchesProfile(config_, *root, *payload, *interface))
            found.push_back(prefix.substr(kSetupPrefix.size()));
    }
    // All matches are returned, so that callers can refuse more than one. The fallback is
    // considered only when there is none.
    if (!found.empty() || !config_.nativeServiceIdentifier) return found;
    const std::string& candidate = nativeCandidate_;
    // A service that now carries a profile payload belongs to that profile, not to our fallback.
    if (dictionary(payloadRootKey(candidate)) || dictionary(payloadKey(candidate))) return {};
    if (nativeServiceMatches(candidate)) return {candidate};
    return {};
}

SplitEngine::IPv4States SplitEngine::allIPv4States() const {
    IPv4States states;
    for (const auto& key : keys(kAllIPv4Pattern))
        if (auto v = value(key); asDictionary(v)) states.push_back(std::move(v));
    return states;
}

void SplitEngine::inspect() const {
    const auto services = matchingServices();
    report_("Matched profile to " + std::to_string(services.size()) + " VPN service(s).");
    if (services.size() > 1) throw HelperError("Ambiguous profile binding; no changes allowed");
    for (const auto& id : services) {
        const auto ipv4 = dictionary(ipv4Key(id));
        if (!ipv4) {
            report_("VPN " + id + " is disconnected; no state to modify.");
            continue;
        }
        (void)RoutingPolicy::desired(*ipv4, config_);
        // Reached only if desired() accepted the dictionary; its result is dropped because this
        // check writes nothing.
        report_("VPN " + id + ": interface=" + plainText(member(*ipv4, "InterfaceName"), "unknown") +
                ", OverridePrimary=" + plainText(member(*ipv4, "OverridePrimary"), "absent") + ".");
        report_("Read-only check passed; no system state changed.");
    }
}

bool SplitEngine::dnsIsApplied(const std::string& service) const {
    if (!config_.dns) return true;
    const auto dns = dictionary(dnsKey(service));
    if (!dns) return false;
    try {
        // Applied means that desired() would change nothing. A dictionary it refuses counts as not
        // applied, while a failed store read above still throws.
        return DNSPolicy::desired(*dns, *config_.dns) == *dns;
    } catch (const HelperError&) {
        return false;
    }
}

bool SplitEngine::hasManagedRoutingState() const {
    for (const auto& [id, entry] : entries_) {
        const EntryView e = view(entry);
        if (!e) continue;
        // An entry made for DNS alone has the same dictionary as Original and Applied, so it
        // differs in no field and does not count.
        for (const auto& field : RoutingPolicy::managedFields)
            if (!equal(member(*e.original, field), member(*e.applied, field))) return true;
    }
    return false;
}

template <class Mutation>
void SplitEngine::mutating(Mutation&& mutation) {
    // The flag makes reconcile() schedule a retry; the exception itself goes on unchanged.
    try {
        mutation();
    } catch (...) {
        unwritten_ = true;
        throw;
    }
}

void SplitEngine::write(const PlistDict& ipv4, const std::string& service) {
    if (!store_->setValue(ipv4Key(service), PlistValue(ipv4))) {
        unwritten_ = true;
        throw HelperError("SystemConfiguration write failed: " + store_->lastErrorDescription());
    }
    // The argument tells the listener which dictionary changed: true for IPv4, false for DNS.
    if (storeWritten) storeWritten(true);
}

void SplitEngine::writeDNS(const PlistDict& dns, const std::string& service) {
    // An empty dictionary stands for no DNS key at all, so restoring a service that had none
    // removes the key.
    const bool done = dns.empty() ? store_->removeValue(dnsKey(service)) : store_->setValue(dnsKey(service), PlistValue(dns));
    if (!done) {
        unwritten_ = true;
        throw HelperError("Cannot update VPN split DNS settings");
    }
    if (storeWritten) storeWritten(false);
}

void SplitEngine::status(const std::string& message) {
    // Passes that end the same way are reported once: outcomes A, A, B, A give three reports.
    if (lastMessage_ == message) return;
    report_(message);
    lastMessage_ = message;
}

// ---- journal ----

void SplitEngine::loadJournal() {
    JournalFileSystem& files = *environment_.files;
    if (!files.exists(journalPath_)) return;
    const PlistValue top = plist::parse(files.readTrusted(journalPath_));
    const std::string* binding = top.isDictionary() ? stringMember(*top.asDictionary(), "Binding") : nullptr;
    const PlistDict* stored = top.isDictionary() ? dictionaryMember(*top.asDictionary(), "Entries") : nullptr;
    // The binding ties the journal to one configuration, so that entries of another are never
    // restored here.
    if (!binding || *binding != binding_ || !stored ||
        !std::all_of(stored->begin(), stored->end(), [](const auto& kv) { return kv.second.isDictionary(); }))
        throw HelperError("Journal does not match this profile");
    std::map<std::string, PlistDict> loaded;
    for (const auto& [id, value] : *stored) {
        const PlistDict& entry = *value.asDictionary();
        const EntryView e = view(entry);
        // DNS values come as a pair or not at all, and both must be dictionaries; half a pair
        // could not be restored.
        const bool dnsConsistent = (member(entry, "DNSOriginal") == nullptr) == (member(entry, "DNSApplied") == nullptr);
        const bool dnsTyped = !member(entry, "DNSOriginal") || e.hasDNS();
        if (!isUUIDText(id) || !e || !dnsConsistent || !dnsTyped) throw HelperError("Invalid routing journal");
        loaded.emplace(id, entry);
    }
    // Assigned after the last entry has passed, so an invalid journal leaves entries_ as it was.
    entries_ = std::move(loaded);
}

void SplitEngine::saveJournal() {
    JournalFileSystem& files = *environment_.files;
    std::filesystem::path directory = std::filesystem::path(journalPath_).parent_path();
    // A bare file name has no parent path; its directory is the current one.
    files.requireTrusted(directory.empty() ? "." : directory.string());
    // With nothing to undo the file is removed, or the next start would load entries already dealt
    // with.
    if (entries_.empty()) {
        if (files.exists(journalPath_)) mutating([&] { files.remove(journalPath_); });
        return;
    }
    PlistDict stored;
    for (const auto& [id, entry] : entries_) stored.emplace(id, entry);
    const PlistDict top{{"Binding", binding_}, {"Entries", std::move(stored)}};
    mutating([&] { files.replace(journalPath_, plist::toBinary(top)); });
}

// ---- correction ----

std::vector<double> SplitEngine::keptHistory(const std::map<std::string, std::vector<double>>& histories,
                                             const std::string& service, double now) const {
    // A correction exactly kRateWindowSeconds old is dropped. The newest-first order is kept,
    // which rateLimited() relies on.
    std::vector<double> kept;
    if (auto it = histories.find(service); it != histories.end())
        for (double t : it->second)
            if (now - t < kRateWindowSeconds) kept.push_back(t);
    return kept;
}

// Only store events wake the engine: without a retry of its own, a VPN whose correction was refused
// would stay a full tunnel until some unrelated change. The refused correction is tried again when
// the oldest counted correction leaves the window (a millisecond later, so that it has left).
void SplitEngine::rateLimited(const std::vector<double>& kept, double now, const char* sentence) {
    // Both callers make sure that kept holds at least kRateLimit times, or this index would be out
    // of range. If that correction was made 20 seconds ago, the delay is kRateWindowSeconds - 20 +
    // 0.001.
    scheduleReconcile(kept[kRateLimit - 1] + kRateWindowSeconds - now + 0.001);
    throw HelperError(sentence);
}

// One pass from the live state to the desired one, read afresh from the store, so a single pass
// can answer several notifications. The order matters: entries of services that no longer match
// are restored first, DNS is corrected before the tests that can suspend routing, and routing
// comes last.
void SplitEngine::reconcile() {
    if (!started_ || stopping_) return;
    // The retry interval grows only while corrections keep failing to write.
    if (!unwritten_) retrySeconds_ = kFirstRetrySeconds;
    // Cleared only after the line above has used the previous pass's result.
    unwritten_ = false;
    try {
        const auto services = matchingServices();
        if (services.size() > 1) throw HelperError("Ambiguous profile binding; refusing route changes");

        // The identifiers are copied because restoreEntry() erases from entries_.
        std::vector<std::string> journalled;
        for (const auto& [id, entry] : entries_) journalled.push_back(id);
        for (const auto& id : journalled)
            if (std::find(services.begin(), services.end(), id) == services.end()) restoreEntry(id);

        if (services.empty()) {
            status("Waiting for the configured VPN profile.");
            return;
        }
        const std::string& id = services.front();

        // ipv4 points into this shared value, which therefore has to live to the end of the pass.
        const auto ipv4Value = value(ipv4Key(id));
        const PlistDict* ipv4 = asDictionary(ipv4Value);
        if (!ipv4) {
            // With no IPv4 dictionary restoration() offers none to write, so only DNS can be put
            // back. The rate histories go as well, and a new connection starts with its full
            // allowance.
            restoreEntry(id);
            recentWrites_.erase(id);
            recentDNSWrites_.erase(id);
            saveJournal();
            status("VPN " + id + " disconnected; no runtime state recreated.");
            return;
        }
        if (!ipsecConnected(asDictionary(value(ipsecKey(id))))) {
            // An IPv4 dictionary can be there before IPSec counts as connected. Until then nothing
            // is corrected, and what was applied is withdrawn.
            restoreEntry(id);
            recentDNSWrites_.erase(id);
            status("Waiting for VPN " + id + " to finish connecting.");
            return;
        }

        // Split DNS stays in force even when a check below gives routing back.
        reconcileDNS(id, *ipv4);

        // An unset callback counts as enabled here, and as no conflict below.
        if (enabledForConnection && !enabledForConnection()) {
            restoreRoutingOnly(id);
            status("Split routing off for this VPN connection.");
            return;
        }
        if (conflictsWithConnectedVPN && conflictsWithConnectedVPN()) {
            restoreRoutingOnly(id);
            status("Split routing suspended: another connected VPN has a conflicting subnet or binding.");
            return;
        }
        // When set, the callback replaces this engine's own read of all services' IPv4
        // dictionaries.
        const auto services4 = sharedIPv4States ? sharedIPv4States() : std::make_shared<const IPv4States>(allIPv4States());
        if (RoutingPolicy::overlapsUplink(*services4, config_)) {
            restoreRoutingOnly(id);
            status("Local network overlaps the protected subnet; split correction suspended.");
            return;
        }

        const PlistDict desired = RoutingPolicy::desired(*ipv4, config_);
        // Read again, because reconcileDNS() may just have written it.
        const PlistDict dns = dictionary(dnsKey(id)).value_or(PlistDict{});
        std::optional<PlistDict> desiredDNS;
        if (config_.dns) desiredDNS = DNSPolicy::desired(dns, *config_.dns);
        const bool routingInPlace = desired == *ipv4;
        const bool dnsInPlace = !desiredDNS || *desiredDNS == dns;
        // A pass set off by our own write ends here, which keeps corrections from feeding
        // themselves.
        if (routingInPlace && dnsInPlace) {
            status("Split routing already correct for VPN " + id + ".");
            return;
        }

        const double now = queue_->now();
        std::vector<double> history = keptHistory(recentWrites_, id, now);
        if (history.size() >= kRateLimit) rateLimited(history, now, "Repeated external routing rewrites; correction rate limited");

        const PlistDict* old = nullptr;
        if (auto it = entries_.find(id); it != entries_.end()) old = &it->second;
        // The live dictionary may already hold values we wrote. For the same connection they are
        // taken out first, so that Original does not record them as the system's; for another
        // connection the live dictionary itself is the original.
        PlistDict base = *ipv4;
        if (old)
            if (const EntryView e = view(*old))
                if (auto restored = RoutingPolicy::restored(*ipv4, *e.original, *e.applied)) base = std::move(*restored);
        PlistDict entry{{"Original", std::move(base)}, {"Applied", desired}};
        if (desiredDNS) {
            // Computed while old still points to the previous entry, which the assignment below
            // replaces.
            entry.emplace("DNSOriginal", dnsBase(old, *ipv4, dns));
            entry.emplace("DNSApplied", *desiredDNS);
        }
        entries_[id] = std::move(entry);
        // Journal first, store second: if the process ends in between, the next start still knows
        // both values. The other order could leave a change with no record to undo it.
        saveJournal();

        if (!routingInPlace) write(desired, id);
        if (!dnsInPlace) writeDNS(*desiredDNS, id);

        // Reached only when the writes succeeded, so failed attempts use up none of the rate
        // limit. The newest time goes first.
        history.insert(history.begin(), now);
        recentWrites_[id] = std::move(history);
        ++writes_;
        status("Applied split routing to VPN " + id + " on " + plainText(member(*ipv4, "InterfaceName"), "unknown") +
               ".");
    } catch (const std::exception& e) {
        status("Routing correction skipped: " + errorText(e));
        // A full disk or a store that refuses writes sends no event when it recovers: without a
        // retry of its own the VPN would stay a full tunnel. A notification meanwhile replaces it.
        if (unwritten_) {
            scheduleReconcile(retrySeconds_);
            // Three passes in a row with a failed write wait kFirstRetrySeconds times 1, 2 and 4,
            // as long as kLongestRetrySeconds does not cut the later ones.
            retrySeconds_ = std::min(retrySeconds_ * 2, kLongestRetrySeconds);
        }
    }
}

// Corrects DNS under a rate history of its own, so that DNS rewrites do not use up the routing
// allowance. An exception reaches reconcile() and ends the pass before routing is corrected.
void SplitEngine::reconcileDNS(const std::string& service, const PlistDict& ipv4) {
    if (!config_.dns) return;
    const PlistDict dns = dictionary(dnsKey(service)).value_or(PlistDict{});
    const PlistDict desired = DNSPolicy::desired(dns, *config_.dns);
    if (desired == dns) return;

    const double now = queue_->now();
    std::vector<double> history = keptHistory(recentDNSWrites_, service, now);
    if (history.size() >= kRateLimit) rateLimited(history, now, "Repeated external DNS rewrites; correction rate limited");

    auto it = entries_.find(service);
    // A new entry takes the live IPv4 dictionary as both Original and Applied: loadJournal()
    // demands the two, and equal values record no routing change.
    PlistDict entry = it != entries_.end() ? it->second : PlistDict{{"Original", ipv4}, {"Applied", ipv4}};
    // dnsBase() reads the previous DNS pair from this entry, so it has to run before the pair is
    // overwritten.
    PlistDict base = dnsBase(&entry, ipv4, dns);
    entry["DNSOriginal"] = std::move(base);
    entry["DNSApplied"] = desired;
    entries_[service] = std::move(entry);
    saveJournal();

    writeDNS(desired, service);
    history.insert(history.begin(), now);
    recentDNSWrites_[service] = std::move(history);
}

// ---- restore ----

void SplitEngine::restoreRoutingOnly(const std::string& service) {
    auto it = entries_.find(service);
    if (it == entries_.end()) return;
    const EntryView e = view(it->second);
    if (!e) return;
    const auto ipv4 = dictionary(ipv4Key(service));
    if (!ipv4) return;
    auto result = RoutingPolicy::restored(*ipv4, *e.original, *e.applied);
    if (!result) return;
    // Written before the entry changes: if the write throws, the entry still holds what another
    // try needs.
    if (*result != *ipv4) write(*result, service);
    // The DNS half is still needed, so only the routing half is made neutral by giving Original
    // and Applied the same value.
    if (member(it->second, "DNSApplied")) {
        it->second["Original"] = *result;
        it->second["Applied"] = std::move(*result);
    } else {
        entries_.erase(it);
    }
    saveJournal();
}

// Works out a restore without writing, for restoreEntry() and planStop() alike. nullopt means no
// usable entry; a result with neither field set means that nothing needs writing and the entry can
// go.
std::optional<SplitEngine::Restoration> SplitEngine::restoration(const std::string& service) const {
    auto it = entries_.find(service);
    if (it == entries_.end()) return std::nullopt;
    const EntryView e = view(it->second);
    if (!e) return std::nullopt;

    Restoration r;
    const auto ipv4 = dictionary(ipv4Key(service));
    const auto dns = dictionary(dnsKey(service));
    // DNS is put back when the IPv4 dictionary is gone, the connection is the same, or the live
    // DNS is still exactly what was applied. Otherwise it is left alone as another connection's.
    if (dns && e.hasDNS() && (!ipv4 || RoutingPolicy::sameSession(*ipv4, *e.original) || *dns == *e.dnsApplied)) {
        PlistDict restored = DNSPolicy::restored(*dns, *e.dnsOriginal, *e.dnsApplied);
        if (restored != *dns) r.dns = std::move(restored);
    }
    if (ipv4) {
        auto restored = RoutingPolicy::restored(*ipv4, *e.original, *e.applied);
        if (restored && *restored != *ipv4) r.ipv4 = std::move(*restored);
    }
    return r;
}

void SplitEngine::restoreEntry(const std::string& service) {
    const auto r = restoration(service);
    if (!r) return;
    // If either write throws, the entry stays, and a later pass or restoreAll() can try again.
    if (r->dns) writeDNS(*r->dns, service);
    if (r->ipv4) {
        write(*r->ipv4, service);
        report_("Restored owned routing fields for VPN " + service + ".");
    }
    entries_.erase(service);
    saveJournal();
}

void SplitEngine::restoreAll() {
    std::vector<std::string> services;
    // Copied because restoreEntry() erases entries. One failure does not keep the other services
    // from being restored; the exception follows after the last.
    for (const auto& [id, entry] : entries_) services.push_back(id);
    bool failed = false;
    for (const auto& id : services) {
        try {
            restoreEntry(id);
        } catch (const std::exception& e) {
            report_("Restore failed for " + id + ": " + errorText(e));
            failed = true;
        }
    }
    if (failed) throw HelperError("Some routing state could not be restored; journal retained");
}

// ---- lifecycle ----

void SplitEngine::scheduleReconcile(double seconds) {
    // At most one pass is pending, and a new request replaces it even if the old one was due
    // sooner. A burst of events thus ends in one pass, kDebounceSeconds after the last.
    if (pending_) pending_->cancel();
    std::weak_ptr<SplitEngine> weak = weak_from_this();
    pending_ = queue_->asyncAfter(seconds, [weak] {
        if (auto self = weak.lock()) self->reconcile();
    });
}

void SplitEngine::start() {
    // The first pass has to know what an earlier run left applied, so that it can tell our values
    // from the system's.
    loadJournal();
    std::weak_ptr<SplitEngine> weak = weak_from_this();
    // The engine owns this session, so a strong reference in its callback would form a cycle and
    // keep both alive.
    auto session = environment_.store->open("VPN split routing notifications", [weak](const std::vector<std::string>&) {
        if (auto self = weak.lock()) self->notified();
    });
    if (!session) throw HelperError("Cannot create routing notification session");
    store_ = std::move(session);
    if (!store_->setNotificationKeys({kNotificationKey}, {kNotificationPattern}) || !store_->setDispatchQueue(queue_))
        throw HelperError("Cannot subscribe to network notifications");
    // notified() and reconcile() do nothing before this is set. The first pass is then scheduled
    // at once, without waiting for an event.
    started_ = true;
    scheduleReconcile(0);
    report_("Watching this profile for network events; no polling timer.");
}

void SplitEngine::notified() {
    if (!started_ || stopping_) return;
    ++callbacks_;
    if (networkEvent) networkEvent();
    scheduleReconcile(kDebounceSeconds);
}

// Ends notifications and pending passes but restores nothing. store_ stays open, because the
// restore that follows still writes through it.
void SplitEngine::halt() {
    if (pending_) {
        pending_->cancel();
        pending_.reset();
    }
    started_ = false;
    store_->setDispatchQueue(nullptr);
}

void SplitEngine::stop() {
    halt();
    finishStop();
}

void SplitEngine::finishStop() {
    restoreAll();
    report_("Stopped. Notification callbacks=" + std::to_string(callbacks_) + ", routing writes=" +
            std::to_string(writes_) + ".");
}

// Gathers the writes restoreEntry() would make, so that they can go to the store in one
// writeBatch() call, followed by finishStop() with the same plan.
void SplitEngine::planStop(StopPlan& plan) const {
    for (const auto& [id, entry] : entries_) {
        const auto r = restoration(id);
        if (!r) continue;
        if (r->dns) {
            // The same rule as in writeDNS(): an empty dictionary becomes a removal.
            if (r->dns->empty()) plan.remove.push_back(dnsKey(id));
            else plan.set.emplace(dnsKey(id), *r->dns);
        }
        if (r->ipv4) {
            plan.set.emplace(ipv4Key(id), *r->ipv4);
            plan.routingRestored.push_back(id);
        }
        // Listed even when nothing needs writing, so that finishStop() drops the entry from the
        // journal too.
        plan.services.push_back(id);
    }
}

// To be called only after the batch has been written: the planned entries are erased without
// another look at the store.
void SplitEngine::finishStop(const StopPlan& plan) {
    for (const auto& id : plan.routingRestored) report_("Restored owned routing fields for VPN " + id + ".");
    // The journal goes only now that the restore it records is in the store.
    for (const auto& id : plan.services) entries_.erase(id);
    try {
        saveJournal();
    } catch (const std::exception& e) {
        for (const auto& id : plan.services) report_("Restore failed for " + id + ": " + errorText(e));
        throw HelperError("Some routing state could not be restored; journal retained");
    }
    // Entries that could not be restored from stay, as restoreAll() leaves them.
    restoreAll();
    report_("Stopped. Notification callbacks=" + std::to_string(callbacks_) + ", routing writes=" +
            std::to_string(writes_) + ".");
}

// A refusal is only returned: nothing is thrown and no retry is scheduled. After false the plan
// must not go to finishStop(), which would drop entries still needed.
bool SplitEngine::writeBatch(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove) {
    return store_->setMultiple(set, remove);
}

} // namespace tarnvik
