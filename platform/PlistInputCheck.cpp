#include "platform/PlistInputCheck.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/PlistCodec.h"

namespace tarnvik::plist {

bool validUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        std::size_t extra;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += extra + 1;
    }
    return true;
}

namespace {

thread_local bool limitExceeded = false;
// The limits of the check under way on this thread.
thread_local std::size_t maxValues = kMaxNodes;
thread_local std::size_t maxExpandedBytes = kMaxExpandedBytes;

// Records that a check failed on a limit rather than on the format.
bool overLimit() {
    limitExceeded = true;
    return false;
}

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// ---- Binary lists ------------------------------------------------------------------------------
//
// The object graph is checked before libplist reads it, because libplist copies every shared
// reference: a few hundred bytes whose arrays each point at the next one twice expand into
// millions of nodes. Every object reachable from the root is decoded once; its expanded node
// count, payload bytes and depth are memoised, so the check is linear in the file.

class BinaryCheck {
public:
    explicit BinaryCheck(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    bool run() {
        if (size_ < 8 + 32) return false;
        const unsigned char* trailer = p_ + size_ - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        std::uint64_t count = be(trailer + 8, 8);
        std::uint64_t root = be(trailer + 16, 8);
        tableOffset_ = be(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (count == 0 || root >= count) return false;
        // The offset table lies between the objects and the trailer.
        std::uint64_t tableEnd = size_ - 32;
        if (tableOffset_ < 9 || tableOffset_ > tableEnd) return false;
        if (count > (tableEnd - tableOffset_) / offsetSize_) return false;
        count_ = count;
        info_.assign(count_, Info{});
        return walk(root);
    }

private:
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    struct Info {
        std::uint8_t state = kUnseen;
        std::uint16_t depth = 0;
        std::uint32_t nodes = 0;
        std::uint32_t bytes = 0;
    };
    // A decoded object: its kind, and for containers where its references start.
    struct Object {
        bool container = false;
        std::uint64_t refs = 0;     // offset of the first reference
        std::uint64_t refCount = 0; // references in total (keys and values of a dictionary)
        std::uint64_t keyCount = 0; // leading references that are dictionary keys
        std::uint64_t payload = 0;  // bytes the value occupies once expanded
    };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::uint64_t bytes = 0;
        std::uint64_t depth = 1;
    };

    std::uint64_t be(const unsigned char* at, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | at[i];
        return v;
    }

    bool offsetOf(std::uint64_t index, std::uint64_t& offset) const {
        offset = be(p_ + tableOffset_ + index * offsetSize_, offsetSize_);
        return offset >= 8 && offset < tableOffset_;
    }

    // Whether [at, at + n) lies inside the object area.
    bool inside(std::uint64_t at, std::uint64_t n) const { return at <= tableOffset_ && n <= tableOffset_ - at; }

    // The length of a data, string or container object: the low nibble, or an integer after it.
    bool length(std::uint64_t offset, std::uint64_t& len, std::uint64_t& start) const {
        unsigned nibble = p_[offset] & 0x0F;
        if (nibble != 0x0F) { len = nibble; start = offset + 1; return true; }
        if (!inside(offset + 1, 1)) return false;
        unsigned char marker = p_[offset + 1];
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
        std::size_t n = std::size_t{1} << (marker & 0x0F);
        if (!inside(offset + 2, n)) return false;
        len = be(p_ + offset + 2, n);
        start = offset + 2 + n;
        return true;
    }

    bool utf16(std::uint64_t at, std::uint64_t units) const {
        for (std::uint64_t i = 0; i < units; ++i) {
            std::uint64_t u = be(p_ + at + 2 * i, 2);
            if (u == 0) return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 == units) return false;
                std::uint64_t low = be(p_ + at + 2 * (i + 1), 2);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return false;
            }
        }
        return true;
    }

