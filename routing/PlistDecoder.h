#pragma once
// Typed reading of a record's property-list dictionary. Keys outside the record are ignored;
// a missing required key or a value of the wrong type throws PlatformError (a decoding error
// passes through the system's code unchanged).

#include "platform/PlatformError.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class PlistDecoder {
public:
    // `record` names the record in error texts ("Subnet", "Configuration", ...).
    PlistDecoder(const PlistValue& value, std::string record);

    const PlistDict& dictionary() const { return *dict_; }
    bool contains(const std::string& key) const { return dict_->count(key) != 0; }

    // The value under `key`, or an error naming the key when it is missing.
    const PlistValue& value(const std::string& key) const;
    // nullptr when the key is missing.
    const PlistValue* optionalValue(const std::string& key) const { return dict_->count(key) ? &dict_->at(key) : nullptr; }

    std::string string(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    std::uint32_t uint32(const std::string& key) const;
    // A real or an integer, as a double.
    std::optional<double> optionalDouble(const std::string& key) const;
    const PlistArray& array(const std::string& key) const;
    std::vector<std::string> strings(const std::string& key) const;
    const PlistDict& dictionary(const std::string& key) const;

    // Decodes every element of the array under `key` with T::fromPlist.
    template <class T>
    std::vector<T> records(const std::string& key) const {
        std::vector<T> out;
        for (const auto& element : array(key)) out.push_back(T::fromPlist(element));
        return out;
    }

    [[noreturn]] void typeMismatch(const std::string& key, const char* expected) const;

private:
    const PlistDict* dict_;
    std::string record_;
};

} // namespace tarnvik
