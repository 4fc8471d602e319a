#pragma once
// Saved WLAN networks of the machine, as the wireless client reports them.
//
// The simulated machine keeps them in <root>/var/db/platform/wlan.plist (written by
// `platformctl wlan`): {"Interfaces": [{"Name": text, "Configuration": {"Networks": [{"SSID": data}]}}]}.
// An interface without "Configuration" has none; a network without "SSID" has its name withheld.
// Network names are handed out only while the calling user's location status is authorized; without
// it every network comes without its SSID, as the real platform does.

#include "platform/PropertyList.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// The client of the simulated machine, reading the file at each call as the current user.
std::shared_ptr<Client> sharedClient();

// The file and its coding (platformctl writes it, the client reads it).
std::filesystem::path file();
std::optional<std::vector<Interface>> decode(const PlistValue& document);
PlistValue encode(const std::vector<Interface>& interfaces);

// The test double: answers with what the test put in.
class MemoryClient final : public Client {
public:
    std::optional<std::vector<Interface>> list;
    std::optional<std::vector<Interface>> interfaces() override { return list; }
};

} // namespace tarnvik::platform::wlan
