/*
 * Turns property-list bytes into a top-level dictionary, and a value back into XML bytes, with the
 * plist codec doing the parsing and writing.
 */
#include "control/NativePropertyList.h"

#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

namespace tarnvik::NativePropertyList {

PlistDict dictionary(std::string_view bytes) {
    PlistValue value = plist::parse(bytes);
    PlistDict* dict = value.asDictionary();
    if (!dict) throw HelperError("This file contains unsupported VPN settings.");
    // Moved out of the local value, so a large tree is not copied.
    return std::move(*dict);
}

PlistDict dictionary(const std::vector<std::uint8_t>& bytes) {
    return dictionary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> data(const PlistValue& value) {
    std::string xml = plist::toXML(value);
    return std::vector<std::uint8_t>(xml.begin(), xml.end());
}

} // namespace tarnvik::NativePropertyList
