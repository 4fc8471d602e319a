/*
 * Turns a map of keys to shared values into a binary property list and back, handling one key's
 * objects as a unit so that unchanged keys can be skipped. When writing, a Writer encodes a key
 * and its value into a segment with references counted from the key, and a second Writer shifts
 * those references, joins the segments in key order and adds the top dictionary, offset table and
 * trailer. When reading, a Reader checks that layout, digests the objects of a value and decodes
 * the value if the digest differs from the one held. Both directions take digests from
 * Reader::digest, which is what makes them comparable. A Reader needs open or segment to succeed
 * before its other methods are called.
 */
#include "platform/DynamicStoreCodec.h"

#include "platform/DynamicStoreBackend.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/PlistInputCheck.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace tarnvik::platform::store_detail {

namespace {

// The first object starts right after these eight bytes, so the first offset in a file must be 8.
constexpr std::string_view kMagic = "bplist00";
// Six zero bytes, the offset size, the reference size, then object count, top index and table
// position in eight bytes each: 6 + 1 + 1 + 3 * 8 = 32.
constexpr std::size_t kTrailerSize = 32;

// Object markers (high nibble) of the binary property list.
enum : std::uint8_t {
    kInteger = 0x10,
    kReal = 0x20,
    kDate = 0x30,
    kData = 0x40,
    kASCII = 0x50,
    kUTF16 = 0x60,
    kUID = 0x80,
    kArray = 0xA0,
    kDictionary = 0xD0,
};

// Being noreturn, it can stand at the end of Writer::value in place of a returned index.
[[noreturn]] void writeFailure() { throw PlatformError(plist::kWriteError); }

// NUL is valid UTF-8 and so needs its own test; the Reader refuses it as well, so text with NUL
// would be written but not read back.
bool writableText(std::string_view s) { return s.find('\0') == std::string_view::npos && plist::validUTF8(s); }

// Counts the value itself, what it contains, and one more per dictionary key: {a: [1, 2]} gives 1
// + 1 + 3 = 5. Equal strings count each time, as the Writer shares no objects. The result must
// match what the Writer emits, because encodeContents picks the reference size from it.
std::size_t objectCount(const PlistValue& value) {
    std::size_t n = 1;
    if (const PlistArray* array = value.asArray())
        for (const PlistValue& element : *array) n += objectCount(element);
    if (const PlistDict* dict = value.asDictionary())
        for (const auto& [key, element] : *dict) n += 1 + objectCount(element);
    return n;
}

// A 64-bit digest, eight bytes at a time: equal only for equal input, short of chance (the file is
// written by root alone, so nobody chooses colliding input).
struct Digest {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    void add(std::uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    void add(const char* p, std::size_t n) {
        // The length goes in first, since the tail below is padded with zeros: "a" and "a"
        // followed by a zero byte would otherwise give the same word.
        add(n);
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            // Copied because p need not be aligned. Words are taken in the host's byte order, so a
            // digest is comparable between hosts of the same order.
            std::memcpy(&w, p, 8);
            add(w);
        }
        // The last 0 to 7 bytes, zero-padded; a length divisible by eight adds a zero word here.
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        add(w);
    }
};

// Indexes run from 0 to objects - 1, so 256 objects still fit in one byte (highest index 255) and
// 257 need two.
int refSizeFor(std::size_t objects) { return objects <= 0x100 ? 1 : objects <= 0x10000 ? 2 : 4; }

// Appends objects to out_ and records where each starts in offsets_; an object's index is its
// position there. Contained objects go out first, because their container stores their indexes. It
// either encodes one key for a segment or joins segments into a file, and is used up once take or
// finish has moved the bytes out.
class Writer {
public:
    // A whole file.
    explicit Writer(std::size_t objects) : refSize_(refSizeFor(objects)) {
        // Sixteen bytes an object is an estimate that saves reallocations; the string grows past
        // it where needed.
        out_.reserve(objects * 16);
        out_.append(kMagic);
        offsets_.reserve(objects);
    }
    // One key's segment: objects counted from its first, and where each reference lies recorded.
    Writer(int refSize, std::vector<std::uint32_t>& refs) : refs_(&refs), refSize_(refSize) {}

