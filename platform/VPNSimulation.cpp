/*
 * Runs a pretend VPN per service by moving a small state file through the session statuses while
 * publishing or withdrawing matching dynamic store keys and a simulated tunnel interface. A start
 * has two halves: beginStart records the connecting status with a random attempt text, and
 * completeStart goes on only if that text is still in the file. stop and recoverInterrupted take
 * the keys down before they record the disconnected status. State files are replaced whole by a
 * rename, so readers need no lock, but functions that read, change and write back rely on the
 * caller holding Lock throughout.
 */
#include "platform/VPNSimulation.h"

#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/VPNConfigurationFile.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStateBytes = 64 * 1024;
constexpr double kLockWaitSeconds = 5;
constexpr std::uint32_t kFirstTunnelIndex = 24;
const std::string kStatePrefix = "State:/Network/Service/";

[[noreturn]] void fail(const std::string& what, const fs::path& file, int error) {
    throw PlatformError(what + " " + file.string() + ": " + std::strerror(error));
}

// The file's bytes when it is a regular file of at most `limit` bytes, opened without following a link.
std::optional<std::string> readSmallFile(const fs::path& file, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The checks
    // below use the open descriptor, so they concern the very file that is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit;
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again after each chunk, since the file may have grown after fstat. Passing the
        // limit gives nullopt, not a shortened text.
        ok = bytes.size() <= limit;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

// A root-owned directory (0755) for files all may read; created when missing.
void prepareDirectory(const fs::path& dir) {
    // Makes only the last path component, so the parent has to exist. EEXIST is let through
    // because the check below decides whether what stands there will do.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("Cannot create", dir, errno);
    struct stat st {};
    // lstat does not follow a link, so even a link to a directory fails S_ISDIR. Group or other
    // write permission is refused because it would let those users replace files in the directory.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw PlatformError("Untrusted directory: " + dir.string());
}

// Replaces the file through a fresh temporary file beside it: readable by all, written by root.
void replaceFile(const fs::path& file, const std::string& bytes) {
    prepareDirectory(file.parent_path());
    // A temporary file in the same directory keeps the rename within one file system, where a
    // reader gets either the old bytes or the new. mkostemp overwrites the six X in place, so the
    // string then names the real file.
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("Cannot write", file, errno);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, so the wider mode is set before the rename gives
    // it the name readers open.
    ok = ok && ::fchmod(fd, 0644) == 0;
    const int error = errno;
    // close stands first so that the descriptor is released on failure too; rename is reached only
    // when the writes, fchmod and close worked. The errno of an earlier step is kept above because
    // close may overwrite it.
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const int saved = ok ? errno : error;
        ::unlink(temporary.c_str());
        fail("Cannot write", file, saved);
    }
}

// Four 32-bit values of eight hex digits each make 32 characters; the 33rd byte takes the
// terminator.
std::string randomAttempt() {
    std::random_device random;
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
    return text;
}

// A PlatformError from the configuration counts as "not listed", so status then answers 0, and
// beginStart and stop answer Unknown.
bool listed(const std::string& service) {
    try {
        return VPNConfigurationFile::serviceIdentifiers().count(service) != 0;
    } catch (const PlatformError&) {
        return false;
    }
}

// Writes the whole state anew: an empty optional drops its key, which is how a stop clears an
// earlier ConnectTime or Attempt.
void writeState(const std::string& service, const VPNServiceState& state) {
    PlistDict dict{{"Status", PlistValue(static_cast<std::int64_t>(state.status))}};
    if (state.connectTime) dict["ConnectTime"] = PlistValue(*state.connectTime);
    if (state.attempt) dict["Attempt"] = PlistValue(*state.attempt);
    replaceFile(VPNSimulation::stateFile(service), plist::toXML(dict));
}

// Without a file the dictionary is empty. A root value of another type throws, so updateSettings
// stops before writing over it.
PlistDict readSettingsFile() {
    auto bytes = readSmallFile(VPNSimulation::settingsFile(), plist::kMaxBytes);
    if (!bytes) return {};
    PlistValue value = plist::parse(*bytes);
    if (auto* dict = value.asDictionary()) return std::move(*dict);
    throw PlatformError("The VPN simulation settings are damaged: " + VPNSimulation::settingsFile().string());
}

std::shared_ptr<DynamicStoreSession> storeSession() {
    auto store = systemDynamicStore();
    auto session = store->open("vpn-simulation", {});
    if (!session) throw PlatformError("Cannot open the dynamic store: " + store->lastErrorDescription());
    return session;
}

void put(DynamicStoreSession& store, const std::string& key, const PlistValue& value) {
    if (!store.setValue(key, value)) throw PlatformError(store.lastErrorDescription() + ": " + key);
}

