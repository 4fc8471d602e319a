/*
 * Turns the typed fields of a VPN form into a generated profile, or into an error sentence for the
 * first rule that fails. prepare trims and splits the text, checks each part, then the
 * combinations of parts, and passes the normalized inputs together with the draft to
 * VPNProfileGeneration. The helpers cut lists and WLAN names and judge host names; the exclusion
 * accessors keep their optional unset while it would hold nothing. The JSON functions carry the
 * draft as typed, without running these checks, so a draft read back still has to go through
 * prepare.
 */
#include "app/authoring/VPNCreationDraft.h"

#include "app/authoring/AuthoringText.h"
#include "app/authoring/OnDemandRules.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/client/SubnetCIDR.h"
#include "routing/HelperError.h"
#include "routing/Preferences.h"

#include <openssl/crypto.h>

#include <set>

namespace tarnvik {

namespace {

// One sentence can stand for several failures: credentialError covers missing and overlong
// credentials, and serversError covers the count, the syntax, duplicates and refused address
// ranges.
constexpr const char* nameError = "Enter a VPN name with at most 128 characters.";
constexpr const char* duplicateError = "A VPN with this name already exists. Choose another name.";
constexpr const char* serverError = "Enter a VPN server hostname or IPv4 address, without a URL or port.";
constexpr const char* credentialError = "Enter the VPN username and shared secret; check the credential lengths.";
constexpr const char* passwordError = "Enter a password for automatic on-demand authentication.";
constexpr const char* subnetError = "Enter a subnet before enabling split routing.";
constexpr const char* serversError = "Enter up to eight distinct DNS server IPv4 addresses.";
constexpr const char* domainsError = "Enter distinct domain names without URLs or wildcards.";
constexpr const char* missingDomainsError = "Enter the internal domains for these VPN DNS servers.";
constexpr const char* missingServersError = "Enter VPN DNS servers to use internal domains with split routing.";
constexpr const char* onDemandDomainsError = "Enter internal domains before enabling on-demand VPN.";
constexpr const char* wifiError = "Enter distinct WLAN names, one per line, with at most 32 UTF-8 bytes each.";
constexpr const char* targetDNSError = "Enter target-network DNS servers before enabling the DNS exclusion.";
constexpr const char* probeError = "Enter an HTTP or HTTPS probe URL without credentials or a fragment.";
constexpr const char* informationError = "Profile information is too long.";

// Free text that goes into the profile as it is typed, each with the sentence that names its field.
struct FreeText {
    // A pointer to member lets prepare check these fields in one loop; a free-text field added to
    // the draft needs its own row here to be checked there.
    std::string VPNCreationDraft::*field;
    const char* sentence;
};
constexpr FreeText freeTexts[] = {
    {&VPNCreationDraft::profileDescription, "Enter the VPN description without control characters."},
    {&VPNCreationDraft::organization, "Enter the organization without control characters."},
    {&VPNCreationDraft::username, "Enter the username without control characters."},
    {&VPNCreationDraft::group, "Enter the group name without control characters."},
    {&VPNCreationDraft::password, "Enter the password without control characters."},
};

// Plain range tests do not depend on the locale, and bytes of multi-byte UTF-8 characters fall
// outside them whether char is signed or not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }

// Four dot-separated runs of digits, the whole text.
bool dottedQuadShape(std::string_view text) {
    int runs = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        if (i == start) return false;
        ++runs;
        if (i == text.size()) return runs == 4;
        // A dot after the fourth run means a fifth part or a trailing dot, so the text is no quad.
        if (text[i] != '.' || runs == 4) return false;
        ++i;
    }
}

// The line breaks of a WLAN list: LF, VT, FF, CR, U+0085, U+2028, U+2029 (length in bytes, or 0).
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
    // i must be below text.size(). The length tests further down make a sequence cut off at the
    // end of the text count as ordinary bytes.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x0A && byte <= 0x0D) return 1;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    // E2 80 begins other punctuation too, so the third byte decides: E2 80 A8 is a break of three
    // bytes, while the ellipsis E2 80 A6 stays part of the name.
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// Throwing ends prepare at once, so the order of the calls there decides which sentence the user
// sees when several fields are wrong.
void require(bool condition, const char* sentence) {
    if (!condition) throw HelperError(sentence);
}

} // namespace

// Splits at commas, semicolons and white space and drops empty pieces, so repeated or trailing
// separators do no harm. The loop runs one step past the last character to flush the final piece:
// "a, b" gives "a" at the comma, nothing at the space and "b" at the end.
std::vector<std::string> VPNCreationDraft::list(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && std::string_view(",;\n\r\t ").find(text[i]) == std::string_view::npos) continue;
        std::string piece = AuthoringText::trimmed(text.substr(start, i - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = i + 1;
    }
    return pieces;
}