    // A segment's objects, placed after the objects so far; the indexes its key and value get.
    std::pair<std::uint64_t, std::uint64_t> segment(const Segment& s) {
        // The index the segment's key will get, read before the loop at the end adds the segment's
        // own offsets.
        const std::uint64_t base = offsets_.size();
        const std::size_t start = out_.size();
        out_.append(s.bytes);
        // Adding base turns an index counted from the key into one counted from the file's first
        // object: with three objects already placed, a stored 1 becomes 4. The sum fits in the
        // same bytes because refSize_ was chosen for the object count of the whole file.
        for (std::uint32_t at : s.refs) {
            std::uint64_t r = 0;
            for (int i = 0; i < refSize_; ++i) r = (r << 8) | static_cast<std::uint8_t>(out_[start + at + i]);
            r += base;
            for (int i = refSize_ - 1; i >= 0; --i) out_[start + at + (refSize_ - 1 - i)] = static_cast<char>((r >> (8 * i)) & 0xFF);
        }
        for (std::uint32_t o : s.offsets) offsets_.push_back(start + o);
        // The key is the segment's first object and its value the last, as a container follows
        // what it contains: base 3 and five objects give {3, 7}.
        return {base, base + s.offsets.size() - 1};
    }

    // What a segment writer wrote.
    void take(Segment& s) {
        // The references need no copying: the constructor was given s.refs, and reference() has
        // filled it directly.
        s.bytes = std::move(out_);
        s.offsets.assign(offsets_.begin(), offsets_.end());
    }

    std::uint64_t text(std::string_view s) {
        // Must come before the conversion below, which reads continuation bytes without testing
        // for the end of the string.
        if (!writableText(s)) writeFailure();
        const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::uint64_t index = begin();
        if (ascii) {
            marker(kASCII, s.size());
            out_.append(s);
            return index;
        }
        std::u16string units;
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The lead byte gives the length, and the mask keeps its payload bits. For 0xC3 0xA9
            // the length is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
            const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
            for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += static_cast<std::size_t>(length);
            // Beyond 16 bits a character takes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // whose upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
            if (code >= 0x10000) {
                code -= 0x10000;
                units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(code));
            }
        }
        // The count stored is of 16-bit units, not characters, so a surrogate pair counts as two.
        marker(kUTF16, units.size());
        for (char16_t u : units) bigEndian(u, 2);
        return index;
    }

    // Writes the value after everything it contains and returns its index. The top dictionary is
    // level 1, so a key's value starts at depth 2. Reader::tree applies the same limit by counting
    // height from the bottom, so the two must change together.
    std::uint64_t value(const PlistValue& v, std::size_t depth) {
        if (depth > plist::kMaxDepth) writeFailure();
        switch (v.type()) {
        case PlistValue::Type::String: return text(*v.asString());
        case PlistValue::Type::Integer: {
            const std::uint64_t index = begin();
            integer(*v.asInteger());
            return index;
        }
        case PlistValue::Type::Real: return real(kReal | 3, *v.asReal());
        case PlistValue::Type::Boolean: {
            const std::uint64_t index = begin();
            // A boolean is its marker alone, without payload.
            out_.push_back(*v.asBoolean() ? '\x09' : '\x08');
            return index;
        }
        case PlistValue::Type::Date: return real(kDate | 3, dateSeconds(*v.asDate()));
        case PlistValue::Type::Data: {
            const PlistData& d = *v.asData();
            const std::uint64_t index = begin();
            marker(kData, d.size());
            out_.append(reinterpret_cast<const char*>(d.data()), d.size());
            return index;
        }
        case PlistValue::Type::UID: {
            const std::uint64_t uid = v.asUID()->value;
            // The low nibble of a UID is its byte count less one: 300 gives n = 1 and two bytes.
            // Integers store a power of two there instead.
            const int n = uid <= 0xFF ? 0 : uid <= 0xFFFF ? 1 : uid <= 0xFFFFFFFF ? 3 : 7;
            const std::uint64_t index = begin();
            out_.push_back(static_cast<char>(kUID | n));
            bigEndian(uid, n + 1);
            return index;
        }
        case PlistValue::Type::Array: {
            std::vector<std::uint64_t> refs;
            refs.reserve(v.asArray()->size());
            // Elements are written before begin() is called for the array, so that its index is
            // higher than theirs. Reader::digest and Reader::tree refuse a reference that does not
            // point backwards.
            for (const PlistValue& element : *v.asArray()) refs.push_back(value(element, depth + 1));
            const std::uint64_t index = begin();
            marker(kArray, refs.size());
            for (std::uint64_t r : refs) reference(r);
            return index;
        }
        case PlistValue::Type::Dictionary: {
            std::vector<std::uint64_t> keys, values;
            for (const auto& [key, element] : *v.asDictionary()) {
                // Keys and values alternate as objects, but the references below list all keys
                // first and then all values.
                keys.push_back(text(key));
                values.push_back(value(element, depth + 1));
            }
            const std::uint64_t index = begin();
            marker(kDictionary, keys.size());
            for (std::uint64_t r : keys) reference(r);
            for (std::uint64_t r : values) reference(r);
            return index;
        }
        }
        // A type without a case above has no encoding here.
        writeFailure();
    }

    // The top dictionary, its digests, and the trailer.
    std::string finish(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
        // The top dictionary must be the last object: Reader::open insists that its index is count
        // - 1.
        const std::uint64_t top = begin();
        marker(kDictionary, keys.size());
        // These indexes already count from the file's start, so their positions need not be
        // recorded for shifting.
        for (std::uint64_t r : keys) bigEndian(r, refSize_);
        for (std::uint64_t r : values) bigEndian(r, refSize_);
        const std::uint64_t table = out_.size();
        // The table lies after every object, so an entry size that holds its position holds all
        // offsets: a table at 300 gives two-byte entries, small offsets included.
        const int offsetSize = table <= 0xFF ? 1 : table <= 0xFFFF ? 2 : table <= 0xFFFFFFFF ? 4 : 8;
        const std::size_t at = out_.size();
        out_.resize(at + offsets_.size() * static_cast<std::size_t>(offsetSize));
        char* p = out_.data() + at;
        for (std::uint64_t o : offsets_)
            for (int i = offsetSize - 1; i >= 0; --i) *p++ = static_cast<char>((o >> (8 * i)) & 0xFF);
        // From here on the trailer, whose field order Reader::open depends on.
        out_.append(6, '\0');
        out_.push_back(static_cast<char>(offsetSize));
        out_.push_back(static_cast<char>(refSize_));
        bigEndian(offsets_.size(), 8);
        bigEndian(top, 8);
        bigEndian(table, 8);
        return std::move(out_);
    }

