/*
 * Loads, checks and edits the list of VPN settings, and reads files under ownership rules when the
 * caller is privileged. Loading goes from readFileChecked through the property-list parser and
 * fromPlist to validate, so a list that breaks a rule is thrown out before the caller sees it. The
 * setting and set functions identify an entry by its binding, which validate requires to be
 * unique.
 */
#include "routing/Preferences.h"

#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"
#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik {

namespace {

const char* const kListError = "Duplicate VPN bindings or too many VPNs";
const char* const kEntryError = "Invalid VPN configuration";
const char* const kOwnershipError = "Privileged configuration/state must be root-owned and not writable by other users";

// Callers pass errno as an argument, so it is captured before building the text can change it.
[[noreturn]] void fileError(const char* what, const std::string& path, int error) {
    throw PlatformError(std::string("Cannot ") + what + " \"" + path + "\": " + std::strerror(error));
}

// The system call would see the path only up to the NUL, which names another file.
void requireNoNUL(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw PlatformError("Cannot use a path that contains NUL.");
}

// The mask 022 covers group and other write: mode 0644 passes, while 0664 leaves 020 and is
// refused. The link test matters for lstat results; fstat describes an opened file.
void checkRootOwned(const struct stat& st) {
    if (st.st_uid != 0 || (st.st_mode & 022) != 0 || S_ISLNK(st.st_mode)) throw HelperError(kOwnershipError);
}

// Owns the descriptor and closes it on every way out, exceptions included. Copying is disabled
// because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

PlistValue VPNSetting::toPlist() const {
    return PlistDict{{"configuration", configuration.toPlist()}, {"enabled", enabled}};
}

VPNSetting VPNSetting::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "VPNSetting");
    return {Configuration::fromPlist(d.value("configuration")), d.boolean("enabled")};
}

std::vector<VPNSetting> Preferences::enabled() const {
    std::vector<VPNSetting> out;
    for (const auto& entry : connections)
        if (entry.enabled) out.push_back(entry);
    return out;
}

void Preferences::validate() const {
    // Exactly 64 entries pass; 65 throw.
    if (connections.size() > 64) throw HelperError(kListError);
    std::set<std::string> bindings, journals;
    for (const auto& entry : connections)
        if (!bindings.insert(entry.configuration.binding()).second) throw HelperError(kListError);
    // Distinct bindings are not enough: two entries with one journal name would share a journal,
    // so these must be unique as well.
    for (const auto& entry : connections)
        if (!journals.insert(entry.configuration.journalName()).second) throw HelperError(kListError);
    for (const auto& entry : connections) {
        const auto& c = entry.configuration;
        // A missing identifier is checked as empty text and passes both tests on it.
        const std::string identifier = c.profileIdentifier.value_or("");
        // The size is counted in bytes, not characters, and is tested first, so the character scan
        // sees at most 1024 bytes.
        if (c.protectedSubnets.size() > 32 || identifier.size() > 1024 || containsControlCharacter(identifier))
            throw HelperError(kEntryError);
        c.validate();
    }
}

std::optional<VPNSetting> Preferences::setting(const std::string& binding) const {
    for (const auto& entry : connections)
        if (entry.configuration.binding() == binding) return entry;
    return std::nullopt;
}

// The entry is taken by value, so it stays intact even if it was copied from the list being
// erased. Replacing moves it to the end: setting A in [A, B] gives [B, A].
void Preferences::set(VPNSetting entry) {
    const auto binding = entry.configuration.binding();
    std::erase_if(connections, [&](const VPNSetting& e) { return e.configuration.binding() == binding; });
    connections.push_back(std::move(entry));
}

Preferences Preferences::load(const std::string& path, bool privileged) {
    auto preferences = fromPlist(plist::parse(readFileChecked(path, privileged), path));
    preferences.validate();
    return preferences;
}

Configuration Configuration::load(const std::string& path, bool privileged) {
    auto configuration = fromPlist(plist::parse(readFileChecked(path, privileged), path));
    configuration.validate();
    return configuration;
}

PlistValue Preferences::toPlist() const {
    PlistArray list;
    for (const auto& entry : connections) list.push_back(entry.toPlist());
    return PlistDict{{"connections", std::move(list)}};
}

Preferences Preferences::fromPlist(const PlistValue& value) {
    const PlistDecoder d(value, "Preferences");
    return {d.records<VPNSetting>("connections")};
}

// Compares every pair and stops at the first overlap; if either list is empty the result is false.
bool VPNConflict::overlaps(const Configuration& a, const Configuration& b) {
    for (const auto& s : a.protectedSubnets)
        for (const auto& t : b.protectedSubnets)
            if (s.overlaps(t.address, t.mask)) return true;
    return false;
}

void requireRootOwned(const std::string& path) {
    requireNoNUL(path);
    struct stat st {};
    // lstat describes a link itself, so checkRootOwned can refuse it; stat would report the link's
    // target.
    if (::lstat(path.c_str(), &st) != 0) fileError("examine", path, errno);
    checkRootOwned(st);
}

bool containsControlCharacter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past the sequence and makes c negative for ill-formed UTF-8. Tab and
        // newline are control characters, and U+200B is a format character, so each of them gives
        // true.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return true;
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    }
    return false;
}

std::string readFileChecked(const std::string& path, bool privileged) {
    requireNoNUL(path);
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the reader.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (privileged ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Saved first because the lstat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        // O_NOFOLLOW reports a final link as ELOOP, but a loop among the parent directories gives
        // the same code. The lstat tells them apart, so the ownership error is kept for a real
        // link at the path.
        if (privileged && error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw HelperError(kOwnershipError);
        fileError("open", path, error);
    }
    // From here on the descriptor has an owner, so the throws below do not leak it.
    const FileDescriptor file(fd);
    if (privileged) {
        struct stat st {};
        // Examines the open descriptor, not the path, so the checks apply to the file whose bytes
        // are read.
        if (::fstat(fd, &st) != 0) fileError("examine", path, errno);
        checkRootOwned(st);
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so repeating it loses
            // nothing.
            if (errno == EINTR) continue;
            fileError("read", path, errno);
        }
        // Zero means end of file; an empty file, or a FIFO without a writer, gives an empty
        // string.
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace tarnvik
