/*
 * Reads typed values out of a property-list dictionary and turns each failure into a PlatformError
 * that names the record and the key. The constructor fixes the dictionary, value finds a required
 * key, and the typed readers check the type of what it returns. The decoder holds a pointer to the
 * dictionary, not a copy, so the decoded value must outlive it and the references it hands out.
 */
#include "routing/PlistDecoder.h"

#include <limits>

namespace tarnvik {

PlistDecoder::PlistDecoder(const PlistValue& value, std::string record)
    : dict_(value.asDictionary()), record_(std::move(record)) {
    // Uses record_ because the parameter was moved from in the initializer list.
    if (!dict_) throw PlatformError("Cannot decode " + record_ + ": expected a dictionary.");
}

void PlistDecoder::typeMismatch(const std::string& key, const char* expected) const {
    throw PlatformError("Cannot decode " + record_ + ": the value of \"" + key + "\" is not " + expected + ".");
}

const PlistValue& PlistDecoder::value(const std::string& key) const {
    auto it = dict_->find(key);
    if (it == dict_->end()) throw PlatformError("Cannot decode " + record_ + ": the key \"" + key + "\" is missing.");
    return it->second;
}

std::string PlistDecoder::string(const std::string& key) const {
    const auto* s = value(key).asString();
    if (!s) typeMismatch(key, "a string");
    return *s;
}

std::optional<std::string> PlistDecoder::optionalString(const std::string& key) const {
    // Absence alone gives nullopt; a present value of another type still throws in string.
    if (!contains(key)) return std::nullopt;
    return string(key);
}

bool PlistDecoder::boolean(const std::string& key) const {
    const auto* b = value(key).asBoolean();
    if (!b) typeMismatch(key, "a Boolean");
    return *b;
}

std::int64_t PlistDecoder::integer(const std::string& key) const {
    const auto* i = value(key).asInteger();
    if (!i) typeMismatch(key, "an integer");
    return *i;
}

std::uint32_t PlistDecoder::uint32(const std::string& key) const {
    const auto i = integer(key);
    // Tested in 64 bits before the cast, which would otherwise turn 4294967296 into 0.
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) typeMismatch(key, "an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(i);
}

std::optional<double> PlistDecoder::optionalDouble(const std::string& key) const {
    const auto* v = optionalValue(key);
    if (!v) return std::nullopt;
    if (const auto* r = v->asReal()) return *r;
    if (const auto* i = v->asInteger()) return static_cast<double>(*i);
    // typeMismatch never returns, so no return is needed here.
    typeMismatch(key, "a number");
}

const PlistArray& PlistDecoder::array(const std::string& key) const {
    const auto* a = value(key).asArray();
    if (!a) typeMismatch(key, "an array");
    return *a;
}

std::vector<std::string> PlistDecoder::strings(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& element : array(key)) {
        const auto* s = element.asString();
        // One element of another type fails the whole array; no partial list is returned.
        if (!s) typeMismatch(key, "an array of strings");
        out.push_back(*s);
    }
    return out;
}

const PlistDict& PlistDecoder::dictionary(const std::string& key) const {
    const auto* d = value(key).asDictionary();
    if (!d) typeMismatch(key, "a dictionary");
    return *d;
}

} // namespace tarnvik
