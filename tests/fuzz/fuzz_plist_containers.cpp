// Binary arrays and dictionaries: the input describes an object table (integers, short strings,
// arrays and dictionaries whose references point anywhere in the table), which is written as a
// binary property list and parsed. An independent expansion of the same table says what must come
// out: the parse error for a cycle or a key that is not a string, else exactly the expanded value
// (the first of duplicate keys wins).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlistCodec.h"

using namespace tarnvik;

namespace {

struct Object {
    enum Kind { Integer, String, Array, Dictionary } kind = Integer;
    std::uint8_t integer = 0;
    std::string text;
    std::vector<std::uint8_t> keys; // dictionaries only
    std::vector<std::uint8_t> refs; // array items or dictionary values
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    std::uint8_t next() { return p_ < end_ ? *p_++ : 0; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

std::vector<Object> readTable(Reader& in) {
    std::vector<Object> table;
    while (in.more() && table.size() < 200) {
        Object o;
        const std::uint8_t head = in.next();
        o.kind = static_cast<Object::Kind>(head & 3);
        const std::size_t count = ((head >> 2) & 0x0F) % 15; // below 15: the length fits in the marker
        switch (o.kind) {
        case Object::Integer:
            o.integer = in.next();
            break;
        case Object::String:
            for (std::size_t i = 0; i < count % 8; ++i) o.text += static_cast<char>('a' + in.next() % 26);
            break;
        case Object::Dictionary:
            for (std::size_t i = 0; i < count; ++i) o.keys.push_back(in.next());
            [[fallthrough]];
        case Object::Array:
            for (std::size_t i = 0; i < count; ++i) o.refs.push_back(in.next());
            break;
        }
        table.push_back(std::move(o));
    }
    // References name objects of the table.
    for (auto& o : table) {
        for (auto& r : o.keys) r = static_cast<std::uint8_t>(r % table.size());
        for (auto& r : o.refs) r = static_cast<std::uint8_t>(r % table.size());
    }
    return table;
}

std::string binary(const std::vector<Object>& table) {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& o : table) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        switch (o.kind) {
        case Object::Integer:
            out += '\x10';
            out += static_cast<char>(o.integer);
            break;
        case Object::String:
            out += static_cast<char>(0x50 | o.text.size());
            out += o.text;
            break;
        case Object::Array:
            out += static_cast<char>(0xA0 | o.refs.size());
            break;
        case Object::Dictionary:
            out += static_cast<char>(0xD0 | o.refs.size());
            break;
        }
        for (auto r : o.keys) out += static_cast<char>(r);
        for (auto r : o.refs) out += static_cast<char>(r);
    }
    const auto table_offset = static_cast<std::uint64_t>(out.size());
    for (auto off : offsets)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(off >> shift);
    out += std::string(6, '\0');
    out += '\x04'; // offset size
    out += '\x01'; // reference size
    auto big = [&](std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
    };
    big(table.size());
    big(0);
    big(table_offset);
    return out;
}

// Whether the parse must fail: a cycle, or a dictionary key that is not a string, reachable from
// the root. One visit per object.
class Refusal {
public:
    explicit Refusal(const std::vector<Object>& table) : table_(table), state_(table.size(), kUnseen) {}
    bool found() { return visit(0); }

private:
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    bool visit(std::uint8_t index) {
        if (state_[index] == kOpen) return true;
        if (state_[index] == kDone) return false;
        state_[index] = kOpen;
        const Object& o = table_[index];
        for (auto k : o.keys)
            if (table_[k].kind != Object::String) return true;
        for (auto r : o.refs)
            if (visit(r)) return true;
        state_[index] = kDone;
        return false;
    }
    const std::vector<Object>& table_;
    std::vector<std::uint8_t> state_;
};

// The value the table expands to, for an acyclic table with string keys; nullopt once it would
// pass `budget` values (shared references are copied, as the parser copies them).
class Expansion {
public:
    explicit Expansion(const std::vector<Object>& table) : table_(table) {}
    std::optional<PlistValue> run() {
        auto v = expand(0);
        if (nodes_ > kBudget) return std::nullopt;
        return v;
    }

private:
    static constexpr std::size_t kBudget = 20000;
    PlistValue expand(std::uint8_t index) {
        const Object& o = table_[index];
        if (++nodes_ > kBudget) return PlistValue(false);
        switch (o.kind) {
        case Object::Integer:
            return PlistValue(static_cast<std::int64_t>(o.integer));
        case Object::String:
            return PlistValue(o.text);
        case Object::Array: {
            PlistArray items;
            for (auto r : o.refs) items.push_back(expand(r));
            return PlistValue(std::move(items));
        }
        case Object::Dictionary: {
            PlistDict entries;
            for (std::size_t i = 0; i < o.keys.size(); ++i) {
                auto v = expand(o.refs[i]);
                entries.try_emplace(table_[o.keys[i]].text, std::move(v));
            }
            return PlistValue(std::move(entries));
        }
        }
        return PlistValue(false);
    }
    const std::vector<Object>& table_;
    std::size_t nodes_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const auto table = readTable(in);
    if (table.empty()) return 0;
    const std::string bytes = binary(table);
    std::optional<PlistValue> parsed;
    try {
        parsed = plist::parse(bytes);
    } catch (const PlatformError&) {
    }
    if (Refusal(table).found()) {
        if (parsed) std::abort(); // a cycle or a key that is not a string was accepted
        return 0;
    }
    // Within the budget the value is far below the parser's limits, so it must come out exactly.
    if (auto expected = Expansion(table).run(); expected && !(parsed && *parsed == *expected)) std::abort();
    return 0;
}
