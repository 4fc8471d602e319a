/*
 * Passes the saved WLAN list between its property list form and the Interface structures, for the
 * file as well as for the service reply. A client asks the system services and decodes their
 * answer; savedFor builds a user's list from the file and strips the network names when location
 * is not authorized. encode and decode mirror each other, so a key changed in one must change in
 * the other.
 */
#include "platform/WLAN.h"

#include "platform/FileContents.h"
#include "platform/Location.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/PlistCodec.h"

namespace tarnvik::platform::wlan {

namespace {

class ServicesClient final : public Client {
public:
    std::optional<std::vector<Interface>> interfaces() override {
        const auto reply = services::ask(PlistDict{{"op", PlistValue("wlan.interfaces")}});
        // No reply and a reply whose "ok" is not true both come out as nullopt, which differs from
        // an empty list of interfaces.
        if (!reply || reply->at("ok") != PlistValue(true)) return std::nullopt;
        return decode(PlistValue(*reply));
    }
};

} // namespace

std::filesystem::path file() { return path("/var/db/platform/wlan.plist"); }

std::shared_ptr<Client> sharedClient() {
    // Created at the first call and shared by all callers; it has no fields, so each request
    // stands on its own.
    static const std::shared_ptr<Client> client = std::make_shared<ServicesClient>();
    return client;
}

std::optional<std::vector<Interface>> savedFor(uid_t user) {
    std::error_code ec;
    if (!std::filesystem::exists(file(), ec)) return std::nullopt;
    std::optional<std::vector<Interface>> list;
    try {
        list = decode(plist::parse(readFile(file())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (list && !location::authorized(location::read(user).status)) {
        for (Interface& interface : *list) {
            if (!interface.configuration) continue;
            // Only the name is cleared and the profile stays, so the caller still learns how many
            // networks are saved.
            for (NetworkProfile& profile : interface.configuration->networkProfiles) profile.ssidData.reset();
        }
    }
    return list;
}

std::optional<std::vector<Interface>> decode(const PlistValue& document) {
    const PlistValue* all = document.find("Interfaces");
    if (!all || !all->asArray()) return std::nullopt;
    std::vector<Interface> out;
    for (const PlistValue& entry : *all->asArray()) {
        // An entry without a usable name is kept with an empty one, so the list stays as long as
        // the array.
        Interface interface;
        if (const PlistValue* name = entry.find("Name"); name && name->asString()) interface.name = *name->asString();
        if (const PlistValue* configuration = entry.find("Configuration"); configuration && configuration->asDictionary()) {
            // A "Configuration" without a "Networks" array gives an empty configuration, which is
            // distinct from having none.
            Configuration saved;
            if (const PlistValue* networks = configuration->find("Networks"); networks && networks->asArray()) {
                for (const PlistValue& network : *networks->asArray()) {
                    NetworkProfile profile;
                    if (const PlistValue* ssid = network.find("SSID"); ssid && ssid->asData())
                        profile.ssidData = std::string(ssid->asData()->begin(), ssid->asData()->end());
                    saved.networkProfiles.push_back(std::move(profile));
                }
            }
            interface.configuration = std::move(saved);
        }
        out.push_back(std::move(interface));
    }
    return out;
}

PlistValue encode(const std::vector<Interface>& interfaces) {
    PlistArray all;
    for (const Interface& interface : interfaces) {
        PlistDict entry{{"Name", interface.name}};
        if (interface.configuration) {
            PlistArray networks;
            for (const NetworkProfile& profile : interface.configuration->networkProfiles) {
                PlistDict network;
                // A withheld name becomes an empty dictionary: one such network is written as
                // "Networks": [{}] and decodes to one profile without ssidData.
                if (profile.ssidData) network["SSID"] = PlistValue::data(*profile.ssidData);
                networks.emplace_back(std::move(network));
            }
            entry["Configuration"] = PlistDict{{"Networks", std::move(networks)}};
        }
        all.emplace_back(std::move(entry));
    }
    return PlistDict{{"Interfaces", std::move(all)}};
}

} // namespace tarnvik::platform::wlan
