/*
 * Turns a draft and the values established by its checks into nested property-list dictionaries,
 * then puts the bytes on disk in a private directory. generate returns the bytes with the metadata
 * that identifies them; matches later uses those identifiers to recognise the installed record,
 * and setting derives the routing to register from it. stage and remove are a pair: remove accepts
 * just a path of the shape that stage returns, under the same temporary directory. Nothing is
 * remembered between calls, so the caller keeps the metadata and the path.
 */
#include "app/authoring/VPNProfileGeneration.h"

#include "app/authoring/OnDemandRules.h"
#include "app/client/RandomUUID.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/DNSPolicy.h"
#include "routing/HelperError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* profileFileName = "VPN.mobileconfig";
// stage builds directory names from this prefix and remove tests for it, so the two must go on
// sharing one constant.
constexpr const char* stagingPrefix = "Tarnvik-VPN-";

PlistArray textArray(const std::vector<std::string>& values) { return PlistArray(values.begin(), values.end()); }

[[noreturn]] void fileError(const std::string& what, const fs::path& path, int error) {
    throw PlatformError("Could not " + what + " \"" + path.filename().string() + "\": " + std::strerror(error));
}

// write may take fewer bytes than offered, so the loop resumes at the first unwritten one: if 60
// of 100 bytes are taken, the next call offers 40 from offset 60. A call interrupted by a signal
// is repeated with the offset unchanged.
void writeAll(int fd, const std::string& data, const fs::path& path) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fileError("write", path, errno);
        written += static_cast<std::size_t>(n);
    }
}

// Written to a fresh file beside the target and moved into place.
void writeProfile(const fs::path& directory, const std::string& data) {
    const fs::path temporary = directory / ("." + std::string(profileFileName) + "." + randomUUID());
    // O_EXCL fails on an existing name and O_NOFOLLOW refuses a symbolic link, so the data can
    // only go into a file created here.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fileError("create", temporary, errno);
    // On failure only the descriptor is released here; the temporary file stays for stage, which
    // removes the whole directory.
    try {
        writeAll(fd, data, temporary);
        // Flushed before the rename, so that the final name does not come to stand for contents
        // that never reached the disk.
        if (::fsync(fd) != 0) fileError("write", temporary, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Kept outside the try block, so a failing close is not followed by a second close of the same
    // descriptor.
    if (::close(fd) != 0) fileError("write", temporary, errno);
    const fs::path target = directory / profileFileName;
    if (::rename(temporary.c_str(), target.c_str()) != 0) fileError("move", target, errno);
    if (::chmod(target.c_str(), 0600) != 0) fileError("protect", target, errno);
}

// A path that cannot be resolved comes back empty, which remove takes as a reason to do nothing.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::canonical(path, error);
    return error ? fs::path() : out;
}

} // namespace

// Both identifiers must be present in the record. The profile identifier is compared exactly, the
// payload UUID without regard to case.
bool VPNCreationMetadata::matches(const VPNRecord& record) const {
    return record.supported && record.binding.profileIdentifier && *record.binding.profileIdentifier == profileIdentifier &&
           record.binding.vpnPayloadUUID && upperCased(*record.binding.vpnPayloadUUID) == upperCased(payloadUUID);
}

std::optional<VPNSetting> VPNCreationMetadata::setting(const VPNRecord& record) const {
    // Checked before the subnet, so a foreign record throws even when there would be nothing to
    // register.
    if (!matches(record)) throw HelperError("The installed VPN does not match the new profile.");
    if (!subnet) return std::nullopt;
    Configuration configuration = record.binding.configuration(*subnet, dns);
    configuration.validate();
    return VPNSetting{std::move(configuration), splitEnabled};
}

