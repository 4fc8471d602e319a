/*
 * Turns the bytes of a request into a ControlRequest and back. The decode that takes a string_view
 * applies the checks in order: size, known keys, record decoding through fromPlist, then whether
 * the records present fit the action. fromPlist alone does none of the other checks, so received
 * data must go through decode. ControlAuthorization::verify later asks requiresAuthorization
 * whether a token is needed.
 */
#include "control/ControlRequest.h"

#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "routing/PlistDecoder.h"

#include <array>

namespace tarnvik {

namespace {

// An action listed here skips the token check in ControlAuthorization::verify.
constexpr std::array<const char*, 3> freeActions{"temporary", "shutdown", "profile"};
// Must list every key that toPlist writes. A new field missing here would make decode refuse
// requests that carry it.
constexpr std::array<const char*, 4> requestKeys{"action", "configuration", "temporary", "profile"};

// The record decoders name the record and key in their texts; the reply carries one fixed
// sentence per kind of failure instead.
[[noreturn]] void rethrowAsDecodingSentence(const PlatformError& error) {
    // The kind of failure is told by the ending of the text alone: " is missing." gives
    // missingValue, anything else wrongType. A change to the decoder's wording would turn missing
    // keys into type errors.
    const std::string text = error.what();
    const std::string missing = " is missing.";
    const bool isMissing = text.size() >= missing.size() && text.compare(text.size() - missing.size(), missing.size(), missing) == 0;
    throw PlatformError(isMissing ? ControlRequestDecoding::missingValue : ControlRequestDecoding::wrongType);
}

} // namespace

ControlRequest::ControlRequest(std::string action, std::optional<Preferences> configuration,
                               std::optional<TemporaryRequest> temporary, std::optional<InstalledProfileRouting> profile)
    : action(std::move(action)),
      configuration(std::move(configuration)),
      temporary(std::move(temporary)),
      profile(std::move(profile)) {}

// An unknown action also returns true, so an action added without an entry in freeActions requires
// authorization.
bool ControlRequest::requiresAuthorization() const {
    for (const char* free : freeActions) {
        if (action == free) return false;
    }
    return true;
}

ControlRequest ControlRequest::decode(const std::vector<std::uint8_t>& bytes) {
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ControlRequest ControlRequest::decode(std::string_view bytes) {
    // Exactly 131072 bytes still pass; one more is refused before the parser sees the data.
    if (bytes.size() > ControlRequestLimits::maxBytes) throw HelperError("Invalid control request");
    // Outside the try block below, so a parser error keeps its own text.
    const PlistValue value = plist::parse(bytes);
    const PlistDict* dict = value.asDictionary();
    if (!dict) throw HelperError("Invalid control request");
    // fromPlist looks up only the keys it knows and would ignore others, so unknown ones have to
    // be refused here.
    for (const auto& [key, entry] : *dict) {
        bool known = false;
        for (const char* allowed : requestKeys) known = known || key == allowed;
        if (!known) throw HelperError("Invalid control request");
    }
    // An optional, because ControlRequest has no default constructor and the value must outlive
    // the try block.
    std::optional<ControlRequest> decoded;
    try {
        decoded = fromPlist(value);
    } catch (const PlatformError& error) {
        rethrowAsDecodingSentence(error);
    }
    const ControlRequest& request = *decoded;
    const bool hasConfiguration = request.configuration.has_value();
    const bool hasTemporary = request.temporary.has_value();
    const bool hasProfile = request.profile.has_value();
    // Each action allows exactly its own record, and shutdown none. A "configure" request that
    // also carries a temporary record is refused even if both are valid. The shape is checked
    // before validate, which makes the dereference valid.
    if (request.action == "configure") {
        if (!hasConfiguration || hasTemporary || hasProfile) throw HelperError("Invalid configuration request");
        request.configuration->validate();
    } else if (request.action == "temporary") {
        if (hasConfiguration || hasProfile || !hasTemporary) throw HelperError("Invalid temporary routing request");
        request.temporary->validate();
    } else if (request.action == "shutdown") {
        if (hasConfiguration || hasTemporary || hasProfile) throw HelperError("Invalid shutdown request");
    } else if (request.action == "profile") {
        if (hasConfiguration || hasTemporary || !hasProfile) throw HelperError("Invalid configuration request");
        request.profile->validate();
    } else {
        throw HelperError("Unknown control operation");
    }
    // The reference request points into decoded, so the move comes after its last use. Without
    // std::move the value inside the optional would be copied.
    return std::move(*decoded);
}

// Absent records leave their key out altogether, which fromPlist reads back as an empty optional.
PlistValue ControlRequest::toPlist() const {
    PlistDict dict{{"action", action}};
    if (configuration) dict.emplace("configuration", configuration->toPlist());
    if (temporary) dict.emplace("temporary", temporary->toPlist());
    if (profile) dict.emplace("profile", profile->toPlist());
    return dict;
}

ControlRequest ControlRequest::fromPlist(const PlistValue& value) {
    PlistDecoder decoder(value, "ControlRequest");
    // The action is required, while the three records may be absent here. Whether one is needed
    // depends on the action, which decode checks afterwards.
    ControlRequest request(decoder.string("action"), std::nullopt);
    if (const PlistValue* v = decoder.optionalValue("configuration")) request.configuration = Preferences::fromPlist(*v);
    if (const PlistValue* v = decoder.optionalValue("temporary")) request.temporary = TemporaryRequest::fromPlist(*v);
    if (const PlistValue* v = decoder.optionalValue("profile")) request.profile = InstalledProfileRouting::fromPlist(*v);
    return request;
}

} // namespace tarnvik
