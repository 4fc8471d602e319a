#pragma once
// Reader of a keyed archive: a dictionary whose "$objects" array holds every archived object, the
// objects referring to one another by index. Used to walk the system's VPN configuration file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"

namespace tarnvik {

class NativeVPNArchive {
public:
    // The dictionary key that every object reference is rewritten into: {"TarnvikArchiveUID": n}.
    static constexpr const char* uidKey = "TarnvikArchiveUID";

    // Parses the archive (binary or XML). A parse error passes through (PlatformError); a top level
    // that is no dictionary throws HelperError "This file contains unsupported VPN settings.", a
    // missing "$objects" array "Could not read the available VPN configurations.".
    explicit NativeVPNArchive(std::string_view data);
    explicit NativeVPNArchive(const std::vector<std::uint8_t>& data);

    // The archive's "$objects", references rewritten. Index 0 is the archive's null placeholder.
    PlistArray objects;

    // The accessors never throw. Each accepts a reference or a value stored inline; the pointers
    // returned point into `objects` or at the argument itself.

    // Follows one reference: the object for 1 <= n < objects.size(), absent for any other n.
    // Anything that is not a reference comes back unchanged.
    const PlistValue* ref(const PlistValue* value) const;
    // The referenced value when it is a dictionary.
    const PlistDict* dictionary(const PlistValue* value) const;
    // Text, or bytes (directly or under "NS.data") that are valid UTF-8; otherwise the empty text.
    std::string text(const PlistValue* value) const;
    // A UUID from text or from 16 "NS.uuidbytes", upper-case and hyphenated.
    std::optional<std::string> identifier(const PlistValue* value) const;
    // The "$classname" of the object's "$class" record, or the empty text.
    std::string className(const PlistDict& object) const;
};

} // namespace tarnvik
