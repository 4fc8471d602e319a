#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/PlistInputCheck.h"

namespace tarnvik::plist {

namespace {

struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

[[noreturn]] void parseFailure() { throw PlatformError(kParseError); }
[[noreturn]] void writeFailure() { throw PlatformError(kWriteError); }

// libplist keeps integers as uint64 and marks those above INT64_MAX only internally; its XML
// writer prints them unsigned. A value with the top bit set is therefore negative only when the
// writer puts a minus sign in front of it.
bool isNegativeInteger(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) parseFailure();
    std::string_view text(xml, length);
    bool negative = text.find("<integer>-") != std::string_view::npos;
    plist_to_xml_free(xml);
    return negative;
}

std::int64_t readInteger(plist_t node) {
    std::uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && !isNegativeInteger(node))
        parseFailure(); // above the signed range
    return static_cast<std::int64_t>(raw);
}

// libplist hands out whole seconds and the magnitude of the microseconds, which loses the sign
// between -1 and 0 and everything below a microsecond. Its binary writer puts out the stored
// double itself: "bplist00", the marker 0x33 and eight big-endian bytes.
PlistDate readDate(plist_t node) {
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    if (!bin) parseFailure();
    std::unique_ptr<char, void (*)(char*)> guard(bin, &plist_to_bin_free);
    const auto* p = reinterpret_cast<const unsigned char*>(bin);
    if (length < 17 || std::string_view(bin, 8) != "bplist00" || p[8] != 0x33) parseFailure();
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = (raw << 8) | p[9 + i];
    double seconds;
    std::memcpy(&seconds, &raw, sizeof seconds);
    return PlistDate{seconds};
}

// A scalar node's value.
PlistValue scalar(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue(b != 0);
    }
    case PLIST_UINT:
        return PlistValue(readInteger(node));
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PlistValue(d);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        std::string_view text(s ? s : "", s ? length : 0);
        if (!validUTF8(text)) parseFailure();
        return PlistValue(text);
    }
    case PLIST_DATE:
        return PlistValue(readDate(node));
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        return PlistValue(p ? PlistData(p, p + length) : PlistData{});
    }
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return PlistValue(PlistUID{uid});
    }
    default:
        parseFailure();
    }
}