private:
    // Call it right before an object's first byte and after its children are written, since it
    // takes the current end of out_ as the object's start.
    std::uint64_t begin() {
        offsets_.push_back(out_.size());
        return offsets_.size() - 1;
    }
    void reference(std::uint64_t r) {
        // Noted so that segment() can shift this reference later; refs_ is null in a writer of a
        // whole file.
        if (refs_) refs_->push_back(static_cast<std::uint32_t>(out_.size()));
        bigEndian(r, refSize_);
    }
    // Appends the low n bytes of v, highest first: 300 with n = 2 gives 0x01 0x2C. Higher bytes
    // are dropped, so the caller picks an n that fits.
    void bigEndian(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    // The low nibble n stands for 1 << n bytes. Eight bytes are read back as signed and fewer as
    // unsigned, so a negative number takes all eight: -1 in one byte would return as 255. There is
    // no begin() here, because marker() also uses this for a count inside another object.
    void integer(std::int64_t v) {
        const auto u = static_cast<std::uint64_t>(v);
        const int n = v < 0 ? 3 : u <= 0xFF ? 0 : u <= 0xFFFF ? 1 : u <= 0xFFFFFFFF ? 2 : 3;
        out_.push_back(static_cast<char>(kInteger | n));
        bigEndian(u, 1 << n);
    }
    // Counts up to 14 fit in the low nibble; 15 there announces an integer holding the count.
    // ASCII text of 5 bytes starts with 0x55, of 20 bytes with 0x5F 0x10 0x14.
    void marker(std::uint8_t type, std::uint64_t count) {
        if (count < 15) {
            out_.push_back(static_cast<char>(type | count));
            return;
        }
        out_.push_back(static_cast<char>(type | 0x0F));
        integer(static_cast<std::int64_t>(count));
    }
    std::uint64_t real(std::uint8_t marker, double d) {
        const std::uint64_t index = begin();
        std::uint64_t raw = 0;
        // The bit pattern is taken as a number, so that bigEndian gives the same bytes on any
        // host.
        std::memcpy(&raw, &d, sizeof raw);
        out_.push_back(static_cast<char>(marker));
        bigEndian(raw, 8);
        return index;
    }
    // The same double the general writer stores, which keeps microseconds.
    static double dateSeconds(const PlistDate& date) {
        const plist::DateParts parts = plist::dateParts(date);
        return parts.seconds + static_cast<double>(parts.microseconds) / 1000000;
    }

    std::string out_;
    // Where each object starts in out_, by index; it becomes the segment's offsets or the file's
    // offset table.
    std::vector<std::uint64_t> offsets_;
    // Borrowed from the segment being written, which must outlive the writer's use.
    std::vector<std::uint32_t>* refs_ = nullptr;
    int refSize_;
};

