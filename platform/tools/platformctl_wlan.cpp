// platformctl wlan ... and platformctl location ...: the saved WLAN networks of the machine and the
// location authorization that decides whether their names are shown.

#include "platform/AtomicFile.h"
#include "platform/FileContents.h"
#include "platform/Location.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/WLAN.h"
#include "platform/tools/platformctl.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace tarnvik;
using namespace tarnvik::platform;
using tarnvik::platformctl::Invocation;
using tarnvik::platformctl::UsageError;

std::string fromHex(const std::string& hex) {
    // Two digits make one byte. "4a6F" becomes 4*16+10 = 74 and 6*16+15 = 111; an empty text gives
    // no bytes.
    if (hex.size() % 2) throw UsageError("odd number of hex digits: " + hex);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [&](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw UsageError("not a hex digit in " + hex);
        };
        // The bytes are kept raw, including zero and values above 127, so an SSID that is not
        // readable text can be given too.
        bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return bytes;
}

std::vector<wlan::Interface> load() {
    std::error_code ec;
    // No file yet means no saved interfaces, so the first add starts from an empty list.
    if (!std::filesystem::exists(wlan::file(), ec)) return {};
    auto list = wlan::decode(plist::parse(readFile(wlan::file())));
    // Stops the command before save(), so a file that cannot be decoded is not replaced by a
    // nearly empty one.
    if (!list) throw PlatformError("The WLAN file is damaged: " + wlan::file().string());
    return *list;
}

// Root's alone: users get the names through platformd, and only while their location status allows.
void save(const std::vector<wlan::Interface>& interfaces) {
    writeFileAtomically(wlan::file(), plist::toBinary(wlan::encode(interfaces)), 0600);
}

// NAME or --hex HEX arguments, in order, as SSID bytes.
std::vector<std::string> ssids(const std::vector<std::string>& args, std::size_t from, bool& noConfiguration) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < args.size(); ++i) {
        // Consumes the digits along with the option. A "--hex" at the very end has none, falls
        // through to the "--" test and is a usage error. A name that starts with "--" can
        // therefore only be given in hex.
        if (args[i] == "--hex" && i + 1 < args.size()) out.push_back(fromHex(args[++i]));
        else if (args[i] == "--no-configuration") noConfiguration = true;
        else if (args[i].rfind("--", 0) == 0) throw UsageError();
        else out.push_back(args[i]);
    }
    return out;
}

int runWLAN(const Invocation& call) {
    const auto& args = call.args;
    if (args.size() < 2 || (args[0] != "add" && args[0] != "remove" && args[0] != "withhold")) throw UsageError();
    if (::geteuid() != 0) throw PlatformError("The saved networks are changed by root only");
    bool noConfiguration = false;
    // Parsed before the file is read; the subcommand and the interface are the two arguments
    // skipped.
    const std::vector<std::string> names = ssids(args, 2, noConfiguration);
    if (noConfiguration && args[0] != "add") throw UsageError();
    std::vector<wlan::Interface> all = load();
    auto interface = std::find_if(all.begin(), all.end(), [&](const wlan::Interface& i) { return i.name == args[1]; });

    if (args[0] == "add") {
        if (noConfiguration && !names.empty()) throw UsageError("an interface without a configuration has no networks");
        // The iterator is taken from insert because growing the vector can invalidate the old one.
        if (interface == all.end()) interface = all.insert(all.end(), wlan::Interface{args[1], std::nullopt});
        // Only a missing configuration is created, so networks saved earlier stay.
        if (!noConfiguration && !interface->configuration) interface->configuration = wlan::Configuration{};
        // With --no-configuration the list is empty, so the absent configuration is not
        // dereferenced. Names are not compared with those already saved: adding one twice stores
        // it twice, and a remove takes the first.
        for (const std::string& ssid : names) interface->configuration->networkProfiles.push_back({ssid});
    } else {
        if (interface == all.end()) throw PlatformError("No such interface: " + args[1]);
        // Without a network the whole interface goes, along with its configuration.
        if (args[0] == "remove" && names.empty()) {
            all.erase(interface);
        } else {
            // Also catches withhold without a name, which has no meaning for a whole interface.
            if (names.size() != 1 || !interface->configuration) throw UsageError();
            auto& networks = interface->configuration->networkProfiles;
            auto network = std::find_if(networks.begin(), networks.end(),
                                        [&](const wlan::NetworkProfile& p) { return p.ssidData == names[0]; });
            // A withheld network has no name left to compare, so it cannot be found here again.
            if (network == networks.end()) throw PlatformError("No such network on " + args[1]);
            // Withholding clears only the name; the entry stays in the list, so the number of
            // networks does not change.
            if (args[0] == "remove") networks.erase(network);
            else network->ssidData.reset();
        }
    }
    // The only write, reached after every check, so a command that throws leaves the file as it
    // was.
    save(all);
    return 0;
}

int status(const std::string& text) {
    // Exactly one character from 0 to 4: "3" gives 3, while "03" and "5" are refused.
    if (text.size() != 1 || text[0] < '0' || text[0] > '4') throw UsageError("a location status is 0 to 4");
    return text[0] - '0';
}

uid_t userID(const std::string& user) {
    // The name is looked up first, so an account whose name consists of digits wins over the uid
    // of that number.
    if (const passwd* pw = ::getpwnam(user.c_str())) return pw->pw_uid;
    // Lets a uid without an account be used. The test for empty is needed because all_of is true
    // for an empty text.
    if (!user.empty() && std::all_of(user.begin(), user.end(), ::isdigit)) return static_cast<uid_t>(std::stoul(user));
    throw PlatformError("No such user: " + user);
}

int runLocation(const Invocation& call) {
    const auto& args = call.args;
    if (args.empty()) throw UsageError();
    location::Setting setting{status(args[0]), std::nullopt};
    std::optional<uid_t> uid;
    // The rest comes in pairs after the status; a repeated option overrides the earlier one.
    // Nothing is written until all pairs are parsed.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) throw UsageError();
        if (args[i] == "--on-request") setting.onRequest = status(args[i + 1]);
        else if (args[i] == "--user") uid = userID(args[i + 1]);
        else throw UsageError();
    }
    location::write(uid, setting);
    return 0;
}

const tarnvik::platformctl::VerbRegistration wlanVerb{
    "wlan",
    "wlan add INTERFACE [--no-configuration] [SSID | --hex BYTES]... | remove INTERFACE [SSID | --hex BYTES] | "
    "withhold INTERFACE SSID | --hex BYTES",
    runWLAN};
const tarnvik::platformctl::VerbRegistration locationVerb{
    "location", "location STATUS(0-4) [--on-request STATUS] [--user USER]", runLocation};

} // namespace