    bool decode(std::uint64_t index, Object& out) const {
        std::uint64_t offset;
        if (!offsetOf(index, offset)) return false;
        unsigned char marker = p_[offset];
        unsigned kind = marker >> 4, nibble = marker & 0x0F;
        std::uint64_t len = 0, start = 0;
        switch (kind) {
        case 0x0: // false, true
            return marker == 0x08 || marker == 0x09;
        case 0x1: { // integer of 1, 2, 4, 8 or 16 bytes; 16 only for values that fit in 64 signed bits
            if (nibble > 4) return false;
            std::size_t n = std::size_t{1} << nibble;
            if (!inside(offset + 1, n)) return false;
            if (n == 16) return be(p_ + offset + 1, 8) == 0 && be(p_ + offset + 9, 8) <= kInt64Max;
            return true;
        }
        case 0x2: // real of 4 or 8 bytes
            return (nibble == 2 || nibble == 3) && inside(offset + 1, std::size_t{1} << nibble);
        case 0x3: { // date: an 8-byte double
            if (marker != 0x33 || !inside(offset + 1, 8)) return false;
            std::uint64_t raw = be(p_ + offset + 1, 8);
            double d;
            std::memcpy(&d, &raw, sizeof d);
            return d == d && d - d == 0; // finite
        }
        case 0x4: // data
            if (!length(offset, len, start) || !inside(start, len)) return false;
            out.payload = len;
            return true;
        case 0x5: // ASCII string; a NUL would be cut off by libplist
            if (!length(offset, len, start) || !inside(start, len)) return false;
            if (std::memchr(p_ + start, 0, len)) return false;
            out.payload = len;
            return true;
        case 0x6: // UTF-16 string, length in units
            if (!length(offset, len, start) || len > tableOffset_ / 2 || !inside(start, 2 * len)) return false;
            if (!utf16(start, len)) return false;
            out.payload = 3 * len;
            return true;
        case 0x8: // UID of 1, 2, 4 or 8 bytes
            return (nibble == 0 || nibble == 1 || nibble == 3 || nibble == 7) && inside(offset + 1, nibble + 1u);
        case 0xA: // array
        case 0xD: { // dictionary: keys, then values
            if (!length(offset, len, start)) return false;
            std::uint64_t refs = kind == 0xD ? 2 * len : len;
            if (len > tableOffset_ || refs > tableOffset_ / refSize_ || !inside(start, refs * refSize_)) return false;
            out.container = true;
            out.refs = start;
            out.refCount = refs;
            out.keyCount = kind == 0xD ? len : 0;
            return true;
        }
        default: // sets, ordered sets and anything unknown
            return false;
        }
    }

    bool isKey(std::uint64_t index) const {
        std::uint64_t offset;
        if (!offsetOf(index, offset)) return false;
        unsigned kind = p_[offset] >> 4;
        return kind == 0x5 || kind == 0x6;
    }

    // Adds a finished child's totals to its parent; false once a limit is passed.
    static bool add(Frame& parent, std::uint64_t nodes, std::uint64_t bytes, std::uint64_t depth) {
        parent.nodes += nodes;
        parent.bytes += bytes;
        if (depth + 1 > parent.depth) parent.depth = depth + 1;
        return (parent.nodes <= maxValues && parent.bytes <= maxExpandedBytes) || overLimit();
    }

    bool walk(std::uint64_t root) {
        std::vector<Frame> stack;
        auto open = [&](std::uint64_t index) {
            Frame f{index, {}};
            if (!decode(index, f.object)) return false;
            f.bytes = f.object.payload;
            info_[index].state = kOpen;
            stack.push_back(f);
            // A path this long is already too deep.
            return stack.size() <= kMaxDepth || overLimit();
        };
        if (!open(root)) return false;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.object.refCount) {
                std::uint64_t i = top.next++;
                std::uint64_t child = be(p_ + top.object.refs + i * refSize_, refSize_);
                if (child >= count_) return false;
                if (i < top.object.keyCount) {
                    // Keys are strings, counted as one node with their text.
                    Object key;
                    if (!isKey(child) || !decode(child, key) || !add(top, 1, key.payload, 0)) return false;
                    continue;
                }
                Info& info = info_[child];
                if (info.state == kOpen) return false; // a cycle
                if (info.state == kDone) {
                    if (!add(top, info.nodes, info.bytes, info.depth)) return false;
                    continue;
                }
                if (!open(child)) return false;
                continue;
            }
            Frame done = top;
            stack.pop_back();
            if (done.nodes > maxValues || done.bytes > maxExpandedBytes || done.depth > kMaxDepth) return overLimit();
            Info& info = info_[done.index];
            info = Info{kDone, static_cast<std::uint16_t>(done.depth), static_cast<std::uint32_t>(done.nodes),
                        static_cast<std::uint32_t>(done.bytes)};
            if (!stack.empty() && !add(stack.back(), done.nodes, done.bytes, done.depth)) return false;
        }
        return true;
    }

    const unsigned char* p_;
    std::uint64_t size_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t tableOffset_ = 0, count_ = 0;
    std::vector<Info> info_;
};

