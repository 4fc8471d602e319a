/*
 * Loads a keyed archive and looks things up among its objects. The constructor parses the bytes,
 * brings the references in the whole tree into one form and keeps only the "$objects" array; after
 * that the accessors just read it. Lookups go through ref() first, so a caller can pass a
 * reference or an inline value without knowing which it has. Pointers into the array hold only
 * while objects is neither changed nor destroyed.
 */
#include "control/NativeVPNArchive.h"

#include <cmath>

#include "platform/PlistCodec.h"
#include "platform/PlistInputCheck.h"
#include "routing/HelperError.h"

namespace tarnvik {

namespace {

// Rewrites every object reference into {"TarnvikArchiveUID": n}: a UID (binary form) and a
// dictionary key "CF$UID" (the form UIDs take in XML) alike, so both forms read the same.
void rewriteReferences(PlistValue& root) {
    // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack here.
    // The stored pointers stay valid because a container is altered only before its children are
    // pushed.
    std::vector<PlistValue*> pending{&root};
    while (!pending.empty()) {
        PlistValue* value = pending.back();
        pending.pop_back();
        if (const PlistUID* uid = value->asUID()) {
            // An index beyond the signed range wraps negative and so resolves to absent, like any
            // other index outside the objects.
            *value = PlistDict{{NativeVPNArchive::uidKey, static_cast<std::int64_t>(uid->value)}};
        } else if (PlistArray* array = value->asArray()) {
            for (PlistValue& element : *array) pending.push_back(&element);
        } else if (PlistDict* dict = value->asDictionary()) {
            auto old = dict->find("CF$UID");
            if (old != dict->end()) {
                // A key already spelt the new way is kept, as it would win when read back from text.
                dict->try_emplace(NativeVPNArchive::uidKey, std::move(old->second));
                dict->erase(old);
            }
            // A value moved from "CF$UID" is walked as well, since it may be a container instead
            // of a number.
            for (auto& [key, element] : *dict) pending.push_back(&element);
        }
    }
}

std::string_view bytesOf(const PlistData& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// Invalid bytes and empty bytes both give the empty text, so a caller cannot tell them apart.
std::string utf8OrEmpty(const PlistData& data) {
    std::string_view text = bytesOf(data);
    return plist::validUTF8(text) ? std::string(text) : std::string();
}

// Needs 16 readable bytes. Hyphens go before bytes 4, 6, 8 and 10, which makes groups of 8, 4, 4,
// 4 and 12 digits.
std::string uuidText(const unsigned char* bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes only the 36-character hyphenated form, in either case. Going through the bytes and back
// gives upper case, so spellings that differ only in case compare equal.
std::optional<std::string> parseUUID(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    unsigned char bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so i + 1 stays within the group, at most 35,
        // and exactly 16 bytes are filled.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    return uuidText(bytes);
}

} // namespace

NativeVPNArchive::NativeVPNArchive(std::string_view data) {
    PlistValue root = plist::parse(data);
    rewriteReferences(root);
    PlistDict* top = root.asDictionary();
    if (!top) throw HelperError("This file contains unsupported VPN settings.");
    auto found = top->find("$objects");
    if (found == top->end() || !found->second.isArray())
        throw HelperError("Could not read the available VPN configurations.");
    objects = std::move(*found->second.asArray());
}

NativeVPNArchive::NativeVPNArchive(const std::vector<std::uint8_t>& data)
    : NativeVPNArchive(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) {}

// Follows one step only: an object that is itself a reference comes back as its rewritten
// dictionary.
const PlistValue* NativeVPNArchive::ref(const PlistValue* value) const {
    if (!value) return nullptr;
    const PlistValue* index = value->find(uidKey);
    if (!index || !index->isNumber()) return value;
    // With 5 objects, 1 to 4 resolve, while 0, 5 and -1 give null.
    if (const std::int64_t* n = index->asInteger())
        return *n >= 1 && static_cast<std::uint64_t>(*n) < objects.size() ? &objects[static_cast<std::size_t>(*n)]
                                                                           : nullptr;
    // A real counts only when it is whole: 3.0 finds object 3, 3.5 finds nothing. The negated
    // comparison also turns NaN away, and the upper bound is tested before the cast because
    // converting an out-of-range double is undefined.
    double d = *index->asReal();
    if (!(d >= 1) || d != std::floor(d) || d >= static_cast<double>(objects.size())) return nullptr;
    return &objects[static_cast<std::size_t>(d)];
}

const PlistDict* NativeVPNArchive::dictionary(const PlistValue* value) const {
    const PlistValue* r = ref(value);
    return r ? r->asDictionary() : nullptr;
}

std::string NativeVPNArchive::text(const PlistValue* value) const {
    const PlistValue* r = ref(value);
    if (!r) return {};
    if (const std::string* s = r->asString()) return *s;
    if (const PlistData* d = r->asData()) return utf8OrEmpty(*d);
    if (const PlistValue* inner = r->find("NS.data"))
        if (const PlistData* d = inner->asData()) return utf8OrEmpty(*d);
    return {};
}

std::optional<std::string> NativeVPNArchive::identifier(const PlistValue* value) const {
    const PlistValue* r = ref(value);
    if (!r) return std::nullopt;
    // Text that is no UUID ends the search here.
    if (const std::string* s = r->asString()) return parseUUID(*s);
    if (const PlistValue* inner = r->find("NS.uuidbytes"))
        if (const PlistData* d = inner->asData(); d && d->size() == 16) return uuidText(d->data());
    return std::nullopt;
}

// A missing link at any step gives the empty text, so callers can compare names without a null
// check.
std::string NativeVPNArchive::className(const PlistDict& object) const {
    auto cls = object.find("$class");
    if (cls == object.end()) return {};
    const PlistDict* record = dictionary(&cls->second);
    if (!record) return {};
    auto name = record->find("$classname");
    if (name == record->end() || !name->second.isString()) return {};
    return *name->second.asString();
}

} // namespace tarnvik