// Accepts lower case only, so callers must lower-case first. A single label such as "localhost"
// passes; a leading, doubled or trailing dot yields an empty label and fails.
bool VPNCreationDraft::validDomain(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
        for (char c : label)
            if (!isLowerAlnum(c) && c != '-') return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// Names are kept byte for byte, without trimming, because spaces can be part of a WLAN name;
// splitting with list would tear such names apart.
std::vector<std::string> VPNCreationDraft::wifiExclusions() const {
    std::vector<std::string> names;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i <= excludedSSIDs.size()) {
        // The end of the text counts as a break of length 1, which flushes the last name and then
        // ends the loop.
        const std::size_t breakLength = i < excludedSSIDs.size() ? lineBreakAt(excludedSSIDs, i) : 1;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        // Skips empty lines, and with them the gap inside CR LF: in "Home\r\nCafe" the CR at 4
        // ends "Home", the LF at 5 finds i equal to start, and the end at 10 adds "Cafe".
        if (i > start) names.push_back(excludedSSIDs.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    return names;
}

// The bytes must be overwritten before clear, which sets the size to zero and would leave nothing
// to cleanse. OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be
// optimized away.
void VPNCreationDraft::clearSecrets() {
    OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size());
    OPENSSL_cleanse(password.data(), password.size());
    sharedSecret.clear();
    password.clear();
}

bool VPNCreationDraft::excludeTargetDNS() const { return onDemandExclusions && onDemandExclusions->targetDNS; }

// Rebuilds the pair with the probe URL carried over, so switching this option does not lose the
// other one. An empty result resets the optional, which also keeps the key out of the JSON.
void VPNCreationDraft::setExcludeTargetDNS(bool value) {
    OnDemandExclusions next{value, onDemandExclusions ? onDemandExclusions->probeURL : std::string()};
    if (next.isEmpty()) onDemandExclusions.reset();
    else onDemandExclusions = std::move(next);
}

std::string VPNCreationDraft::exclusionProbeURL() const {
    return onDemandExclusions ? onDemandExclusions->probeURL : std::string();
}

void VPNCreationDraft::setExclusionProbeURL(std::string value) {
    OnDemandExclusions next{onDemandExclusions && onDemandExclusions->targetDNS, std::move(value)};
    if (next.isEmpty()) onDemandExclusions.reset();
    else onDemandExclusions = std::move(next);
}

// Leaves the draft unchanged and throws HelperError on the first broken rule. existing must not
// contain the VPN being edited if it keeps its name, as its own record would then count as a
// duplicate.
PreparedVPNProfile VPNCreationDraft::prepare(const std::vector<VPNRecord>& existing, bool requiresCredentials,
                                             bool requiresDomainRule) const {
    VPNProfileGeneration::Inputs inputs;
    inputs.name = AuthoringText::trimmed(name);
    inputs.server = AuthoringText::trimmed(server);
    const std::string& trimmedName = inputs.name;
    const std::string& trimmedServer = inputs.server;

    // The byte limit is needed beside the 128 graphemes because one grapheme can carry any number
    // of combining marks.
    require(!trimmedName.empty() && AuthoringText::graphemeCount(trimmedName) <= 128 && trimmedName.size() <= 1024 &&
                !containsControlCharacter(trimmedName) && AuthoringText::fitsXML(trimmedName),
            nameError);
    for (const VPNRecord& record : existing)
        require(!AuthoringText::equalIgnoringCase(AuthoringText::trimmed(record.name), trimmedName), duplicateError);

    // ASCII lower-casing only: full Unicode case mapping would turn non-ASCII letters such as the
    // KELVIN SIGN into ASCII ones and let them through into the profile.
    require(Subnet::number(trimmedServer).has_value() ||
                (!dottedQuadShape(trimmedServer) && validDomain(AuthoringText::asciiLower(trimmedServer))),
            serverError);

    // Only the presence of the credentials is optional; the length limits below hold either way.
    if (requiresCredentials) require(!username.empty() && !sharedSecret.empty(), credentialError);
    require(username.size() <= 1024 && group.size() <= 1024 && sharedSecret.size() <= 4096 && password.size() <= 4096,
            credentialError);
    if (requiresCredentials && onDemand) require(!password.empty(), passwordError);

    // A subnet of blanks counts as none. One that is filled in is parsed even while split routing
    // is off.
    if (!AuthoringText::trimmed(subnet).empty()) inputs.subnet = parseCIDR(subnet);
    else require(!splitEnabled, subnetError);

    inputs.servers = list(dnsServers);
    require(inputs.servers.size() <= 8, serversError);
    std::set<std::string> distinctServers;
    for (const std::string& address : inputs.servers) {
        const std::optional<std::uint32_t> number = Subnet::number(address);
        // The parse is tested first, so only readable addresses enter the set, and the dereference
        // below is reached only with a value.
        require(number.has_value() && distinctServers.insert(address).second, serversError);
        const std::uint32_t first = *number >> 24;
        require(first != 0 && first != 127 && first < 224, serversError);
    }

    inputs.domains = list(domains);
    require(inputs.domains.size() <= 32, domainsError);
    std::set<std::string> distinctDomains;
    // Duplicates are found without regard to ASCII case, so "Corp.example" and "corp.example"
    // clash, while the list itself keeps the typed spelling.
    for (const std::string& domain : inputs.domains)
        require(distinctDomains.insert(AuthoringText::asciiLower(domain)).second && MatchDomain::valid(domain),
                domainsError);

    // Servers need domains in every case, but domains without servers are refused only under split
    // routing.
    require(!(!inputs.servers.empty() && inputs.domains.empty()), missingDomainsError);
    require(!(!inputs.domains.empty() && splitEnabled && inputs.servers.empty()), missingServersError);
    require(!(inputs.domains.empty() && onDemand && requiresDomainRule), onDemandDomainsError);

    const std::vector<std::string> networks = wifiExclusions();
    require(networks.size() <= 32, wifiError);
    std::set<std::string> distinctNetworks;
    // The limit counts bytes, as an SSID holds at most 32 octets: sixteen two-byte letters already
    // fill it. The comparison is exact, so "Home" and "home" are two networks.
    for (const std::string& network : networks)
        require(network.size() <= 32 && network.find('\0') == std::string::npos &&
                    distinctNetworks.insert(network).second,
                wifiError);

    if (!inputs.servers.empty()) {
        inputs.dns = SplitDNS{inputs.servers, inputs.domains};
        // Checked against the subnet only when there is one; without it the DNS settings go on
        // with just the checks above.
        if (inputs.subnet) inputs.dns->validate({*inputs.subnet});
    }

    require(!(excludeTargetDNS() && inputs.servers.empty()), targetDNSError);
    const std::string probe = AuthoringText::trimmed(exclusionProbeURL());
    if (!probe.empty()) require(OnDemandRules::validProbeURL(probe), probeError);

    require(organization.size() <= 1024 && profileDescription.size() <= 2048, informationError);
    // A property list cannot hold every character: a profile with one would not be read back.
    for (const FreeText& text : freeTexts) require(AuthoringText::fitsXML(this->*text.field), text.sentence);
    // The names, not the list: some of its line breaks are such characters.
    for (const std::string& network : networks)
        require(AuthoringText::fitsXML(network), "Enter WLAN names without control characters.");

    // The draft goes along because only the normalized fields were copied into inputs; the
    // secrets, the group and the descriptive texts reach the generator through it.
    return VPNProfileGeneration::generate(*this, inputs);
}

void to_json(nlohmann::json& json, const OnDemandExclusions& value) {
    json = nlohmann::json{{"targetDNS", value.targetDNS}, {"probeURL", value.probeURL}};
}

void from_json(const nlohmann::json& json, OnDemandExclusions& value) {
    value.targetDNS = json.at("targetDNS").get<bool>();
    value.probeURL = json.at("probeURL").get<std::string>();
}

// Both secrets are written in readable form, so clearSecrets has to run first on a draft whose
// JSON must not contain them. The two optionals are left out when unset.
void to_json(nlohmann::json& json, const VPNCreationDraft& draft) {
    json = nlohmann::json{{"name", draft.name},
                          {"server", draft.server},
                          {"group", draft.group},
                          {"username", draft.username},
                          {"sharedSecret", draft.sharedSecret},
                          {"password", draft.password},
                          {"splitEnabled", draft.splitEnabled},
                          {"subnet", draft.subnet},
                          {"dnsServers", draft.dnsServers},
                          {"domains", draft.domains},
                          {"onDemand", draft.onDemand},
                          {"excludedSSIDs", draft.excludedSSIDs},
                          {"organization", draft.organization},
                          {"profileDescription", draft.profileDescription}};
    if (draft.disconnectOnSleep) json["disconnectOnSleep"] = *draft.disconnectOnSleep;
    if (draft.onDemandExclusions) json["onDemandExclusions"] = *draft.onDemandExclusions;
}

void from_json(const nlohmann::json& json, VPNCreationDraft& draft) {
    // Filled separately and moved over at the end, so a missing key or a wrong type, which throws,
    // leaves the caller's draft as it was.
    VPNCreationDraft value;
    value.name = json.at("name").get<std::string>();
    value.server = json.at("server").get<std::string>();
    value.group = json.at("group").get<std::string>();
    value.username = json.at("username").get<std::string>();
    value.sharedSecret = json.at("sharedSecret").get<std::string>();
    value.password = json.at("password").get<std::string>();
    value.splitEnabled = json.at("splitEnabled").get<bool>();
    value.subnet = json.at("subnet").get<std::string>();
    value.dnsServers = json.at("dnsServers").get<std::string>();
    value.domains = json.at("domains").get<std::string>();
    value.onDemand = json.at("onDemand").get<bool>();
    // Absent and null both mean unset, which stays distinct from a stored false.
    if (auto it = json.find("disconnectOnSleep"); it != json.end() && !it->is_null()) value.disconnectOnSleep = it->get<bool>();
    value.excludedSSIDs = json.at("excludedSSIDs").get<std::string>();
    if (auto it = json.find("onDemandExclusions"); it != json.end() && !it->is_null())
        value.onDemandExclusions = it->get<OnDemandExclusions>();
    value.organization = json.at("organization").get<std::string>();
    value.profileDescription = json.at("profileDescription").get<std::string>();
    draft = std::move(value);
}

} // namespace tarnvik