// The objects of a file, located and bounds-checked; reads refuse anything outside the layout.
class Reader {
public:
    // Accepts the layout finish() produces and no other arrangement of table and top object. It
    // keeps a view, so the bytes must outlive the reader and the names key() returns.
    bool open(std::string_view bytes) {
        bytes_ = bytes;
        // The length test comes first; without it the trailer's position below could wrap under
        // zero.
        if (bytes.size() < kMagic.size() + kTrailerSize || bytes.substr(0, kMagic.size()) != kMagic) return false;
        const std::size_t t = bytes.size() - kTrailerSize;
        const int offsetSize = byte(t + 6);
        refSize_ = byte(t + 7);
        const std::uint64_t count = bigEndian(t + 8, 8), top = bigEndian(t + 16, 8), table = bigEndian(t + 24, 8);
        // The count is limited before it is multiplied by the entry size. The table must end
        // exactly where the trailer starts, and the top object must be the last one.
        if (!oneOf(offsetSize, {1, 2, 4, 8}) || !oneOf(refSize_, {1, 2, 4}) || count == 0 || count > plist::kMaxNodes ||
            top != count - 1 || count * static_cast<std::uint64_t>(offsetSize) > t - kMagic.size() ||
            table != t - count * static_cast<std::uint64_t>(offsetSize))
            return false;
        // One entry more than there are objects: the last holds the table's position, so that
        // offsets_[i + 1] is the end of object i for the final object too.
        offsets_.resize(count + 1);
        for (std::uint64_t i = 0; i < count; ++i) {
            offsets_[i] = bigEndian(table + i * static_cast<std::uint64_t>(offsetSize), offsetSize);
            // Objects follow one another without gaps, each at least one byte.
            if (i == 0 ? offsets_[i] != kMagic.size() : offsets_[i] <= offsets_[i - 1]) return false;
        }
        offsets_[count] = table;
        // With strictly rising offsets, this one test places every object between the magic and
        // the table.
        return offsets_[count - 1] < table;
    }

    // One key's segment as a writer keeps it, its objects counted from the key's.
    void segment(const Segment& s, int refSize) {
        // Sets up the same state as open(), but without its checks, as the bytes come from a
        // Writer. The segment's bytes must stay where they are while the reader is in use.
        bytes_ = s.bytes;
        offsets_.assign(s.offsets.begin(), s.offsets.end());
        offsets_.push_back(s.bytes.size());
        refSize_ = refSize;
    }

    // The closing entry is not an object. Needs open() or segment() first.
    std::uint64_t count() const { return offsets_.size() - 1; }

    // An object's marker and the size of what follows its length: the payload and references.
    struct Object {
        std::uint8_t type = 0, low = 0;
        std::uint64_t length = 0;  // count of elements, bytes or code units
        std::size_t payload = 0;   // offset after the marker and length
        std::size_t end = 0;
    };