// ---- XML lists ---------------------------------------------------------------------------------
//
// libplist's XML reader recurses once per element and crashes on deep nesting. This scan tracks
// the element nesting as XML defines it and accepts only constructs where libplist reads the
// structure the same way (comments anywhere, CDATA inside text elements, declarations and
// processing instructions before the root element), so the depth it sees bounds libplist's.
// It also checks that integers fit in 64 signed bits, which libplist does not report.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-';
}

bool evenQuotes(std::string_view body) {
    std::size_t dq = 0, sq = 0;
    for (char c : body) {
        dq += c == '"';
        sq += c == '\'';
    }
    return dq % 2 == 0 && sq % 2 == 0;
}

// Integer text as libplist reads it: an optional sign, then strtoull with base 0.
bool integerInRange(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 64 || !(text.front() >= '0' && text.front() <= '9')) return false;
    std::string digits(text);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
    if (errno == ERANGE || end != digits.c_str() + digits.size()) return false;
    return negative ? v <= kInt64Max + 1 : v <= kInt64Max;
}

bool checkXML(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    std::vector<std::string_view> open;
    bool seenRoot = false;
    std::size_t elements = 0;
    std::size_t integerStart = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto startsWith = [&](std::size_t at, std::string_view what) { return s.substr(at, what.size()) == what; };
    while (i < n) {
        if (s[i] != '<') {
            std::size_t next = s.find('<', i);
            i = next == std::string_view::npos ? n : next;
            continue;
        }
        bool inInteger = !open.empty() && open.back() == "integer";
        if (inInteger && !startsWith(i, "</")) return false; // integers hold plain text only
        if (startsWith(i, "<!--")) {
            std::size_t end = s.find("-->", i + 4);
            if (end == std::string_view::npos) return false;
            i = end + 3;
        } else if (startsWith(i, "<![CDATA[")) {
            if (open.empty() || (open.back() != "string" && open.back() != "key")) return false;
            std::size_t end = s.find("]]>", i + 9);
            if (end == std::string_view::npos) return false;
            i = end + 3;
        } else if (startsWith(i, "<?") || startsWith(i, "<!")) {
            if (seenRoot) return false;
            bool instruction = s[i + 1] == '?';
            std::size_t end = instruction ? s.find("?>", i + 2) : s.find('>', i + 2);
            if (end == std::string_view::npos) return false;
            std::string_view body = s.substr(i + 2, end - i - 2);
            if (body.find_first_of(instruction ? "<>" : "<>[") != std::string_view::npos || !evenQuotes(body))
                return false;
            i = end + (instruction ? 2 : 1);
        } else if (startsWith(i, "</")) {
            std::size_t j = i + 2;
            while (j < n && isNameChar(s[j])) ++j;
            std::string_view name = s.substr(i + 2, j - i - 2);
            while (j < n && isSpace(s[j])) ++j;
            if (j >= n || s[j] != '>' || open.empty() || open.back() != name) return false;
            if (inInteger && !integerInRange(s.substr(integerStart, i - integerStart))) return false;
            open.pop_back();
            i = j + 1;
        } else {
            std::size_t j = i + 1;
            while (j < n && isNameChar(s[j])) ++j;
            std::string_view name = s.substr(i + 1, j - i - 1);
            if (name.empty()) return false;
            // The tag ends at the first '>' outside double quotes, as libplist reads it.
            bool quoted = false;
            for (; j < n; ++j) {
                char c = s[j];
                if (c == '<' || c == '\'') return false;
                if (c == '"') quoted = !quoted;
                else if (c == '>' && !quoted) break;
            }
            if (j >= n) return false;
            bool selfClosing = s[j - 1] == '/';
            seenRoot = true;
            if (++elements > 2 * maxValues) return overLimit();
            if (!selfClosing) {
                open.push_back(name);
                // The root element and a dictionary key sit above the deepest value.
                if (open.size() > kMaxDepth + 2) return overLimit();
                if (name == "integer") integerStart = j + 1;
            }
            i = j + 1;
        }
    }
    return true;
}

} // namespace

bool checkInput(std::string_view bytes, std::size_t values, std::size_t expandedBytes) {
    limitExceeded = false;
    maxValues = values;
    maxExpandedBytes = expandedBytes;
    if (bytes.size() > kMaxBytes) return overLimit();
    if (bytes.empty()) return false;
    if (bytes.substr(0, 8) == "bplist00") return BinaryCheck(bytes).run();
    if (bytes.substr(0, 6) == "bplist") return false;
    return checkXML(bytes);
}

bool lastCheckExceededLimit() { return limitExceeded; }

} // namespace tarnvik::plist