// Skips the four letters of "utun", so "utun12" gives 12. stoul throws on text without digits: the
// name must have passed fromPlist or been built by connectKeys.
std::uint32_t tunnelNumber(const std::string& interface) {
    return static_cast<std::uint32_t>(std::stoul(interface.substr(4)));
}

// The keys of a connected IPsec service, as macOS writes them.
void connectKeys(DynamicStoreSession& store, const std::string& service, const VPNSimulationSettings& settings) {
    std::uint32_t n = 0;
    std::string interface;
    if (settings.interface) {
        interface = *settings.interface;
        const std::uint32_t number = tunnelNumber(interface);
        n = number >= 4 ? number - 4 : 0;
    } else {
        // Takes the first name from utun4 upwards that has no interface index: with utun4 and
        // utun5 in use, n ends at 2 and the name is utun6.
        const SystemInterfaceIndex interfaces;
        while (interfaces.index("utun" + std::to_string(4 + n)) != 0) ++n;
        interface = "utun" + std::to_string(4 + n);
    }
    // The remainder keeps the third part of the address within 0 to 255: n = 300 gives
    // 10.255.44.2.
    const std::string address = settings.address.value_or("10.255." + std::to_string(n % 256) + ".2");
    const std::string server = settings.server.value_or("198.51.100.1");
    // Registered before a key names it, so a reader who finds the name in the store can look it
    // up. utun6 gets index 24 + 6 = 30.
    SystemInterfaceIndex::addSimulated(interface, kFirstTunnelIndex + tunnelNumber(interface));
    const std::string prefix = kStatePrefix + service;
    put(store, prefix + "/IPv4",
        PlistDict{{"InterfaceName", PlistValue(interface)},
                  {"Addresses", PlistValue(PlistArray{PlistValue(address)})},
                  {"Router", PlistValue(address)},
                  {"ServerAddress", PlistValue(server)},
                  {"OverridePrimary", PlistValue(1)}});
    PlistArray dns(settings.dns.begin(), settings.dns.end());
    PlistDict dnsKey{{"ServerAddresses", PlistValue(dns)}};
    if (!settings.domains.empty())
        dnsKey["SearchDomains"] = PlistValue(PlistArray(settings.domains.begin(), settings.domains.end()));
    put(store, prefix + "/DNS", dnsKey);
    // Goes last, so a reader who finds this status also finds the address and DNS keys.
    put(store, prefix + "/IPSec", PlistDict{{"Status", PlistValue(6)}});
}

// Either key is enough, so a partly written set still counts; a DNS key alone does not.
bool hasKeys(DynamicStoreSession& store, const std::string& service) {
    return store.copyValue(kStatePrefix + service + "/IPSec").has_value() ||
           store.copyValue(kStatePrefix + service + "/IPv4").has_value();
}

void removeKeys(DynamicStoreSession& store, const std::string& service) {
    const std::string prefix = kStatePrefix + service;
    std::string interface;
    // The interface name is taken from the IPv4 key, so it must be read before the loop below
    // removes that key.
    if (auto ipv4 = store.copyValue(prefix + "/IPv4"))
        if (const auto* name = ipv4->find("InterfaceName"); name && name->asString()) interface = *name->asString();
    // A key that stays would leave the VPN up for every reader: the state is not moved on then.
    for (const char* entry : {"/IPSec", "/IPv4", "/DNS"})
        if (!store.removeValue(prefix + entry) && store.lastErrorStatus() != kStoreStatusNoKey)
            throw PlatformError(store.lastErrorDescription() + ": " + prefix + entry);
    if (!interface.empty()) SystemInterfaceIndex::removeSimulated(interface);
}

// A missing value or one that is no array gives an empty list; items that are not strings are
// dropped and the rest kept.
std::vector<std::string> texts(const PlistValue* value) {
    std::vector<std::string> out;
    if (!value || !value->asArray()) return out;
    for (const auto& item : *value->asArray())
        if (item.asString()) out.push_back(*item.asString());
    return out;
}

} // namespace

PlistValue VPNSimulationSettings::toPlist() const {
    PlistDict dict;
    // Unset values stay out of the file, so connectKeys goes on choosing their defaults at each
    // connection.
    if (address) dict["Address"] = PlistValue(*address);
    if (server) dict["Server"] = PlistValue(*server);
    if (interface) dict["Interface"] = PlistValue(*interface);
    dict["DNS"] = PlistValue(PlistArray(dns.begin(), dns.end()));
    dict["Domains"] = PlistValue(PlistArray(domains.begin(), domains.end()));
    dict["Delay"] = PlistValue(delay);
    dict["Failure"] = PlistValue(failure == VPNFailure::Refuse ? "refuse" : failure == VPNFailure::Hang ? "hang" : "none");
    return dict;
}

