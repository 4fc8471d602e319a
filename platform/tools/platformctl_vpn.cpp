// platformctl vpn ...: a built-in IPsec VPN service appears, is simulated, connects and disconnects,
// through platformd when it runs and directly otherwise.

#include "platform/DynamicStore.h"
#include "platform/PlatformError.h"
#include "platform/PlatformServices.h"
#include "platform/VPNSimulation.h"
#include "platform/VPNConfigurationFile.h"
#include "platform/tools/platformctl.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <regex>

namespace tarnvik::platformctl {

namespace {

// A service's keys are this prefix plus its ID, and the same with "/Interface" appended.
const std::string kSetup = "Setup:/Network/Service/";
namespace sim = platform::VPNSimulation;

std::shared_ptr<platform::DynamicStoreSession> openSession() {
    auto store = platform::systemDynamicStore();
    auto session = store->open("platformctl-vpn", {});
    if (!session) throw PlatformError("Cannot open the dynamic store: " + store->lastErrorDescription());
    return session;
}

// Only validates; the caller goes on with the ID as it was typed. canonical() is for callers that
// need the normalized form.
void checkService(const std::string& id) {
    if (!sim::canonicalService(id)) throw UsageError("the service ID must be a UUID");
}

std::string canonical(const std::string& id) {
    auto service = sim::canonicalService(id);
    if (!service) throw UsageError("the service ID must be a UUID");
    return *service;
}

std::string address(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw UsageError("not an IPv4 address: " + text);
    return text;
}

void put(platform::DynamicStoreSession& s, const std::string& key, const PlistValue& value) {
    if (!s.setValue(key, value)) throw PlatformError(s.lastErrorDescription() + ": " + key);
}

// OPTION VALUE pairs after the first `skip` arguments; a repeated option collects every value.
std::multimap<std::string, std::string> options(const std::vector<std::string>& args, std::size_t skip) {
    std::multimap<std::string, std::string> out;
    for (std::size_t i = skip; i < args.size(); i += 2) {
        // A name without a value is refused, and so is a name that lacks the leading dashes.
        // Values are not tested, so one may itself begin with "--".
        if (i + 1 >= args.size() || args[i].rfind("--", 0) != 0) throw UsageError();
        out.emplace(args[i], args[i + 1]);
    }
    return out;
}

PlistArray values(const std::multimap<std::string, std::string>& opts, const std::string& name, bool addresses) {
    PlistArray out;
    auto [from, to] = opts.equal_range(name);
    for (auto it = from; it != to; ++it) out.emplace_back(addresses ? address(it->second) : it->second);
    return out;
}

std::string single(const std::multimap<std::string, std::string>& opts, const std::string& name,
                   const std::string& fallback = "") {
    auto it = opts.find(name);
    if (it != opts.end()) return it->second;
    // An empty fallback marks the option as required, so an empty string cannot serve as a
    // default.
    if (fallback.empty()) throw UsageError("missing " + name);
    return fallback;
}

std::optional<std::string> optionalSingle(const std::multimap<std::string, std::string>& opts, const std::string& name) {
    auto it = opts.find(name);
    // Absent stays distinct from an option given with an empty value.
    if (it == opts.end()) return std::nullopt;
    return it->second;
}

// The service appears in the VPN configuration file and in the dynamic store's setup.
int add(const Invocation& call) {
    if (call.args.size() < 3) throw UsageError();
    const std::string& id = call.args[1];
    checkService(id);
    // The three skipped arguments are the subcommand, the ID and the name.
    const auto opts = options(call.args, 3);
    for (const auto& [name, value] : opts) {
        static const std::set<std::string> known{"--server", "--group", "--user", "--profile", "--payload",
                                                 "--protocol", "--auth"};
        if (!known.count(name)) throw UsageError("unknown option " + name);
    }
    platform::VPNServiceDefinition service{id, call.args[2], single(opts, "--server", "vpn.example.com"),
                                           optionalSingle(opts, "--group").value_or(""),
                                           optionalSingle(opts, "--user").value_or("")};
    const std::string protocol = single(opts, "--protocol", "ipsec");
    if (protocol != "ipsec" && protocol != "other") throw UsageError("--protocol is ipsec or other");
    service.ipsec = protocol == "ipsec";
    if (auto auth = optionalSingle(opts, "--auth")) {
        if (*auth != "1" && *auth != "2") throw UsageError("--auth is 1 (certificate) or 2 (shared secret)");
        // Only "1" or "2" gets here, so stoi cannot fail.
        service.authenticationMethod = std::stoi(*auth);
    }
    service.profileIdentifier = optionalSingle(opts, "--profile");
    service.payloadUUID = optionalSingle(opts, "--payload");
    // Compares presence, not content: both given or both absent passes, one alone does not.
    if (service.profileIdentifier.has_value() != service.payloadUUID.has_value())
        throw UsageError("--profile and --payload go together");
    if (service.payloadUUID) checkService(*service.payloadUUID);
    {
        // Held over the configuration file and the settings together, and released at the end of
        // this block, before the dynamic store is written.
        sim::Lock lock;
        platform::VPNConfigurationFile::addService(service);
        // A server given as an address is where the simulated tunnel goes.
        in_addr ignored{};
        // A host name such as the default vpn.example.com makes inet_pton return 0, and the
        // simulated server stays as it was. The settings are addressed by the canonical ID, while
        // the file above received the ID as typed.
        if (inet_pton(AF_INET, service.server.c_str(), &ignored) == 1)
            sim::updateSettings(canonical(id), [&](platform::VPNSimulationSettings& s) { s.server = service.server; });
    }
    auto s = openSession();
    put(*s, kSetup + id, PlistDict{{"UserDefinedName", PlistValue(call.args[2])}});
    put(*s, kSetup + id + "/Interface", PlistDict{{"Type", PlistValue("IPSec")}});
    return 0;
}

void checkOptions(const std::multimap<std::string, std::string>& opts, const std::set<std::string>& known) {
    for (const auto& [name, value] : opts)
        if (!known.count(name)) throw UsageError("unknown option " + name);
}

// The options a connection is simulated with; each one given replaces the stored setting.
void applyOptions(const std::string& id, const std::multimap<std::string, std::string>& opts) {
    // Everything is parsed and checked before the lock is taken, so one bad option leaves all
    // stored settings unchanged.
    std::optional<double> delay;
    if (auto text = optionalSingle(opts, "--delay")) {
        char* end = nullptr;
        delay = std::strtod(text->c_str(), &end);
        // strtod has to stop at the terminator: "2.5" passes, while "2s" leaves end at the s.
        // isfinite is needed for "nan", which is neither below 0 nor above 3600 and would slip
        // through both comparisons.
        if (!end || *end || !std::isfinite(*delay) || *delay < 0 || *delay > 3600) throw UsageError("--delay is 0 to 3600 seconds");
    }
    std::optional<std::string> interface = optionalSingle(opts, "--interface");
    // Allows one to four digits, so utun0 and utun9999 pass and utun12345 does not.
    if (interface && !std::regex_match(*interface, std::regex("^utun[0-9]{1,4}$"))) throw UsageError("not a tunnel interface");
    std::optional<std::string> local = optionalSingle(opts, "--address");
    std::optional<std::string> server = optionalSingle(opts, "--server");
    if (local) address(*local);
    if (server) address(*server);
    const PlistArray dns = values(opts, "--dns", true);
    const PlistArray domains = values(opts, "--domain", false);
    // A plain connect without options neither takes the lock nor rewrites the settings.
    if (opts.empty()) return;
    sim::Lock lock;
    sim::updateSettings(id, [&](platform::VPNSimulationSettings& s) {
        if (local) s.address = local;
        if (server) s.server = server;
        if (interface) s.interface = interface;
        if (delay) s.delay = *delay;
        if (opts.count("--dns")) {
            s.dns.clear();
            // asString can be dereferenced unchecked because values() builds these entries from
            // strings.
            for (const auto& d : dns) s.dns.push_back(*d.asString());
        }
        if (opts.count("--domain")) {
            s.domains.clear();
            for (const auto& d : domains) s.domains.push_back(*d.asString());
        }
    });
}

// Through platformd when it runs; nullopt when it does not.
std::optional<bool> askPlatformd(const char* op, const std::string& id) {
    // The result has three states: no value means nobody answered and the caller does the work
    // itself, true means done, and false means platformd refused.
    return platform::services::request({{"op", PlistValue(op)}, {"service", PlistValue(id)}});
}

int simulate(const Invocation& call) {
    if (call.args.size() < 2) throw UsageError();
    const std::string id = canonical(call.args[1]);
    const auto opts = options(call.args, 2);
    // --delay can be set only here, while --server and --interface are accepted only by connect.
    checkOptions(opts, {"--address", "--dns", "--domain", "--delay"});
    applyOptions(id, opts);
    return 0;
}

int fail(const Invocation& call) {
    if (call.args.size() != 3) throw UsageError();
    const std::string id = canonical(call.args[1]);
    const std::string& mode = call.args[2];
    // With the other words refused here, the last branch of the choice below can only mean "none".
    if (mode != "refuse" && mode != "hang" && mode != "none") throw UsageError("the failure is refuse, hang or none");
    sim::Lock lock;
    sim::updateSettings(id, [&](platform::VPNSimulationSettings& s) {
        s.failure = mode == "refuse" ? platform::VPNFailure::Refuse
                    : mode == "hang" ? platform::VPNFailure::Hang
                                     : platform::VPNFailure::None;
    });
    return 0;
}

// The VPN connects as macOS connects it: status 2, the delay, the store's keys and status 3.
int connect(const Invocation& call) {
    if (call.args.size() < 2) throw UsageError();
    const std::string id = canonical(call.args[1]);
    const auto opts = options(call.args, 2);
    checkOptions(opts, {"--address", "--server", "--dns", "--domain", "--interface"});
    // Stored before the start, so they are in place whichever side performs it, and they remain
    // for later connections. The lock is released on return, before platformd takes one for the
    // start.
    applyOptions(id, opts);
    // Any answer ends the command here. A refusal is an error and does not fall through to the
    // direct way, so a start is not attempted twice.
    if (auto ok = askPlatformd("vpn.start", id)) {
        if (!*ok) throw PlatformError("platformd refused to start " + id);
        return 0;
    }
    sim::PendingStart pending;
    sim::Outcome outcome;
    {
        // Covers only the step to "connecting". The delay, up to 3600 seconds, passes unlocked so
        // that other commands, such as a disconnect, are not held up; completeStart then runs
        // under a new lock.
        sim::Lock lock;
        outcome = sim::beginStart(id, pending);
    }
    if (outcome == sim::Outcome::Unknown) throw PlatformError("No such VPN service: " + id);
    // Ignored means there is nothing to complete, which is not an error. A hang stops here on
    // purpose: the start has begun and completeStart is never called.
    if (outcome == sim::Outcome::Ignored || pending.failure == platform::VPNFailure::Hang) return 0;
    // The delay is in fractional seconds, so 2.5 sleeps two and a half. This process has to stay
    // for it, where platformd uses a timer.
    std::this_thread::sleep_for(std::chrono::duration<double>(pending.delay));
    sim::Lock lock;
    sim::completeStart(pending);
    return 0;
}

int disconnect(const Invocation& call) {
    if (call.args.size() != 2) throw UsageError();
    const std::string id = canonical(call.args[1]);
    if (auto ok = askPlatformd("vpn.stop", id)) {
        if (!*ok) throw PlatformError("platformd refused to stop " + id);
        return 0;
    }
    sim::Lock lock;
    // Only an unknown service is an error; a stop that was ignored still ends with 0.
    if (sim::stop(id) == sim::Outcome::Unknown) throw PlatformError("No such VPN service: " + id);
    return 0;
}

int runVpn(const Invocation& call) {
    if (call.args.empty()) throw UsageError();
    // Each branch receives the whole argument list, so in every subcommand args[0] is its own name
    // and args[1] the service.
    const auto& sub = call.args[0];
    if (sub == "add") return add(call);
    if (sub == "simulate") return simulate(call);
    if (sub == "fail") return fail(call);
    if (sub == "connect") return connect(call);
    if (sub == "disconnect") return disconnect(call);
    throw UsageError("unknown vpn command \"" + sub + "\"");
}

const VerbRegistration vpnVerb{
    "vpn",
    "vpn add SERVICE NAME [--server S] [--group G] [--user U] [--profile ID --payload UUID] "
    "[--protocol ipsec|other] [--auth 1|2] | simulate SERVICE [--address A] [--dns D]... [--domain D]... "
    "[--delay S] | fail SERVICE refuse|hang|none | connect SERVICE [--address A] [--server S] [--dns D]... "
    "[--domain D]... [--interface utunN] | disconnect SERVICE",
    runVpn};

} // namespace

} // namespace tarnvik::platformctl
