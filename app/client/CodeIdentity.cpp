/*
 * Turns signed code into requirement text that fits only its own code-directory hash. The running
 * app goes from its dynamic code to its static code and on to the signing information, whose hash
 * is written as hex. A step that fails or leaves its output empty throws HelperError, so a caller
 * never gets a partial requirement.
 */
#include "app/client/CodeIdentity.h"

#include "routing/HelperError.h"

#include <cstdio>

namespace tarnvik::CodeIdentity {

std::string currentRequirement(platform::CodeSigning& signing) {
    std::optional<platform::SecCode> code;
    if (signing.copySelf(0, code) != platform::errSecSuccess || !code) throw HelperError("Cannot identify the running app");
    std::optional<platform::SecStaticCode> staticCode;
    if (signing.copyStaticCode(*code, 0, staticCode) != platform::errSecSuccess || !staticCode)
        throw HelperError("Cannot read app signature");
    return requirement(*staticCode, signing);
}

std::string requirement(const platform::SecStaticCode& code, platform::CodeSigning& signing) {
    std::optional<PlistDict> information;
    if (signing.copySigningInformation(code, platform::kSecCSSigningInformation, information) != platform::errSecSuccess ||
        !information)
        throw HelperError("Cannot read code-signing identity");
    auto unique = information->find(platform::kSecCodeInfoUnique);
    // Exactly 20 bytes are accepted, which become the 40 hex digits of the text.
    if (unique == information->end() || !unique->second.asData() || unique->second.asData()->size() != 20)
        throw HelperError("Cannot read code-signing identity");
    std::string text = "cdhash H\"";
    for (std::uint8_t byte : *unique->second.asData()) {
        // Two digits and the terminating zero; byte 0x0A gives "0a", so leading zeros are kept.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text + "\"";
}

} // namespace tarnvik::CodeIdentity