PreparedVPNProfile VPNProfileGeneration::generate(const VPNCreationDraft& draft, const Inputs& inputs) {
    VPNCreationMetadata metadata;
    metadata.name = inputs.name;
    std::string identifierUUID = randomUUID();
    // Lowers just the hex letters; digits and hyphens stay as they are.
    for (char& c : identifierUUID)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    metadata.profileIdentifier = identifierPrefix + identifierUUID;
    metadata.payloadUUID = randomUUID();
    metadata.subnet = inputs.subnet;
    metadata.dns = inputs.dns;
    metadata.splitEnabled = draft.splitEnabled;

    PlistDict ipsec{{"RemoteAddress", inputs.server},
                    {"AuthenticationMethod", "SharedSecret"},
                    {"LocalIdentifierType", "KeyID"},
                    {"XAuthEnabled", 1}};
    // Three outcomes: an unset choice leaves the key out, while an explicit false is written as 0.
    if (draft.disconnectOnSleep) ipsec.emplace("DisconnectOnSleep", *draft.disconnectOnSleep ? 1 : 0);
    if (!draft.sharedSecret.empty()) ipsec.emplace("SharedSecret", PlistValue::data(draft.sharedSecret));
    if (!draft.username.empty()) ipsec.emplace("XAuthName", draft.username);
    if (!draft.effectiveGroup().empty()) ipsec.emplace("LocalIdentifier", draft.effectiveGroup());
    // Exactly one of the two keys is written: the password itself, or the request to prompt for
    // it.
    if (!draft.password.empty()) ipsec.emplace("XAuthPassword", draft.password);
    else ipsec.emplace("XAuthPasswordEncryption", "Prompt");

    PlistDict payload{{"PayloadType", "com.apple.vpn.managed"},
                      {"PayloadVersion", 1},
                      {"PayloadIdentifier", metadata.profileIdentifier + ".vpn"},
                      {"PayloadUUID", metadata.payloadUUID},
                      {"PayloadDisplayName", inputs.name},
                      {"UserDefinedName", inputs.name},
                      {"VPNType", "IPSec"}};
    // Without servers there is no DNS dictionary at all, and the domains go unused.
    if (!inputs.servers.empty())
        payload.emplace("DNS", PlistDict{{"DNSProtocol", "Cleartext"},
                                         {"ServerAddresses", textArray(inputs.servers)},
                                         {"SupplementalMatchDomains", textArray(DNSPolicy::resolverDomains(inputs.domains))},
                                         {"SupplementalMatchDomainsNoSearch", 1}});

    PlistArray rules = OnDemandRules::merge({}, {}, draft);
    // Rules alone are enough to write both keys, so a draft with rules but on-demand switched off
    // keeps them beside OnDemandEnabled 0.
    if (draft.onDemand || !rules.empty()) {
        ipsec.emplace("OnDemandEnabled", draft.onDemand ? 1 : 0);
        ipsec.emplace("OnDemandRules", std::move(rules));
    }
    // ipsec is moved from here, so every key must have been added before this point.
    payload.emplace("IPSec", std::move(ipsec));

    // The outer profile gets a UUID of its own that is not recorded; the one in the metadata
    // belongs to the inner VPN payload.
    PlistDict profile{{"PayloadType", "Configuration"},
                      {"PayloadVersion", 1},
                      {"PayloadIdentifier", metadata.profileIdentifier},
                      {"PayloadUUID", randomUUID()},
                      {"PayloadDisplayName", inputs.name},
                      {"PayloadScope", "User"},
                      {"PayloadContent", PlistArray{PlistValue(std::move(payload))}}};
    if (!draft.organization.empty()) profile.emplace("PayloadOrganization", draft.organization);
    if (!draft.profileDescription.empty()) profile.emplace("PayloadDescription", draft.profileDescription);

    return PreparedVPNProfile{std::move(metadata), plist::toXML(PlistValue(std::move(profile)))};
}

fs::path VPNProfileFiles::temporaryDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return fs::path(runtime);
    return fs::temp_directory_path();
}

fs::path VPNProfileFiles::stage(const std::string& data, const fs::path& temporary) {
    const fs::path directory = temporary / (stagingPrefix + randomUUID());
    if (::mkdir(directory.c_str(), 0700) != 0) fileError("create", directory, errno);
    try {
        // The umask can take bits away from the mode given to mkdir; chmod sets it outright.
        if (::chmod(directory.c_str(), 0700) != 0) fileError("protect", directory, errno);
        writeProfile(directory, data);
    } catch (...) {
        // The error-code form keeps a failed cleanup from replacing the exception being rethrown.
        std::error_code ignored;
        fs::remove_all(directory, ignored);
        throw;
    }
    return directory / profileFileName;
}

void VPNProfileFiles::remove(const fs::path& url, const fs::path& temporary) {
    const fs::path directory = url.parent_path();
    if (url.filename() != profileFileName || directory.filename().string().rfind(stagingPrefix, 0) != 0) return;
    const fs::path expected = resolved(temporary);
    // Both sides are resolved, so a symbolic link in either spelling does not matter. With
    // temporary directory T, the path T/other/Tarnvik-VPN-1/VPN.mobileconfig is refused, because
    // its staging directory lies in T/other.
    if (expected.empty() || resolved(directory.parent_path()) != expected) return;
    std::error_code ignored;
    fs::remove_all(expected / directory.filename(), ignored);
}

} // namespace tarnvik
