#include "platform/PlistCodec.h"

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

struct Pending {
    plist_t node;
    PlistValue* out;
    std::size_t depth;
};

// Converts the tree without recursion, checking depth, node count and text on the way.
PlistValue convert(plist_t root) {
    PlistValue result;
    std::vector<Pending> stack{{root, &result, 1}};
    std::size_t nodes = 0;
    while (!stack.empty()) {
        Pending item = stack.back();
        stack.pop_back();
        if (++nodes > kMaxNodes || item.depth > kMaxDepth) throw PlistLimitError();
        plist_t node = item.node;
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            *item.out = PlistValue(b != 0);
            break;
        }
        case PLIST_UINT:
            *item.out = PlistValue(readInteger(node));
            break;
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            *item.out = PlistValue(d);
            break;
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            std::string_view text(s ? s : "", s ? length : 0);
            if (!validUTF8(text)) parseFailure();
            *item.out = PlistValue(text);
            break;
        }
        case PLIST_DATE:
            *item.out = PlistValue(readDate(node));
            break;
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            *item.out = PlistValue(p ? PlistData(p, p + length) : PlistData{});
            break;
        }
        case PLIST_UID: {
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            *item.out = PlistValue(PlistUID{uid});
            break;
        }
        case PLIST_ARRAY: {
            std::uint32_t count = plist_array_get_size(node);
            *item.out = PlistValue(PlistArray(count));
            PlistArray& array = *item.out->asArray();
            for (std::uint32_t i = count; i-- > 0;) {
                plist_t child = plist_array_get_item(node, i);
                if (!child) parseFailure();
                stack.push_back({child, &array[i], item.depth + 1});
            }
            break;
        }
        case PLIST_DICT: {
            *item.out = PlistValue(PlistDict{});
            PlistDict& dict = *item.out->asDictionary();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
            while (true) {
                char* key = nullptr;
                plist_t child = nullptr;
                plist_dict_next_item(node, it, &key, &child);
                std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
                if (!child) break;
                std::string_view keyText(key ? key : "");
                if (!validUTF8(keyText)) parseFailure();
                // The first of duplicate keys wins; later ones must not replace a value that
                // pending children already point into.
                auto [slot, inserted] = dict.try_emplace(std::string(keyText));
                if (inserted) stack.push_back({child, &slot->second, item.depth + 1});
            }
            break;
        }
        default:
            parseFailure();
        }
    }
    return result;
}

bool writableText(std::string_view s) { return s.find('\0') == std::string_view::npos && validUTF8(s); }

plist_t buildDate(const PlistDate& date) {
    double x = date.seconds;
    if (!std::isfinite(x)) writeFailure();
    double whole = std::trunc(x);
    auto usec = static_cast<long long>(std::llround((x - whole) * 1e6));
    if (usec >= 1000000) { whole += 1; usec -= 1000000; }
    if (usec <= -1000000) { whole -= 1; usec += 1000000; }
    if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max())
        writeFailure();
    return plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(usec));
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

PlistValue parse(std::string_view bytes) {
    if (!checkInput(bytes)) {
        if (lastCheckExceededLimit()) throw PlistLimitError();
        parseFailure();
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) parseFailure();
    Node guard(root);
    return convert(root);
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

} // namespace tarnvik::plist
