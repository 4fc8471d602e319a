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

namespace tarnvik::platform::store_detail {

// The store's contents; values are shared, never changed in place.
using SharedValue = std::shared_ptr<const PlistValue>;
using Contents = std::map<std::string, SharedValue>;
// Per key, a digest of its value's encoding (independent of where in the file it sits).
using Digests = std::map<std::string, std::uint64_t>;

// The file's bytes; `digests` receives every key's digest. Throws PlatformError with the text of
// plist::kWriteError for what plist::toBinary refuses too (text with NUL or invalid UTF-8, a date
// out of range, nesting too deep).
std::string encodeContents(const Contents& contents, Digests& digests);

// Reads bytes written by encodeContents. A value whose digest equals the one in `beforeDigests` is
// taken from `before` without being decoded. nullopt for bytes in any other layout or damaged: the
// caller then uses the checked general parse, which decides.
std::optional<Contents> decodeContents(std::string_view bytes, const Contents& before, const Digests& beforeDigests,
                                       Digests& digests);

} // namespace tarnvik::platform::store_detail