    // Succeeds when the object fills its range exactly, so ref, text and tree can read the payload
    // without further bounds checks. The index itself is not tested and must be below count().
    bool object(std::uint64_t index, Object& o) const {
        std::size_t p = offsets_[index];
        o.end = offsets_[index + 1];
        const std::uint8_t m = byte(p++);
        o.type = m & 0xF0;
        o.low = m & 0x0F;
        o.length = o.low;
        // For these types a low nibble of 15 means that the count follows as an integer object;
        // for the others it has no such meaning and the switch below refuses it.
        if (o.low == 0x0F && (o.type == kData || o.type == kASCII || o.type == kUTF16 || o.type == kArray ||
                              o.type == kDictionary)) {
            if (p >= o.end) return false;
            const std::uint8_t lm = byte(p++);
            if ((lm & 0xF0) != kInteger || (lm & 0x0F) > 3) return false;
            const int n = 1 << (lm & 0x0F);
            if (p + static_cast<std::size_t>(n) > o.end) return false;
            o.length = bigEndian(p, n);
            p += static_cast<std::size_t>(n);
        }
        o.payload = p;
        const std::uint64_t room = o.end - p;
        switch (o.type) {
        // Of the simple values, false (8) and true (9) are accepted.
        case 0x00: return (o.low == 0x08 || o.low == 0x09) && room == 0;
        case kInteger: return o.low <= 3 && room == (1u << o.low);
        case kReal: return o.low == 3 && room == 8;
        case kDate: return o.low == 3 && room == 8;
        case kUID: return oneOf(o.low + 1, {1, 2, 4, 8}) && room == o.low + 1u;
        case kData:
        case kASCII: return room == o.length;
        // Comparing with room / 2 first keeps the doubling from wrapping: a length of 2^63 + 1
        // doubled would become 2 and could match a two-byte payload. Arrays and dictionaries are
        // guarded alike.
        case kUTF16: return o.length <= room / 2 && room == o.length * 2;
        case kArray: return o.length <= room / refSize_ && room == o.length * refSize_;
        case kDictionary: return o.length <= room / (2 * refSize_) && room == o.length * 2 * refSize_;
        default: return false;
        }
    }

    // For a dictionary, i below length is a key's reference and length + i that of its value. The
    // object must have passed object(), and i is not tested.
    std::uint64_t ref(const Object& o, std::uint64_t i) const {
        return bigEndian(o.payload + i * static_cast<std::uint64_t>(refSize_), refSize_);
    }

