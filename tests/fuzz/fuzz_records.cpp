// Decoding and validation of the records that arrive from other processes or from disk: the
// settings list, a temporary request and the stored overrides, plus the text checks on raw bytes.

#include "platform/PlistCodec.h"
#include "routing/ConnectionSession.h"
#include "routing/Preferences.h"
#include "routing/SessionOverrideStore.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

using namespace tarnvik;

namespace {

template <class F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        // Refusals are expected; only crashes and sanitizer reports are findings.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)Subnet::number(text);
    (void)MatchDomain::valid(text);
    (void)containsControlCharacter(text);
    (void)isUUIDText(text);
    (void)upperCased(text);

    PlistValue value;
    try {
        value = plist::parse(text);
    } catch (const std::exception&) {
        return 0;
    }
    tolerate([&] {
        const auto preferences = Preferences::fromPlist(value);
        for (const auto& entry : preferences.connections) {
            (void)entry.configuration.binding();
            (void)entry.configuration.journalName();
        }
        preferences.validate();
        (void)plist::toBinary(preferences.toPlist());
    });
    tolerate([&] { TemporaryRequest::fromPlist(value).validate(); });
    tolerate([&] {
        auto set = SessionOverrides::fromPlist(value);
        set.prune({});
    });
    tolerate([&] { Configuration::fromPlist(value).validate(); });
    return 0;
}
