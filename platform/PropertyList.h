#pragma once
// The property-list value type. The codec (PlistCodec.h) is the only code that touches libplist.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnvik {

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;
using PlistData = std::vector<std::uint8_t>;

// Seconds since 2001-01-01T00:00:00Z, as the platform keeps dates.
struct PlistDate {
    double seconds = 0;
    bool operator==(const PlistDate&) const = default;
};

// A keyed-archive object reference. Only parsing produces it.
struct PlistUID {
    std::uint64_t value = 0;
    bool operator==(const PlistUID&) const = default;
};

class PlistValue {
public:
    enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary, UID };

    PlistValue() : v_(PlistDict{}) {}
    PlistValue(std::string s) : v_(std::move(s)) {}
    PlistValue(const char* s) : v_(std::string(s)) {}
    PlistValue(std::string_view s) : v_(std::string(s)) {}
    PlistValue(std::int64_t i) : v_(i) {}
    PlistValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    PlistValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
    PlistValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    PlistValue(double d) : v_(d) {}
    PlistValue(bool b) : v_(b) {}
    PlistValue(PlistDate d) : v_(d) {}
    PlistValue(PlistData d) : v_(std::move(d)) {}
    PlistValue(PlistArray a) : v_(std::move(a)) {}
    PlistValue(PlistDict d) : v_(std::move(d)) {}
    PlistValue(PlistUID u) : v_(u) {}

    static PlistValue data(std::string_view bytes) { return PlistData(bytes.begin(), bytes.end()); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isString() const { return type() == Type::String; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isDate() const { return type() == Type::Date; }
    bool isData() const { return type() == Type::Data; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isUID() const { return type() == Type::UID; }

    // Typed access; nullptr when the value has another type.
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&v_); }
    const double* asReal() const { return std::get_if<double>(&v_); }
    const bool* asBoolean() const { return std::get_if<bool>(&v_); }
    const PlistDate* asDate() const { return std::get_if<PlistDate>(&v_); }
    const PlistData* asData() const { return std::get_if<PlistData>(&v_); }
    const PlistArray* asArray() const { return std::get_if<PlistArray>(&v_); }
    const PlistDict* asDictionary() const { return std::get_if<PlistDict>(&v_); }
    const PlistUID* asUID() const { return std::get_if<PlistUID>(&v_); }
    std::string* asString() { return std::get_if<std::string>(&v_); }
    PlistArray* asArray() { return std::get_if<PlistArray>(&v_); }
    PlistDict* asDictionary() { return std::get_if<PlistDict>(&v_); }

    // Numeric value of an integer, real or Boolean (true is 1); nullopt for other types.
    std::optional<double> numeric() const;

    // Member lookup in a dictionary; nullptr when absent or when this is no dictionary.
    const PlistValue* find(const std::string& key) const;

    // The platform's deep equality: numbers (and Booleans) by numeric value, strings by content,
    // arrays in order, dictionaries key by key.
    friend bool operator==(const PlistValue& a, const PlistValue& b);

private:
    std::variant<std::string, std::int64_t, double, bool, PlistDate, PlistData, PlistArray, PlistDict, PlistUID> v_;
};

// Equality of two optional values: both absent are equal, one absent is not.
bool equal(const PlistValue* a, const PlistValue* b);
bool equal(const std::optional<PlistValue>& a, const std::optional<PlistValue>& b);

} // namespace tarnvik
