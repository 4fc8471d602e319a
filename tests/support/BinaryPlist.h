#pragma once
// A small writer of binary property lists, so that fixtures can break the rules on purpose (or
// share one object among many references, as no encoder of ours does).

#include "platform/PropertyList.h"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvik::testing::bplist {

struct BinaryObject {
    std::string head;                // marker and payload
    std::vector<std::uint64_t> refs; // object references after the head
};

inline std::string bigEndian(std::uint64_t v, int n) {
    std::string out(n, '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
    return out;
}

// The marker of a data, string or container object with its length.
inline std::string marker(unsigned kind, std::uint64_t length) {
    if (length < 15) return std::string(1, static_cast<char>(kind << 4 | length));
    return std::string(1, static_cast<char>(kind << 4 | 0x0F)) + "\x13" + bigEndian(length, 8);
}

inline BinaryObject array(std::vector<std::uint64_t> refs) { return {marker(0xA, refs.size()), std::move(refs)}; }
inline BinaryObject ascii(const std::string& s) { return {marker(0x5, s.size()) + s, {}}; }
inline BinaryObject utf16(const std::vector<std::uint16_t>& units) {
    std::string s = marker(0x6, units.size());
    for (auto u : units) s += bigEndian(u, 2);
    return {s, {}};
}
inline BinaryObject dict(std::vector<std::uint64_t> keys, const std::vector<std::uint64_t>& values) {
    std::size_t n = keys.size();
    keys.insert(keys.end(), values.begin(), values.end());
    return {marker(0xD, n), std::move(keys)};
}

struct Trailer {
    int offsetSize = 4;
    int refSize = 4;
    std::uint64_t root = 0;
    std::int64_t extraObjects = 0; // lie about the object count
};

inline std::string binary(const std::vector<BinaryObject>& objects, Trailer t = {}) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o.head;
        for (auto r : o.refs) out += bigEndian(r, t.refSize);
    }
    std::uint64_t table = out.size();
    for (auto off : offsets) out += bigEndian(off, t.offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(t.offsetSize);
    out += static_cast<char>(t.refSize);
    out += bigEndian(objects.size() + t.extraObjects, 8) + bigEndian(t.root, 8) + bigEndian(table, 8);
    return out;
}

// The binary bytes of `value` (text ASCII only) in which each array named in `repeats` holds its
// one element that many times, every time the same object.
inline std::string withSharedReferences(const PlistValue& value,
                                        const std::map<const PlistValue*, std::size_t>& repeats) {
    std::vector<BinaryObject> objects;
    std::function<std::uint64_t(const PlistValue&)> add = [&](const PlistValue& v) -> std::uint64_t {
        const std::uint64_t index = objects.size();
        objects.emplace_back();
        BinaryObject object;
        if (const PlistDict* d = v.asDictionary()) {
            std::vector<std::uint64_t> keys, values;
            for (const auto& [key, element] : *d) {
                keys.push_back(add(PlistValue(key)));
                values.push_back(add(element));
            }
            object = dict(keys, values);
        } else if (const PlistArray* a = v.asArray()) {
            std::vector<std::uint64_t> refs;
            for (const PlistValue& element : *a) refs.push_back(add(element));
            if (auto it = repeats.find(&v); it != repeats.end()) refs.assign(it->second, refs.at(0));
            object = array(refs);
        } else if (const std::string* text = v.asString()) {
            object = ascii(*text);
        } else if (const bool* flag = v.asBoolean()) {
            object = {std::string(1, *flag ? '\x09' : '\x08'), {}};
        } else if (const std::int64_t* number = v.asInteger()) {
            object = {"\x13" + bigEndian(static_cast<std::uint64_t>(*number), 8), {}};
        } else if (const PlistData* data = v.asData()) {
            object = {marker(0x4, data->size()) + std::string(data->begin(), data->end()), {}};
        } else {
            throw std::runtime_error("no encoding for this value");
        }
        objects[index] = std::move(object);
        return index;
    };
    add(value);
    return binary(objects);
}

} // namespace tarnvik::testing::bplist