    // Yields UTF-8 and refuses what writableText would not have let out: NUL and, in UTF-16,
    // surrogates without a partner. After false, `out` may hold part of the text.
    bool text(std::uint64_t index, std::string& out) const {
        Object o;
        if (!object(index, o)) return false;
        if (o.type == kASCII) {
            out.assign(bytes_.data() + o.payload, o.length);
            return std::all_of(out.begin(), out.end(), [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
        }
        if (o.type != kUTF16) return false;
        out.clear();
        for (std::uint64_t i = 0; i < o.length; ++i) {
            std::uint32_t code = static_cast<std::uint32_t>(bigEndian(o.payload + 2 * i, 2));
            if (code >= 0xDC00 && code < 0xE000) return false;
            if (code >= 0xD800 && code < 0xDC00) {
                // The pair's second unit is consumed here as well; a first half at the very end
                // has no partner.
                if (++i == o.length) return false;
                const auto low = static_cast<std::uint32_t>(bigEndian(o.payload + 2 * i, 2));
                if (low < 0xDC00 || low >= 0xE000) return false;
                // Reverses the split in Writer::text: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (code == 0) return false;
            if (code < 0x80) {
                out.push_back(static_cast<char>(code));
            } else if (code < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (code >> 18)));
                out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
        }
        return true;
    }

    // A key's text: a view of the file where it is ASCII, else decoded into a string kept in `decoded`.
    bool key(std::uint64_t index, std::deque<std::string>& decoded, std::string_view& out) const {
        Object o;
        if (!object(index, o)) return false;
        if (o.type == kASCII) {
            out = bytes_.substr(o.payload, o.length);
            return std::all_of(out.begin(), out.end(), [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
        }
        // The views handed out rely on a deque: emplace_back leaves earlier strings in place,
        // whereas a growing vector would move them and invalidate views into short ones.
        if (!text(index, decoded.emplace_back())) return false;
        out = decoded.back();
        return true;
    }

    // The digest of objects [from, to]: their bytes, with references counted from `from`. Checks that
    // every reference points back into the range, so that the objects form a tree of their own.
    bool digest(std::uint64_t from, std::uint64_t to, std::uint64_t& result) const {
        Digest d;
        // The same value written with another reference size gets another digest; decodeInto then
        // decodes it and finds by comparison that it is unchanged.
        d.add(static_cast<std::uint64_t>(refSize_));
        for (std::uint64_t i = from; i <= to; ++i) {
            Object o;
            if (!object(i, o)) return false;
            if (o.type != kArray && o.type != kDictionary) {
                d.add(bytes_.data() + offsets_[i], o.end - offsets_[i]);
                continue;
            }
            // Just the marker and count of a container; the raw bytes of its references depend on
            // where the value sits in the file.
            d.add(bytes_.data() + offsets_[i], o.payload - offsets_[i]);
            const std::uint64_t refs = o.type == kArray ? o.length : 2 * o.length;
            for (std::uint64_t k = 0; k < refs; ++k) {
                const std::uint64_t r = ref(o, k);
                // Pointing strictly backwards rules out cycles, and staying at or above `from`
                // keeps other keys' objects out.
                if (r < from || r >= i) return false;
                // In a range starting at 10, a reference to 12 adds 2, the same as it would
                // anywhere else in a file.
                d.add(r - from);
            }
        }
        result = d.h;
        return true;
    }

    // Decodes the tree of objects [from, to] whose root is `to`; each object is used exactly once.
    std::optional<PlistValue> tree(std::uint64_t from, std::uint64_t to, std::size_t maxDepth) const {
        struct Slot {
            std::optional<PlistValue> value;
            // The height of the tree below this object: 1 for a scalar or an empty container.
            std::size_t depth = 1;
        };
        // Children precede their containers, so one forward pass with a slot per object builds the
        // tree without recursion. Needs from <= to.
        std::vector<Slot> slots(to - from + 1);
        // Moves a child out of its slot and raises the container's depth to at least one more than
        // the child's. The emptied slot makes a second reference to the same object fail.
        auto take = [&](std::uint64_t i, std::uint64_t r, std::size_t& depth) -> std::optional<PlistValue> {
            if (r < from || r >= i) return std::nullopt;
            Slot& s = slots[r - from];
            if (!s.value) return std::nullopt;
            depth = std::max(depth, s.depth + 1);
            std::optional<PlistValue> v = std::move(s.value);
            // A moved-from optional still counts as holding a value, so it has to be reset to mark
            // the object as used.
            s.value.reset();
            return v;
        };
        for (std::uint64_t i = from; i <= to; ++i) {
            Object o;
            if (!object(i, o)) return std::nullopt;
            Slot& slot = slots[i - from];
            const char* p = bytes_.data() + o.payload;
            switch (o.type) {
            case 0x00: slot.value = PlistValue(o.low == 0x09); break;
            case kInteger: {
                const std::uint64_t raw = bigEndian(o.payload, 1 << o.low);
                slot.value = PlistValue(static_cast<std::int64_t>(raw)); // 8 bytes are signed, fewer never are
                break;
            }
            case kReal:
            case kDate: {
                const std::uint64_t raw = bigEndian(o.payload, 8);
                double d;
                std::memcpy(&d, &raw, sizeof d);
                slot.value = o.type == kReal ? PlistValue(d) : PlistValue(PlistDate{d});
                break;
            }
            case kUID: slot.value = PlistValue(PlistUID{bigEndian(o.payload, o.low + 1)}); break;
            case kData: slot.value = PlistValue(PlistData(p, p + o.length)); break;
            case kASCII:
            case kUTF16: {
                std::string s;
                if (!text(i, s)) return std::nullopt;
                slot.value = PlistValue(std::move(s));
                break;
            }
            case kArray: {
                PlistArray array;
                // object() has matched the length against the bytes present, so a damaged count
                // cannot ask for more than the file could hold.
                array.reserve(o.length);
                for (std::uint64_t k = 0; k < o.length; ++k) {
                    auto element = take(i, ref(o, k), slot.depth);
                    if (!element) return std::nullopt;
                    array.push_back(std::move(*element));
                }
                slot.value = PlistValue(std::move(array));
                break;
            }
            case kDictionary: {
                PlistDict dict;
                for (std::uint64_t k = 0; k < o.length; ++k) {
                    // A key adds nothing to the nesting, just as Writer::value does not count it.
                    std::size_t ignored = 0;
                    auto key = take(i, ref(o, k), ignored);
                    auto element = take(i, ref(o, o.length + k), slot.depth);
                    if (!key || !element || !key->isString()) return std::nullopt;
                    // A repeated key makes emplace fail, and with it the whole decoding.
                    if (!dict.emplace(std::move(*key->asString()), std::move(*element)).second) return std::nullopt;
                }
                slot.value = PlistValue(std::move(dict));
                break;
            }
            default: return std::nullopt;
            }
            if (slot.depth > maxDepth) return std::nullopt;
        }
        for (std::size_t k = 0; k + 1 < slots.size(); ++k)
            if (slots[k].value) return std::nullopt; // an object nobody contains
        return std::move(slots.back().value);
    }

private:
    static bool oneOf(int v, std::initializer_list<int> list) {
        return std::find(list.begin(), list.end(), v) != list.end();
    }
    std::uint8_t byte(std::size_t p) const { return static_cast<std::uint8_t>(bytes_[p]); }
    // Does no bounds check; callers have established that the n bytes at p exist, open() by the
    // file's length and the others through object().
    std::uint64_t bigEndian(std::size_t p, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | byte(p + static_cast<std::size_t>(i));
        return v;
    }

    std::string_view bytes_;
    // Object starts by index, closed by the end of the last object.
    std::vector<std::uint64_t> offsets_;
    int refSize_ = 1;
};

} // namespace

// Walks contents and segments side by side twice: first to drop old keys and count objects, which
// fixes the reference size, then to encode what is lacking. The segments are joined after that,
// and `digests` changes last, once no value can be refused any more.
std::string encodeContents(const Contents& contents, Digests& digests, Encoding* kept) {
    // Without `kept` the segments live for this call, and every key is encoded.
    Encoding local;
    Encoding& encoding = kept ? *kept : local;
    auto& segments = encoding.segments;
    // What is kept for keys that are gone goes; the rest is used where it still encodes the value.
    // Both maps are sorted alike and walked together.
    std::size_t objects = 1;
    {
        auto it = segments.begin();
        for (const auto& [key, value] : contents) {
            while (it != segments.end() && it->first < key) it = segments.erase(it);
            // Comparing pointers is enough because shared values are not changed in place; an
            // equal value held by another pointer is encoded anew.
            const bool usable = it != segments.end() && it->first == key && it->second.value == value;
            // A segment has one offset per object, its key included, which matches 1 +
            // objectCount.
            objects += usable ? it->second.offsets.size() : 1 + objectCount(*value);
            if (it != segments.end() && it->first == key) ++it;
        }
        segments.erase(it, segments.end());
    }
    // References of another size make every segment unusable.
    if (refSizeFor(objects) != encoding.refSize) {
        // Going from 256 to 257 objects, for instance, widens references from one byte to two, and
        // all keys are encoded again. A new Encoding, with size 0, also gets its size here.
        segments.clear();
        encoding.refSize = refSizeFor(objects);
    }
    std::string bytes;
    std::vector<std::uint64_t> keys, values;
    try {
        auto it = segments.begin();
        for (const auto& [key, value] : contents) {
            // The first walk left no key in segments that contents lacks, so the iterator stands
            // at this key or at a later one.
            const bool present = it != segments.end() && it->first == key;
            if (present && it->second.value == value) {
                ++it;
                continue;
            }
            Segment s;
            Writer writer(encoding.refSize, s.refs);
            // The key must be written first: as object 0 it is what the segment's references count
            // from, and the digest below leaves it out by starting at 1.
            writer.text(key);
            writer.value(*value, 2);
            writer.take(s);
            s.value = value;
            // Its digest as a reader finds it in the file: the value's objects, references counted
            // from the first of them.
            Reader reader;
            reader.segment(s, encoding.refSize);
            if (!reader.digest(1, reader.count() - 1, s.digest)) writeFailure();
            if (present) {
                it->second = std::move(s);
                ++it;
            } else {
                // The iterator is at the next greater key, which is the right hint, and it stays
                // valid for the following round.
                segments.emplace_hint(it, key, std::move(s));
            }
        }
        Writer writer(objects);
        keys.reserve(contents.size());
        values.reserve(contents.size());
        // By now segments has exactly the keys of contents. Their sorted order is what decodeInto
        // demands of a file.
        for (const auto& [key, segment] : segments) {
            const auto [k, v] = writer.segment(segment);
            keys.push_back(k);
            values.push_back(v);
        }
        bytes = writer.finish(keys, values);
    } catch (...) {
        segments.clear(); // some may lack their digests
        throw;
    }
    // The digests brought up to the segments in place: most are unchanged.
    auto d = digests.begin();
    // Digests of keys passed over on the way no longer belong to any content and are erased, as
    // are those left after the last key.
    for (const auto& [key, segment] : segments) {
        while (d != digests.end() && d->first < key) d = digests.erase(d);
        if (d != digests.end() && d->first == key) d->second = segment.digest;
        else d = digests.emplace_hint(d, key, segment.digest);
        ++d;
    }
    digests.erase(d, digests.end());
    return bytes;
}

// Runs through the sorted keys twice: first to check and decode against the held maps without
// changing them, then to merge the result into both.
bool decodeInto(std::string_view bytes, Contents& contents, Digests& digests) {
    Reader reader;
    if (!reader.open(bytes)) return false;
    const std::uint64_t top = reader.count() - 1;
    Reader::Object o;
    if (!reader.object(top, o) || o.type != kDictionary) return false;
    // Every key is read and checked and what changed decoded before either map is touched, so that
    // damage found late leaves both as they were.
    struct Key {
        // Points into the file's bytes or into decodedNames, so both have to outlive this list.
        std::string_view name;
        std::uint64_t digest = 0;
        SharedValue value; // null: the value held stays
    };
    std::vector<Key> keys(o.length);
    std::deque<std::string> decodedNames;
    // Keys come sorted from the writer, so what is held is walked alongside.
    auto held = contents.begin();
    auto heldDigest = digests.begin();
    std::uint64_t next = 0; // each key right after the value before it
    for (std::uint64_t k = 0; k < o.length; ++k) {
        Key& key = keys[k];
        // Key references fill the first half of the dictionary's payload, value references the
        // second.
        const std::uint64_t keyIndex = reader.ref(o, k), valueIndex = reader.ref(o, o.length + k);
        // The index tests come first because key() and digest() look up offsets without checking.
        // With a key at 0 whose value has three objects, valueIndex is 3 and the next key must be
        // 4.
        if (keyIndex != next || valueIndex <= keyIndex || valueIndex >= top ||
            !reader.key(keyIndex, decodedNames, key.name) || !reader.digest(keyIndex + 1, valueIndex, key.digest))
            return false;
        next = valueIndex + 1;
        if (k > 0 && !(keys[k - 1].name < key.name)) return false; // unsorted or repeated
        while (held != contents.end() && std::string_view(held->first) < key.name) ++held;
        while (heldDigest != digests.end() && std::string_view(heldDigest->first) < key.name) ++heldDigest;
        const bool known = held != contents.end() && held->first == key.name;
        // A matching digest counts only when contents holds the key too. A null value means that
        // the held one stays, so a key without one must be decoded.
        if (known && heldDigest != digests.end() && heldDigest->first == key.name && heldDigest->second == key.digest)
            continue;
        // The top dictionary is the first level of nesting.
        auto decoded = reader.tree(keyIndex + 1, valueIndex, plist::kMaxDepth - 1);
        if (!decoded) return false;
        // Encoded apart from where it was, an unchanged value stays the one already shared.
        if (!known || !sameValue(*held->second, *decoded)) key.value = std::make_shared<const PlistValue>(std::move(*decoded));
    }
    // Objects between the last value and the top dictionary would belong to no key. An empty store
    // has its top at index 0, passes, and empties both maps below.
    if (next != top) return false;

    auto c = contents.begin();
    auto d = digests.begin();
    for (Key& key : keys) {
        while (c != contents.end() && std::string_view(c->first) < key.name) c = contents.erase(c);
        if (c != contents.end() && c->first == key.name) {
            if (key.value) c->second = std::move(key.value);
        } else {
            // A key missing from contents was decoded in the first pass, so the pointer stored
            // here is not null.
            c = contents.emplace_hint(c, std::string(key.name), std::move(key.value));
        }
        ++c;
        while (d != digests.end() && std::string_view(d->first) < key.name) d = digests.erase(d);
        // Updated even where the value stayed, as the digest can change with the reference size
        // alone.
        if (d != digests.end() && d->first == key.name) d->second = key.digest;
        else d = digests.emplace_hint(d, std::string(key.name), key.digest);
        ++d;
    }
    // What remains sorts after the file's last key and is gone from the store.
    contents.erase(c, contents.end());
    digests.erase(d, digests.end());
    return true;
}

} // namespace tarnvik::platform::store_detail
