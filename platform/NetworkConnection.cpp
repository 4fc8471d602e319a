/*
 * Turns a service's state file into a nested status dictionary; a malformed ID, a missing or
 * unparsable file and a non-integer Status all end as nullopt.
 */
#include "platform/NetworkConnection.h"

#include "platform/FileContents.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/VPNConfigurationFile.h"

namespace tarnvik::platform {

std::filesystem::path vpnStateFile(const std::string& serviceID) {
    return path("/var/run/platform/vpn") / (serviceID + ".plist");
}

std::optional<PlistValue> copyExtendedStatus(const std::string& serviceID) {
    // Checked before the ID becomes part of a file name.
    if (!uuidBytes(serviceID)) return std::nullopt;
    PlistValue state;
    try {
        state = plist::parse(readFile(vpnStateFile(serviceID)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const PlistValue* status = state.find("Status");
    if (!status || !status->asInteger()) return std::nullopt;
    PlistDict ipsec{{"Status", *status}};
    // Only status 3 carries the time: with status 2, a ConnectTime still in the file is left out.
    if (*status->asInteger() == 3) {
        if (const PlistValue* time = state.find("ConnectTime"); time && time->isNumber())
            ipsec.emplace("ConnectTime", *time);
    }
    return PlistValue(PlistDict{{"Status", *status}, {"IPSec", PlistValue(std::move(ipsec))}});
}

} // namespace tarnvik::platform
