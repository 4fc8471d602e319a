/*
 * Gives property-list values a numeric reading, member lookup and deep equality. Both equal
 * functions settle absent operands first and then use operator==, which hands two numbers or
 * Booleans to numbersEqual and leaves other pairs to the variant, whose arrays and dictionaries
 * come back to operator== for their elements.
 */
#include "platform/PropertyList.h"

#include <cmath>

namespace tarnvik {

std::optional<double> PlistValue::numeric() const {
    // Integers beyond 2^53 may be rounded here; numbersEqual does not use this conversion.
    if (auto i = asInteger()) return static_cast<double>(*i);
    if (auto r = asReal()) return *r;
    if (auto b = asBoolean()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

const PlistValue* PlistValue::find(const std::string& key) const {
    auto d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

namespace {

bool isNumberLike(const PlistValue& v) { return v.isInteger() || v.isReal() || v.isBoolean(); }

bool numbersEqual(const PlistValue& a, const PlistValue& b) {
    auto ia = a.asInteger();
    auto ib = b.asInteger();
    if (ia && ib) return *ia == *ib;
    // Mixed forms compare exactly through long double, which holds every 64-bit integer.
    auto widen = [](const PlistValue& v) -> long double {
        if (auto i = v.asInteger()) return static_cast<long double>(*i);
        if (auto r = v.asReal()) return static_cast<long double>(*r);
        // The dereference relies on operator== passing only integers, reals and Booleans.
        return *v.asBoolean() ? 1.0L : 0.0L;
    };
    return widen(a) == widen(b);
}

} // namespace

bool operator==(const PlistValue& a, const PlistValue& b) {
    // Must precede the type check, so that [1, true] equals [1.0, 1].
    if (isNumberLike(a) && isNumberLike(b)) return numbersEqual(a, b);
    if (a.v_.index() != b.v_.index()) return false;
    return a.v_ == b.v_;
}

bool equal(const PlistValue* a, const PlistValue* b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

bool equal(const std::optional<PlistValue>& a, const std::optional<PlistValue>& b) {
    return equal(a ? &*a : nullptr, b ? &*b : nullptr);
}

} // namespace tarnvik
