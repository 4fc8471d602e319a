/*
 * Converts the admitted client's record to and from a property list and checks its contents.
 * Decoding checks only presence and type, so a caller of fromPlist must still call validate.
 */
#include "control/ControlInstallation.h"

#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

namespace tarnvik {

namespace {

bool isRequirementText(const std::string& text) {
    // The whole text: cdhash H"<40 lower-case hex digits>", nothing before or after.
    static const std::string prefix = "cdhash H\"";
    // The prefix has 9 characters, so a valid text has exactly 9 + 40 + 1 = 50. This test comes
    // first because the indexing below relies on it.
    if (text.size() != prefix.size() + 40 + 1) return false;
    if (text.compare(0, prefix.size(), prefix) != 0 || text.back() != '"') return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 40; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace

void ControlInstallation::validate() const {
    // User 500 is refused and 501 accepted, the first ordinary account on macOS. A
    // default-constructed record, with user 0, fails as well.
    if (userID <= 500 || !isRequirementText(clientRequirement)) {
        throw HelperError("Invalid control-service identity");
    }
}

PlistValue ControlInstallation::toPlist() const {
    PlistDict dict;
    dict.emplace("clientRequirement", clientRequirement);
    dict.emplace("userID", static_cast<std::int64_t>(userID));
    return dict;
}

ControlInstallation ControlInstallation::fromPlist(const PlistValue& value) {
    PlistDecoder decoder(value, "ControlInstallation");
    ControlInstallation installation;
    installation.clientRequirement = decoder.string("clientRequirement");
    installation.userID = decoder.uint32("userID");
    return installation;
}

} // namespace tarnvik