VPNSimulationSettings VPNSimulationSettings::fromPlist(const PlistValue& value) {
    VPNSimulationSettings s;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const PlistValue* v = value.find(key);
        if (v && v->asString()) return *v->asString();
        return std::nullopt;
    };
    s.address = text("Address");
    s.server = text("Server");
    s.interface = text("Interface");
    // Accepts "utun" with one to four digits: utun12 passes, while utun, utunx and utun12345 are
    // dropped. tunnelNumber depends on this, as it does no checks of its own.
    if (s.interface && (s.interface->size() < 5 || s.interface->rfind("utun", 0) != 0 ||
                        s.interface->find_first_not_of("0123456789", 4) != std::string::npos ||
                        s.interface->size() > 8))
        s.interface.reset();
    s.dns = texts(value.find("DNS"));
    s.domains = texts(value.find("Domains"));
    // Zero, negative, infinite and NaN delays leave the default of 0.
    if (const PlistValue* d = value.find("Delay"); d && d->numeric() && std::isfinite(*d->numeric()) && *d->numeric() > 0)
        s.delay = *d->numeric();
    const std::string failure = text("Failure").value_or("none");
    s.failure = failure == "refuse" ? VPNFailure::Refuse : failure == "hang" ? VPNFailure::Hang : VPNFailure::None;
    return s;
}

namespace VPNSimulation {

fs::path stateDirectory() { return platform::path("/var/run/platform/vpn"); }
fs::path stateFile(const std::string& service) { return stateDirectory() / (service + ".plist"); }
fs::path settingsFile() { return platform::path("/var/db/platform/vpn-simulation.plist"); }
fs::path lockFile() { return platform::path("/var/db/platform/vpn.lock"); }

// Dashes must stand at positions 8, 13, 18 and 23 and hex digits everywhere else. The result can
// therefore hold no path separator when stateFile makes a file name of it, and two spellings of
// one UUID lead to the same file.
std::optional<std::string> canonicalService(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (out[i] == '-')) return std::nullopt;
        if (dash) continue;
        if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// Sixteen bytes make 32 digits, and with four dashes and the terminator fill the 37 bytes. The
// digits are upper-case to match canonicalService.
std::string serviceText(const std::uint8_t uuid[16]) {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return text;
}

// This clock also counts time spent suspended and does not jump when the wall clock is set.
double uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<VPNServiceState> readState(const std::string& service) {
    auto bytes = readSmallFile(stateFile(service), kMaxStateBytes);
    if (!bytes) return std::nullopt;
    try {
        PlistValue value = plist::parse(*bytes);
        const PlistValue* status = value.find("Status");
        // The range is checked on the 64-bit integer, before the cast below could cut a large
        // number down to a valid status.
        if (!status || !status->asInteger() || *status->asInteger() < kVPNInvalid || *status->asInteger() > kVPNDisconnecting)
            return std::nullopt;
        VPNServiceState state;
        state.status = static_cast<std::int32_t>(*status->asInteger());
        if (const PlistValue* t = value.find("ConnectTime"); t && t->numeric()) state.connectTime = *t->numeric();
        if (const PlistValue* a = value.find("Attempt"); a && a->asString()) state.attempt = *a->asString();
        return state;
    } catch (const PlatformError&) {
        return std::nullopt;
    }
}

// The configuration is asked first, so a state file left behind by a service no longer listed does
// not count.
std::int32_t status(const std::string& service) {
    if (!listed(service)) return kVPNInvalid;
    auto state = readState(service);
    return state ? state->status : kVPNDisconnected;
}

std::optional<PlistValue> extendedStatus(const std::string& text) {
    auto service = canonicalService(text);
    if (!service) return std::nullopt;
    auto state = readState(*service);
    if (!state) return std::nullopt;
    const PlistValue status(std::int64_t{state->status});
    PlistDict ipsec{{"Status", status}};
    if (state->status == kVPNConnected && state->connectTime) ipsec.emplace("ConnectTime", PlistValue(*state->connectTime));
    return PlistValue(PlistDict{{"Status", status}, {"IPSec", PlistValue(std::move(ipsec))}});
}

// No destructor runs when a constructor throws, so the failure paths after the open close the
// descriptor themselves.
Lock::Lock() {
    const fs::path file = lockFile();
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // A program started with this descriptor inherited would go on holding the lock after this
    // process let go; O_CLOEXEC prevents that.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Cannot lock", file, errno);
    struct stat st {};
    // Anyone who can open the lock can hold it: it is root's alone, mended where it is not.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && ::fchown(fd_, 0, 0) != 0) ||
        ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0)) {
        const int error = errno;
        ::close(fd_);
        fail("Cannot lock", file, error);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLockWaitSeconds);
    // Polls every 5 ms because a blocking flock has no time limit. Another holder or a signal is
    // retried until the deadline; other errors fail at once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fail("Cannot lock", file, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Lock::~Lock() { ::close(fd_); }

