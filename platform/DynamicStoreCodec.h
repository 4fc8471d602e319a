#pragma once
// The shared store's file: a binary property list that every reader of property lists reads, in a
// layout of its own that this code writes and reads back quickly. Each key is followed by its
// value, every object comes after the objects it contains and none is shared, so a watcher can tell
// by a digest of each value's bytes which keys a change touched, and decodes only those.

#include "platform/PropertyList.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::platform::store_detail {

// The store's contents; values are shared, never changed in place.
using SharedValue = std::shared_ptr<const PlistValue>;
using Contents = std::map<std::string, SharedValue>;
// Per key, a digest of its value's encoding (independent of where in the file it sits).
using Digests = std::map<std::string, std::uint64_t>;

// One key's objects as a writer keeps them between writes: the key and then its value's objects,
// references counted from the key's own object, so that they can go anywhere in a file.
struct Segment {
    SharedValue value;                 // what they encode
    std::string bytes;
    std::vector<std::uint32_t> offsets; // of each object in `bytes`
    std::vector<std::uint32_t> refs;    // where in `bytes` a reference lies
    std::uint64_t digest = 0;
};
struct Encoding {
    int refSize = 0; // the size of a reference the segments were written with
    std::map<std::string, Segment> segments;
};

// The file's bytes; `digests` is brought up to every key's digest (in place: what it holds for keys
// left unchanged is not copied). Throws PlatformError with the text of plist::kWriteError for what
// plist::toBinary refuses too (text with NUL or invalid UTF-8, a date out of range, nesting too deep),
// leaving `digests` as it was. With `kept`, a key whose value is the one a segment there encodes is
// copied from it instead of encoded again, and `kept` is brought up to `contents`.
std::string encodeContents(const Contents& contents, Digests& digests, Encoding* kept = nullptr);

// Makes `contents` what bytes written by encodeContents hold, and `digests` their digests, changing
// only the keys that differ: a value whose digest equals the one `digests` holds for its key is kept
// without being decoded (`digests` must be those of `contents`, or lack the key). False for bytes in
// any other layout or damaged, and then neither is changed: the caller uses the checked general
// parse, which decides.
bool decodeInto(std::string_view bytes, Contents& contents, Digests& digests);

} // namespace tarnvik::platform::store_detail