bool isContainer(plist_t node) {
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// Frees the first item of an array or dictionary (its key too).
void removeFirst(plist_t container) {
    if (plist_get_node_type(container) == PLIST_ARRAY) {
        plist_array_remove_item(container, 0);
        return;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(container, &it);
    std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(container, it, &key, &value);
    std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
    // Removal by key finds the first item of that key, which is this one.
    if (key) plist_dict_remove_item(container, key);
}

// A container being converted: its node, its value, and the child whose conversion is under way.
struct Open {
    plist_t node;
    PlistValue* out;
    std::uint32_t next = 0; // index of the next array element
};

// libplist finds the i-th item of an array or dictionary by walking its list from the start, so
// asking for every item in turn is quadratic. The walk instead always takes the first item and
// frees it once it is converted, which keeps the whole conversion linear. It works on a tree it
// owns, without recursion, checking depth, node count and text on the way.
PlistValue convert(Node root) {
    PlistValue result;
    std::size_t nodes = 1;
    if (!isContainer(root.get())) return scalar(root.get());
    auto begin = [](plist_t node, PlistValue* out) {
        if (plist_get_node_type(node) == PLIST_ARRAY) *out = PlistValue(PlistArray(plist_array_get_size(node)));
        else *out = PlistValue(PlistDict{});
        return Open{node, out};
    };
    std::vector<Open> stack{begin(root.get(), &result)};
    while (!stack.empty()) {
        Open& top = stack.back();
        plist_t child = nullptr;
        PlistValue* slot = nullptr;
        if (PlistArray* array = top.out->asArray()) {
            child = plist_array_get_item(top.node, 0);
            if (child) {
                if (top.next >= array->size()) parseFailure();
                slot = &(*array)[top.next++];
            }
        } else {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(top.node, &it);
            std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
            char* key = nullptr;
            plist_dict_next_item(top.node, it, &key, &child);
            std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
            if (child) {
                std::string_view keyText(key ? key : "");
                if (!validUTF8(keyText)) parseFailure();
                // The first of duplicate keys wins; a later one is dropped unread.
                auto [entry, inserted] = top.out->asDictionary()->try_emplace(std::string(keyText));
                if (!inserted) {
                    plist_dict_remove_item(top.node, key);
                    continue;
                }
                slot = &entry->second;
            }
        }
        if (!child) {
            // Every item is converted; the parent drops this container as its own first item.
            stack.pop_back();
            if (!stack.empty()) removeFirst(stack.back().node);
            continue;
        }
        if (++nodes > kMaxNodes || stack.size() + 1 > kMaxDepth) throw PlistLimitError();
        if (isContainer(child)) {
            stack.push_back(begin(child, slot));
            continue;
        }
        *slot = scalar(child);
        removeFirst(top.node);
    }
    return result;
}

bool writableText(std::string_view s) { return s.find('\0') == std::string_view::npos && validUTF8(s); }

plist_t buildDate(const PlistDate& date) {
    const DateParts parts = dateParts(date);
    return plist_new_date(parts.seconds, parts.microseconds);
}

Node build(const PlistValue& value, std::size_t depth) {
    if (depth > kMaxDepth) writeFailure();
    switch (value.type()) {
    case PlistValue::Type::String:
        if (!writableText(*value.asString())) writeFailure();
        return Node(plist_new_string(value.asString()->c_str()));
    case PlistValue::Type::Integer:
        return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case PlistValue::Type::Real:
        return Node(plist_new_real(*value.asReal()));
    case PlistValue::Type::Boolean:
        return Node(plist_new_bool(*value.asBoolean() ? 1 : 0));
    case PlistValue::Type::Date:
        return Node(buildDate(*value.asDate()));
    case PlistValue::Type::Data: {
        const PlistData& d = *value.asData();
        return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case PlistValue::Type::UID:
        return Node(plist_new_uid(value.asUID()->value));
    case PlistValue::Type::Array: {
        Node array(plist_new_array());
        for (const PlistValue& element : *value.asArray())
            plist_array_append_item(array.get(), build(element, depth + 1).release());
        return array;
    }
    case PlistValue::Type::Dictionary: {
        Node dict(plist_new_dict());
        for (const auto& [key, element] : *value.asDictionary()) {
            if (!writableText(key)) writeFailure();
            plist_dict_set_item(dict.get(), key.c_str(), build(element, depth + 1).release());
        }
        return dict;
    }
    }
    writeFailure();
}

} // namespace

DateParts dateParts(const PlistDate& date) {
    double x = date.seconds;
    if (!std::isfinite(x)) writeFailure();
    double whole = std::trunc(x);
    auto usec = static_cast<long long>(std::llround((x - whole) * 1e6));
    if (usec >= 1000000) { whole += 1; usec -= 1000000; }
    if (usec <= -1000000) { whole -= 1; usec += 1000000; }
    if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max())
        writeFailure();
    return {static_cast<std::int32_t>(whole), static_cast<std::int32_t>(usec)};
}

PlistValue parse(std::string_view bytes) { return parse(bytes, ParseLimits{}); }

PlistValue parse(std::string_view bytes, const ParseLimits& limits) {
    if (!checkInput(bytes, std::min(limits.values, kMaxNodes), std::min(limits.expandedBytes, kMaxExpandedBytes))) {
        if (lastCheckExceededLimit()) throw PlistLimitError();
        parseFailure();
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) parseFailure();
    return convert(Node(root));
}

std::string toXML(const PlistValue& value) {
    Node root = build(value, 1);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) writeFailure();
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

std::string toBinary(const PlistValue& value) {
    Node root = build(value, 1);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    if (!bin) writeFailure();
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out;
}

std::string formatError(const std::string& name) {
    return "The file \"" + name + "\" couldn't be read because it isn't in the correct format.";
}

PlistValue parse(std::string_view bytes, const std::string& name) {
    try {
        return parse(bytes);
    } catch (const PlatformError&) {
        throw PlatformError(formatError(name));
    }
}

} // namespace tarnvik::plist