VPNSimulationSettings settings(const std::string& service) {
    const PlistDict all = readSettingsFile();
    auto it = all.find(service);
    return it == all.end() ? VPNSimulationSettings{} : VPNSimulationSettings::fromPlist(it->second);
}

// Rewrites the whole file to change one entry, so without the lock another writer's change could
// be lost. If `change` throws, nothing is written.
void updateSettings(const std::string& service, const std::function<void(VPNSimulationSettings&)>& change) {
    PlistDict all = readSettingsFile();
    auto it = all.find(service);
    VPNSimulationSettings current = it == all.end() ? VPNSimulationSettings{} : VPNSimulationSettings::fromPlist(it->second);
    change(current);
    all[service] = current.toPlist();
    replaceFile(settingsFile(), plist::toXML(all));
}

void removeSettings(const std::string& service) {
    PlistDict all = readSettingsFile();
    if (all.erase(service)) replaceFile(settingsFile(), plist::toXML(all));
}

Outcome beginStart(const std::string& service, PendingStart& pending) {
    if (!listed(service)) return Outcome::Unknown;
    const auto state = readState(service);
    const std::int32_t now = state ? state->status : kVPNDisconnected;
    // Statuses 0, 1 and 5 go on to a new start, as does a service without a readable state.
    if (now == kVPNConnecting || now == kVPNConnected || now == kVPNReasserting) return Outcome::Ignored;
    // Read before the state is written, so damaged settings throw while the old state still
    // stands.
    const VPNSimulationSettings s = settings(service);
    pending = PendingStart{service, randomAttempt(), s.delay, s.failure};
    writeState(service, VPNServiceState{kVPNConnecting, std::nullopt, pending.attempt});
    return Outcome::Changed;
}

void completeStart(const PendingStart& pending) {
    const auto state = readState(pending.service);
    // After start, stop and start within one delay the status is 2 again, but with the second
    // attempt's text, so the first completion returns here.
    if (!state || state->status != kVPNConnecting || state->attempt != pending.attempt) return;
    // Only Refuse is told apart here, so the caller must not complete a start marked Hang.
    if (pending.failure == VPNFailure::Refuse) {
        writeState(pending.service, VPNServiceState{kVPNDisconnected, std::nullopt, std::nullopt});
        return;
    }
    auto store = storeSession();
    // The settings are read again, so an address or DNS list changed during the delay applies. The
    // keys go in before status 3, so a reader who sees "connected" finds them.
    connectKeys(*store, pending.service, settings(pending.service));
    writeState(pending.service, VPNServiceState{kVPNConnected, uptime(), std::nullopt});
}

Outcome stop(const std::string& service) {
    if (!listed(service)) return Outcome::Unknown;
    const auto state = readState(service);
    const std::int32_t now = state ? state->status : kVPNDisconnected;
    // Opened before the first write, so a store that cannot be opened leaves the state as it was.
    auto store = storeSession();
    // Keys without a state (written by hand, as a benchmark does) are still taken down.
    if ((now == kVPNInvalid || now == kVPNDisconnected || now == kVPNDisconnecting) && !hasKeys(*store, service))
        return Outcome::Ignored;
    // Written before the keys go, so a stop cut off halfway leaves status 5 for recoverInterrupted
    // to find.
    writeState(service, VPNServiceState{kVPNDisconnecting, std::nullopt, std::nullopt});
    removeKeys(*store, service);
    writeState(service, VPNServiceState{kVPNDisconnected, std::nullopt, std::nullopt});
    return Outcome::Changed;
}

void recoverInterrupted() {
    std::error_code ec;
    std::shared_ptr<DynamicStoreSession> store;
    for (const auto& entry : fs::directory_iterator(stateDirectory(), ec)) {
        const std::string name = entry.path().filename().string();
        // This also passes over replaceFile's temporary files, whose names end in a dot and six
        // random characters.
        if (entry.path().extension() != ".plist") continue;
        auto service = canonicalService(entry.path().stem().string());
        if (!service || *service + ".plist" != name) continue;
        const auto state = readState(*service);
        if (!state || (state->status != kVPNConnecting && state->status != kVPNDisconnecting)) continue;
        if (!store) store = storeSession();
        removeKeys(*store, *service);
        // Comes after removeKeys: if that throws, the old status stays and the next run finds the
        // service again.
        writeState(*service, VPNServiceState{kVPNDisconnected, std::nullopt, std::nullopt});
    }
}

} // namespace VPNSimulation

} // namespace tarnvik::platform
