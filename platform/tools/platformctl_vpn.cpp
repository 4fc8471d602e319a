// platformctl vpn ...: what macOS writes into the dynamic store when a built-in IPsec VPN service
// appears, connects and disconnects.

#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformError.h"
#include "platform/VPNConfigurationFile.h"
#include "platform/tools/platformctl.h"

#include <arpa/inet.h>
#include <map>
#include <optional>
#include <set>
#include <regex>

namespace tarnvik::platformctl {

namespace {

const std::string kSetup = "Setup:/Network/Service/";
const std::string kState = "State:/Network/Service/";
constexpr std::uint32_t kFirstTunnelIndex = 24;

std::shared_ptr<platform::DynamicStoreSession> openSession() {
    auto store = platform::systemDynamicStore();
    auto session = store->open("platformctl-vpn", {});
    if (!session) throw PlatformError("Cannot open the dynamic store: " + store->lastErrorDescription());
    return session;
}

void checkService(const std::string& id) {
    static const std::regex uuid("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
    if (!std::regex_match(id, uuid)) throw UsageError("the service ID must be a UUID");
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
    if (fallback.empty()) throw UsageError("missing " + name);
    return fallback;
}

std::optional<std::string> optionalSingle(const std::multimap<std::string, std::string>& opts, const std::string& name) {
    auto it = opts.find(name);
    if (it == opts.end()) return std::nullopt;
    return it->second;
}

// The service appears in the VPN configuration file and in the dynamic store's setup.
int add(const Invocation& call) {
    if (call.args.size() < 3) throw UsageError();
    const std::string& id = call.args[1];
    checkService(id);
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
        service.authenticationMethod = std::stoi(*auth);
    }
    service.profileIdentifier = optionalSingle(opts, "--profile");
    service.payloadUUID = optionalSingle(opts, "--payload");
    if (service.profileIdentifier.has_value() != service.payloadUUID.has_value())
        throw UsageError("--profile and --payload go together");
    if (service.payloadUUID) checkService(*service.payloadUUID);
    platform::VPNConfigurationFile::addService(service);
    auto s = openSession();
    put(*s, kSetup + id, PlistDict{{"UserDefinedName", PlistValue(call.args[2])}});
    put(*s, kSetup + id + "/Interface", PlistDict{{"Type", PlistValue("IPSec")}});
    return 0;
}

// A full-tunnel connection as macOS sets it up: primary service, all DNS through the tunnel.
int connect(const Invocation& call) {
    if (call.args.size() < 2) throw UsageError();
    const std::string& id = call.args[1];
    checkService(id);
    const auto opts = options(call.args, 2);
    const std::string local = address(single(opts, "--address"));
    const std::string server = address(single(opts, "--server"));
    const std::string interface = single(opts, "--interface", "utun4");
    if (!std::regex_match(interface, std::regex("^utun[0-9]{1,4}$"))) throw UsageError("not a tunnel interface");
    auto s = openSession();
    if (!s->copyValue(kSetup + id + "/Interface")) throw PlatformError("No such VPN service: " + id);
    platform::SystemInterfaceIndex::addSimulated(
        interface, kFirstTunnelIndex + static_cast<std::uint32_t>(std::stoul(interface.substr(4))));
    put(*s, kState + id + "/IPv4",
        PlistDict{{"InterfaceName", PlistValue(interface)},
                  {"Addresses", PlistValue(PlistArray{PlistValue(local)})},
                  {"Router", PlistValue(local)},
                  {"ServerAddress", PlistValue(server)},
                  {"OverridePrimary", PlistValue(1)}});
    PlistDict dns{{"ServerAddresses", PlistValue(values(opts, "--dns", true))}};
    auto domains = values(opts, "--domain", false);
    if (!domains.empty()) dns["SearchDomains"] = PlistValue(domains);
    put(*s, kState + id + "/DNS", dns);
    put(*s, kState + id + "/IPSec", PlistDict{{"Status", PlistValue(6)}});
    return 0;
}

int disconnect(const Invocation& call) {
    if (call.args.size() != 2) throw UsageError();
    const std::string& id = call.args[1];
    checkService(id);
    auto s = openSession();
    std::string interface;
    if (auto ipv4 = s->copyValue(kState + id + "/IPv4")) {
        if (const auto* name = ipv4->find("InterfaceName")) interface = name->asString() ? *name->asString() : "";
    }
    for (const char* entry : {"/IPSec", "/IPv4", "/DNS"}) s->removeValue(kState + id + entry);
    if (!interface.empty()) platform::SystemInterfaceIndex::removeSimulated(interface);
    return 0;
}

int runVpn(const Invocation& call) {
    if (call.args.empty()) throw UsageError();
    const auto& sub = call.args[0];
    if (sub == "add") return add(call);
    if (sub == "connect") return connect(call);
    if (sub == "disconnect") return disconnect(call);
    throw UsageError("unknown vpn command \"" + sub + "\"");
}

const VerbRegistration vpnVerb{
    "vpn",
    "vpn add SERVICE NAME [--server S] [--group G] [--user U] [--profile ID --payload UUID] "
    "[--protocol ipsec|other] [--auth 1|2] | connect SERVICE --address A --server S [--dns D]... [--domain D]... "
    "[--interface utunN] | disconnect SERVICE",
    runVpn};

} // namespace

} // namespace tarnvik::platformctl
