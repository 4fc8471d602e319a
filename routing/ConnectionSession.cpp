/*
 * Turns the live state of one connected IPSec service into a record that can be compared, stored
 * and sent in a request. Capturing reads the service's IPSec dictionary first and its IPv4
 * dictionary second, adds the interface index and boot identifier, and validates the result before
 * returning it. State that is missing or mistyped gives no session, while state that is complete
 * but unacceptable throws. The plist readers only decode, so whoever calls them must run
 * validate() before relying on the values.
 */
#include "routing/ConnectionSession.h"

#include "platform/BootSession.h"
#include "platform/InterfaceIndex.h"
#include "routing/Configuration.h"
#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"
#include "routing/Preferences.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tarnvik {

namespace {

const char* const kSessionError = "Invalid VPN session";

// Points into d and copies nothing, so the result is usable only while that dictionary lives;
// capture() keeps its IPv4 dictionary in a local for this reason.
const std::string* stringValue(const PlistDict& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}

// Accepts a real or an integer, so a number is read the same way whichever form the dictionary
// holds; a missing key and a non-numeric value both give nullopt.
std::optional<double> numberValue(const PlistDict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (const auto* r = it->second.asReal()) return *r;
    if (const auto* i = it->second.asInteger()) return static_cast<double>(*i);
    return std::nullopt;
}

// "utun" followed by one or more digits, over the whole text.
bool tunnelName(const std::string& name) {
    // The length test refuses a bare "utun", which the digit loop below would otherwise accept
    // because it would have nothing to check.
    if (name.size() <= 4 || name.compare(0, 4, "utun") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

} // namespace

std::optional<ConnectionSession> ConnectionSession::capture(
    const std::vector<std::string>& matchingServices,
    const std::function<std::optional<PlistDict>(const std::string& key)>& dictionary) {
    // With no match there is nothing to capture, and with two or more the state could belong to
    // another connection, so both cases end before any dictionary is read.
    if (matchingServices.size() != 1) return std::nullopt;
    const auto& id = matchingServices.front();
    const auto ipsec = dictionary("State:/Network/Service/" + id + "/IPSec");
    if (!ipsec) return std::nullopt;
    const auto status = numberValue(*ipsec, "Status");
    // Truncation lets a real such as 6.4 count as 6, as ipsecConnected() does, while 5.9 becomes 5
    // and is refused. NaN compares unequal and is refused too.
    if (!status || std::trunc(*status) != 6) return std::nullopt;

    const auto ipv4 = dictionary("State:/Network/Service/" + id + "/IPv4");
    if (!ipv4) return std::nullopt;
    const auto* interface = stringValue(*ipv4, "InterfaceName");
    const auto* router = stringValue(*ipv4, "Router");
    const auto* server = stringValue(*ipv4, "ServerAddress");
    auto list = ipv4->find("Addresses");
    // A missing or mistyped field means no session rather than an error. An empty address array
    // does pass here, and validate() then throws for it.
    if (!interface || !router || !server || list == ipv4->end() || !list->second.isArray()) return std::nullopt;
    std::vector<std::string> addresses;
    for (const auto& element : *list->second.asArray()) {
        const auto* text = element.asString();
        // One element that isn't text discards the whole capture, so a session never holds a
        // partial address list.
        if (!text) return std::nullopt;
        addresses.push_back(*text);
    }

    ConnectionSession session;
    session.service = id;
    session.interface = *interface;
    session.interfaceIndex = platform::InterfaceIndex::current()->index(*interface);
    session.addresses = std::move(addresses);
    session.router = *router;
    session.server = *server;
    // Stays empty when the key is absent or not numeric, which validate() permits; equality then
    // holds only against another session without a time.
    session.connectTime = numberValue(*ipsec, "ConnectTime");
    session.boot = bootIdentifier();
    // Last, once every field is filled: an interface index of 0 or a name that isn't a utun device
    // throws here instead of reaching the caller.
    session.validate();
    return session;
}

std::string ConnectionSession::bootIdentifier() {
    const auto value = platform::BootSession::current()->value();
    // The limits apply to the raw value, including a terminating NUL if it carries one.
    if (!value || value->size() < 2 || value->size() > 255) throw HelperError("Cannot identify the current boot session");
    // Every capture asks; the value stays the same for the whole boot, so it is decoded once.
    static std::mutex mutex;
    // Empty at first, which can't be mistaken for a cached entry because values shorter than 2
    // bytes were refused above. Both strings are read and written only under the mutex.
    static std::string lastValue, lastDecoded;
    std::lock_guard lock(mutex);
    if (*value == lastValue) return lastDecoded;
    // Cuts at the first NUL: 36 characters plus a NUL give 36 characters. Without a NUL, find()
    // returns npos and the whole value is kept.
    const auto text = value->substr(0, value->find('\0'));
    std::string decoded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(decoded);
    lastValue = *value;
    lastDecoded = decoded;
    return decoded;
}

void ConnectionSession::validate() const {
    const bool valid = isUUIDText(service) && isUUIDText(boot) && tunnelName(interface) && interface.size() <= 32 &&
                       interfaceIndex != 0 && !addresses.empty() && addresses.size() <= 32 &&
                       std::all_of(addresses.begin(), addresses.end(),
                                   [](const std::string& a) { return Subnet::number(a).has_value(); }) &&
                       std::find(addresses.begin(), addresses.end(), router) != addresses.end() &&
                       Subnet::number(server).has_value() &&
                       (!connectTime || (std::isfinite(*connectTime) && *connectTime >= 0));
    if (!valid) throw HelperError(kSessionError);
}

PlistValue ConnectionSession::toPlist() const {
    PlistDict d{
        {"service", service},
        {"interface", interface},
        {"interfaceIndex", PlistValue(static_cast<std::int64_t>(interfaceIndex))},
        {"addresses", PlistArray(addresses.begin(), addresses.end())},
        {"router", router},
        {"server", server},
        {"boot", boot},
    };
    // Left out when unknown, matching the optional read in fromPlist(), so an absent time survives
    // a round trip as absent.
    if (connectTime) d["connectTime"] = *connectTime;
    return d;
}

ConnectionSession ConnectionSession::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "ConnectionSession");
    ConnectionSession s;
    s.service = d.string("service");
    s.interface = d.string("interface");
    s.interfaceIndex = d.uint32("interfaceIndex");
    s.addresses = d.strings("addresses");
    s.router = d.string("router");
    s.server = d.string("server");
    s.connectTime = d.optionalDouble("connectTime");
    s.boot = d.string("boot");
    return s;
}

bool validTemporaryBinding(const std::string& binding) {
    return !binding.empty() && binding.size() <= 2048 && !containsControlCharacter(binding);
}

// Covers the session as well, so a request can fail with either of two messages, the binding's
// being checked first.
void TemporaryRequest::validate() const {
    if (!validTemporaryBinding(binding)) throw HelperError("Invalid temporary VPN binding");
    session.validate();
}

PlistValue TemporaryRequest::toPlist() const {
    return PlistDict{{"binding", binding}, {"session", session.toPlist()}, {"enabled", enabled}};
}

TemporaryRequest TemporaryRequest::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "TemporaryRequest");
    // The values are matched to members by position, so their order must follow the declaration:
    // binding, session, enabled.
    return {d.string("binding"), ConnectionSession::fromPlist(d.value("session")), d.boolean("enabled")};
}

} // namespace tarnvik
