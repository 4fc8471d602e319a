#pragma once
// Saved WLAN networks of the machine, as the wireless client reports them.
//
// The simulated machine keeps them in <root>/var/db/platform/wlan.plist, root's alone (written by
// `platformctl wlan`): {"Interfaces": [{"Name": text, "Configuration": {"Networks": [{"SSID": data}]}}]}.
// An interface without "Configuration" has none; a network without "SSID" has its name withheld.
// Users get the list from the system services (op "wlan.interfaces", answered with the same
// "Interfaces"), which hand out network names only while the caller's location status is
// authorized; without it every network comes without its SSID, as the real platform does.

#include "platform/PropertyList.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvik::platform::wlan {

struct NetworkProfile {
    std::optional<std::string> ssidData; // raw bytes; absent when withheld
};

struct Configuration {
    std::vector<NetworkProfile> networkProfiles;
};

struct Interface {
    std::string name;
    std::optional<Configuration> configuration;
};

class Client {
public:
    virtual ~Client() = default;
    // The machine's interfaces; nullopt when the client has no list at all.
    virtual std::optional<std::vector<Interface>> interfaces() = 0;
};

// The client of the simulated machine: asks the system services at each call for the current
// user's list (nullopt while they are not running).
std::shared_ptr<Client> sharedClient();

// The file and its coding (platformctl writes it, the system services read it).
std::filesystem::path file();
// What the system services answer `user`: the file's list, every SSID withheld unless that user's
// location status is authorized; nullopt without a file or with a damaged one.
std::optional<std::vector<Interface>> savedFor(uid_t user);
std::optional<std::vector<Interface>> decode(const PlistValue& document);
PlistValue encode(const std::vector<Interface>& interfaces);

// The test double: answers with what the test put in.
class MemoryClient final : public Client {
public:
    std::optional<std::vector<Interface>> list;
    std::optional<std::vector<Interface>> interfaces() override { return list; }
};

} // namespace tarnvik::platform::wlan
