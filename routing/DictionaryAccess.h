#pragma once
// Typed lookups in dynamic-store dictionaries: a missing or mistyped member is simply absent.

#include "platform/PropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

inline const PlistValue* member(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

inline const std::string* stringMember(const PlistDict& dict, const std::string& key) {
    const PlistValue* v = member(dict, key);
    return v ? v->asString() : nullptr;
}

inline const PlistArray* arrayMember(const PlistDict& dict, const std::string& key) {
    const PlistValue* v = member(dict, key);
    return v ? v->asArray() : nullptr;
}

inline const PlistDict* dictionaryMember(const PlistDict& dict, const std::string& key) {
    const PlistValue* v = member(dict, key);
    return v ? v->asDictionary() : nullptr;
}

// A number's integer value as the platform reads it (a real is truncated); nullopt for other types
// and for reals without an integer value in range.
inline std::optional<std::int64_t> integerValue(const PlistValue& v) {
    if (const std::int64_t* i = v.asInteger()) return *i;
    if (const double* r = v.asReal())
        if (*r > -9.2e18 && *r < 9.2e18) return static_cast<std::int64_t>(*r);
    return std::nullopt;
}

// Whether an IPSec state dictionary says connected: a numeric "Status" of 6.
inline bool ipsecConnected(const PlistDict* ipsec) {
    if (!ipsec) return false;
    const PlistValue* status = member(*ipsec, "Status");
    return status && status->isNumber() && integerValue(*status) == 6;
}
inline bool ipsecConnected(const std::optional<PlistDict>& ipsec) { return ipsecConnected(ipsec ? &*ipsec : nullptr); }

// Each owned field still equal to what was applied goes back to its earlier value, or is removed
// when the earlier dictionary lacked it; a field changed by somebody else stays as found.
template <typename Keys>
PlistDict restoreOwnedFields(const PlistDict& current, const PlistDict& original, const PlistDict& applied,
                             const Keys& keys) {
    // Decide first, then copy only what stays: owned values can be large route lists.
    std::vector<const std::string*> reverted;
    for (const auto& key : keys)
        if (equal(member(current, key), member(applied, key))) reverted.push_back(&key);
    auto isReverted = [&](const std::string& key) {
        for (const std::string* k : reverted)
            if (*k == key) return true;
        return false;
    };
    PlistDict result;
    for (const auto& [key, value] : current)
        if (!isReverted(key)) result.emplace_hint(result.end(), key, value);
    for (const std::string* key : reverted)
        if (const PlistValue* before = member(original, *key)) result.emplace(*key, *before);
    return result;
}

} // namespace tarnvik
