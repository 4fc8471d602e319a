// Hostile bytes for the checked parse: each must end in the parse error, never a crash or a hang.
#include "platform/PlistCodec.h"
#include "platform/PlistInputCheck.h"
#include "support/BinaryPlist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarnvik;
using namespace tarnvik::testing::bplist;

namespace {

// Arrays nested `depth` deep, innermost empty.
std::string nestedBinary(std::size_t depth) {
    // Object i refers to object i + 1, so depth 3 gives array({1}), array({2}), array({}). The
    // test i + 1 < depth, rather than i < depth - 1, keeps a depth of 0 from wrapping round; it
    // then yields one empty array.
    std::vector<BinaryObject> objects;
    for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back(array({i + 1}));
    objects.push_back(array({}));
    return binary(objects);
}

// Repeats open and close as plain text, so an open fragment may carry more than a tag, such as the
// key a nested dictionary needs before its value.
std::string nestedXML(std::size_t depth, const std::string& open = "<array>", const std::string& close = "</array>") {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s + "</plist>";
}

// The nesting depth whose XML just fits under the size cap.
std::size_t capDepth(const std::string& open, const std::string& close) {
    // The 100 bytes held back cover the 68 that nestedXML puts around the nesting. A document over
    // the cap would be refused for its size and prove nothing about depth.
    return (plist::kMaxBytes - 100) / (open.size() + close.size());
}

// Each array refers to the next one twice: 2^levels nodes once expanded.
std::string expansionBomb(std::size_t levels) {
    std::vector<BinaryObject> objects;
    // The file grows by one object a level while the expanded tree doubles: with levels 2,
    // array({1, 1}) and array({2, 2}) over one string stand for 1 + 2 + 4 = 7 nodes.
    for (std::size_t i = 0; i < levels; ++i) objects.push_back(array({i + 1, i + 1}));
    objects.push_back(ascii("x"));
    return binary(objects);
}

// Counts the value itself and descends into arrays only, so a dictionary counts as one node
// whatever it holds. It recurses once per level and is meant for trees the parser has already
// accepted.
std::size_t countNodes(const PlistValue& v) {
    std::size_t n = 1;
    if (auto a = v.asArray())
        for (const auto& e : *a) n += countNodes(e);
    return n;
}

// Acceptance and a PlatformError with other text both fail the test, labelled with what. An
// exception of another type is not caught here and ends the calling test as a failure.
void expectParseError(const std::string& bytes, const std::string& what) {
    try {
        plist::parse(bytes);
        ADD_FAILURE() << "accepted: " << what;
    } catch (const PlatformError& e) {
        EXPECT_STREQ(e.what(), plist::kParseError) << what;
    }
}

TEST(PlistHostileInput, GeneratedBinaryFixturesAreWellFormed) {
    // The writer above produces what the parser accepts, so the failures below are the fault's.
    PlistValue v = plist::parse(binary({dict({1}, {2}), ascii("key"), utf16({0x6771, 0xD83D, 0xDE00})}));
    // The last two UTF-16 units form one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // which is F0 9F 98 80 in UTF-8. Object 0 is the root unless the options say otherwise.
    EXPECT_EQ(v, PlistValue(PlistDict{{"key", "\xE6\x9D\xB1\xF0\x9F\x98\x80"}}));
}

TEST(PlistHostileInput, EveryTruncationOfABinaryListFails) {
    std::string whole = plist::toBinary(PlistDict{{"a", PlistArray{1, "two", 3.5}}, {"b", PlistValue::data("xyz")}});
    ASSERT_NO_THROW(plist::parse(whole));
    // Starts with the empty input and ends one byte short of the whole. A binary property list is
    // located from the trailer in its last 32 bytes, so even the shortest cut shifts everything
    // read from there.
    for (std::size_t n = 0; n < whole.size(); ++n) expectParseError(whole.substr(0, n), "prefix " + std::to_string(n));
}

TEST(PlistHostileInput, NestingBeyondTheLimitFailsInBothFormats) {
    // Exactly kMaxDepth nested arrays must pass and one more must fail, which pins the limit from
    // both sides and to the same count in both formats.
    EXPECT_NO_THROW(plist::parse(nestedBinary(plist::kMaxDepth)));
    EXPECT_NO_THROW(plist::parse(nestedXML(plist::kMaxDepth)));
    expectParseError(nestedBinary(plist::kMaxDepth + 1), "binary, one too deep");
    expectParseError(nestedXML(plist::kMaxDepth + 1), "XML, one too deep");
    expectParseError(nestedBinary(100000), "binary, 100000 deep");
    expectParseError(nestedXML(100000), "XML, 100000 deep");
    expectParseError(nestedXML(100000, "<dict><key>k</key>", "</dict>"), "XML dictionaries, 100000 deep");
    // As deep as the size cap allows: deep enough to exhaust libplist's stack when it frees the tree.
    expectParseError(nestedXML(capDepth("<array>", "</array>")), "XML, as deep as fits");
}

TEST(PlistHostileInput, NestingHiddenFromAShallowScanFails) {
    // Each of these reads as deeply nested arrays to an XML reader that honours quotes and comments.
    const struct {
        // Each row's open is repeated for every level. A scan that ignores quotes sees <array
        // x="</array>"> as opened and closed again and stays at a shallow count, while a reader
        // that honours them goes one level deeper each time.
        const char* open;
        const char* close;
        const char* what;
    } cases[] = {
        {"<array x=\"/>\">", "</array>", "self-closing slash inside quotes"},
        {"<array x=\"</array>\">", "</array>", "closing tag inside quotes"},
        {"<array><!--</array>-->", "</array>", "closing tag inside a comment"},
        {"<array><![CDATA[</array>]]>", "</array>", "closing tag inside CDATA"},
        {"<array><?pi </array>?>", "</array>", "closing tag inside an instruction"},
        {"<array><!DOCTYPE </array>>", "</array>", "closing tag inside a declaration"},
    };
    // The depth comes from the row's own tag lengths: the first row takes 14 + 8 = 22 bytes a
    // level, so each document nests as deep as the size cap lets that row go.
    for (const auto& c : cases) expectParseError(nestedXML(capDepth(c.open, c.close), c.open, c.close), c.what);
}

TEST(PlistHostileInput, SharedReferencesAreCountedOnceExpanded) {
    PlistValue shared = plist::parse(expansionBomb(10));
    // Ten levels of arrays give 1 + 2 + ... + 512 = 1023 nodes and the string appears 1024 times,
    // 2047 in all. Sharing is therefore legal as long as the expanded tree stays within the
    // limits.
    EXPECT_EQ(countNodes(shared), (std::size_t{1} << 11) - 1);
    expectParseError(expansionBomb(40), "2^40 nodes from 40 arrays");
    // One array fewer than the depth limit, so the refusal has to come from the expanded size and
    // not from nesting.
    expectParseError(expansionBomb(plist::kMaxDepth - 1), "bomb deeper than it is wide");
    // One long string referenced a million times.
    std::vector<std::uint64_t> refs(4096, 1);
    // 4096 references to 20000 bytes expand to 81,920,000 bytes in only 4097 nodes. A wide array
    // further down is accepted with 131073 nodes, so it is the byte total that must refuse this
    // one.
    expectParseError(binary({array(refs), ascii(std::string(20000, 'a'))}), "expanded bytes");
}

TEST(PlistHostileInput, BrokenObjectGraphsFail) {
    const struct {
        std::string bytes;
        const char* what;
    } cases[] = {
        {binary({array({0})}), "array containing itself"},
        {binary({array({1}), array({0})}), "two arrays in a cycle"},
        {binary({dict({1}, {0}), ascii("k")}), "dictionary containing itself"},
        {binary({array({5})}), "reference beyond the objects"},
        {binary({array({})}, {.root = 1}), "root beyond the objects"},
        // The offset table holds one entry more than the count admits, so the root's offset reads as valid.
        {binary({array({}), array({})}, {.root = 1, .extraObjects = -1}), "root equal to the object count"},
        {binary({array({})}, {.extraObjects = 1000}), "offset table beyond the file"},
        {binary({array({})}, {.offsetSize = 0}), "offset size 0"},
        {binary({array({})}, {.refSize = 9}), "reference size 9"},
        {binary({dict({1}, {1}), array({})}), "dictionary key that is not a string"},
        {binary({{"\x5F\x13" + bigEndian(1u << 30, 8), {}}}), "string longer than the file"},
        {binary({{"\xC1", {}}}), "set"},
        {binary({{"\x00", {}}}), "null"},
        {binary({{"\x21\x00\x00", {}}}), "two-byte real"},
        {binary({{"\x84\x00\x00\x00\x00\x00", {}}}), "five-byte UID"},
        {binary({{"\x33" + bigEndian(0x7FF0000000000000ull, 8), {}}}), "infinite date"},
    };
    for (const auto& c : cases) {
        // Refused before libplist reads the bytes, not by libplist afterwards.
        EXPECT_FALSE(plist::checkInput(c.bytes, plist::kMaxNodes, plist::kMaxExpandedBytes)) << c.what;
        // The same bytes then go through plist::parse, so that a refusal by the check also reaches
        // callers as the usual parse error.
        expectParseError(c.bytes, c.what);
    }
}

TEST(PlistHostileInput, IntegersOutsideSixtyFourSignedBitsFail) {
    // Marks a 16-byte integer, written below as two 8-byte halves with the high one first. A
    // reader that kept only the low half would take 2^64 for 0 and 2^64-1 for -1.
    const std::string wide = "\x14";
    EXPECT_EQ(plist::parse(binary({{wide + bigEndian(0, 8) + bigEndian(42, 8), {}}})), PlistValue(42));
    expectParseError(binary({{wide + bigEndian(1, 8) + bigEndian(0, 8), {}}}), "2^64 in 16 bytes");
    expectParseError(binary({{wide + bigEndian(0, 8) + bigEndian(~0ull, 8), {}}}), "2^64-1 in 16 bytes");
    // The first and third texts lie one beyond either end of the signed range, 2^63 and -2^63 - 1.
    // The last three have no digits, a doubled sign and a trailing letter, which a lenient
    // conversion could let through.
    for (const char* text : {"9223372036854775808", "18446744073709551615", "-9223372036854775809",
                             "-18446744073709551615", "99999999999999999999", "0x10000000000000000", "", "--5", "5x"})
        expectParseError(std::string("<plist><integer>") + text + "</integer></plist>", text);
    // The lowest value itself must pass. Reading the digits as a signed number and negating
    // afterwards would refuse it, since 2^63 has no signed 64-bit form.
    EXPECT_EQ(plist::parse("<plist><integer>-9223372036854775808</integer></plist>"),
              PlistValue(std::numeric_limits<std::int64_t>::min()));
}

// An overlong form spends more bytes than its code point needs: C0 AF would decode to 0x2F, a
// plain slash, and E0 9F BF to 0x7FF, which fits in two bytes. The same rules are tried on XML
// text, binary strings and dictionary keys, since a check on one path would not cover the others.
TEST(PlistHostileInput, InvalidUTF8Fails) {
    const struct {
        std::string bytes;
        const char* what;
    } cases[] = {
        {"<plist><string>\xFF</string></plist>", "XML string"},
        {"<plist><string>\xC0\xAF</string></plist>", "overlong form"},
        {"<plist><string>\xE0\x80\xAF</string></plist>", "overlong three-byte form"},
        {"<plist><string>\xE0\x9F\xBF</string></plist>", "overlong three-byte form just below U+0800"},
        {"<plist><string>\xF0\x8F\xBF\xBF</string></plist>", "overlong four-byte form"},
        {"<plist><string>\xF4\x90\x80\x80</string></plist>", "above U+10FFFF"},
        {"<plist><string>\xED\xA0\x80</string></plist>", "encoded surrogate"},
        {"<plist><dict><key>\xE2\x82</key><true/></dict></plist>", "XML key cut short"},
        {"<plist><string>a\0b</string></plist>", "NUL in XML"},
        {binary({ascii("\xC3")}), "binary string cut short"},
        {binary({ascii("\xE0\x80\xAF")}), "overlong three-byte form in a binary string"},
        {binary({ascii(std::string("a\0b", 3))}), "NUL in a binary string"},
        {binary({utf16({0xD800, 0x0041})}), "unpaired high surrogate"},
        {binary({utf16({0xDC00})}), "lone low surrogate"},
        {binary({dict({1}, {2}), ascii("\xFE"), ascii("v")}), "binary key"},
    };
    for (const auto& c : cases) expectParseError(c.bytes, c.what);
}

// The last text is the highest code point, U+10FFFF, next to F4 90 80 80 refused above; the others
// are U+0080, U+0800 and U+10000.
TEST(PlistHostileInput, ShortestFormsAtEachLengthAreAccepted) {
    // The smallest code point of each sequence length, beside the overlong forms refused above.
    for (const char* text : {"\xC2\x80", "\xE0\xA0\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_EQ(plist::parse(std::string("<plist><string>") + text + "</string></plist>"), PlistValue(text)) << text;
}

// Runs the parse on its own thread and gives up after `seconds`, so a slow decoder fails the test
// instead of holding the suite.
std::optional<PlistValue> parseWithin(std::string bytes, double seconds) {
    // Shared with the thread, which may still be parsing after this function has given up and
    // returned. The bytes are moved into the thread for the same reason.
    auto result = std::make_shared<std::promise<PlistValue>>();
    auto future = result->get_future();
    std::thread([result, bytes = std::move(bytes)] {
        try {
            result->set_value(plist::parse(bytes));
        } catch (...) {
            // An exception leaving the thread would end the whole process. Stored here, it is
            // rethrown by future.get() in the caller's thread.
            result->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(PlistHostileInput, WideArraysAndDictionariesDecodeInOnePass) {
    // Half a megabyte of references: a decoder that looks up each item from the start of its list
    // needs tens of seconds for either.
    const std::size_t n = 131072;
    // All 131072 items refer to object 1, the integer 7. Walking the list from its start for each
    // item would take about 131072 * 131072 / 2, or 8.6 billion, steps.
    std::vector<std::uint64_t> same(n, 1);
    auto wide = parseWithin(binary({array(same), {"\x10\x07", {}}}), 10);
    ASSERT_TRUE(wide) << "the array took longer than 10 s";
    ASSERT_EQ(wide->asArray()->size(), n);
    EXPECT_EQ(wide->asArray()->back(), PlistValue(7));

    // The dictionary, the value true, then its distinct keys.
    std::vector<std::uint64_t> keys;
    // Object 0 is only a placeholder for the root, because the dictionary needs the key numbers
    // and they exist only once the keys are added. The value true is object 1.
    std::vector<BinaryObject> objects{BinaryObject{}, {"\x09", {}}};
    for (std::size_t i = 0; i < n / 2; ++i) {
        // Taken before the push, the size is the number the new key will get: k0 becomes object 2.
        keys.push_back(objects.size());
        objects.push_back(ascii("k" + std::to_string(i)));
    }
    objects[0] = dict(keys, std::vector<std::uint64_t>(n / 2, 1));
    auto table = parseWithin(binary(objects), 10);
    ASSERT_TRUE(table) << "the dictionary took longer than 10 s";
    ASSERT_EQ(table->asDictionary()->size(), n / 2);
    // k65535 is the last of the n / 2 keys, so a list cut short or shifted shows here.
    EXPECT_EQ(table->asDictionary()->at("k65535"), PlistValue(true));
}

TEST(PlistHostileInput, RandomBuffersOfTenMegabytesFail) {
    // The fixed seed makes the same bytes on every run, so a failure can be repeated.
    std::mt19937_64 random(20261221);
    std::string noise(10 * 1000 * 1000, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    for (const std::string& prefix : {std::string(), std::string("bplist00"), std::string("<plist><array>")}) {
        // Dropping as many noise bytes as the prefix adds keeps each input at 10,000,000 bytes.
        // The prefixes lead the noise into the binary and the XML format.
        std::string bytes = prefix + noise.substr(prefix.size());
        expectParseError(bytes, "random after '" + prefix + "'");
    }
}

TEST(PlistHostileInput, InputAboveTheSizeCapFails) {
    // Well formed apart from its length, kMaxBytes plus 32 bytes of tags, so size is the only
    // ground for refusing it.
    std::string big = "<plist><string>" + std::string(plist::kMaxBytes, 'a') + "</string></plist>";
    expectParseError(big, "over the cap");
}

} // namespace

namespace {

// False covers both accepted input and any other PlatformError. The limit handler has to stand
// first: expectParseError catches the same refusals as PlatformError, so the general handler would
// swallow them.
bool refusedForALimit(const std::string& bytes) {
    try {
        plist::parse(bytes);
    } catch (const plist::PlistLimitError&) {
        return true;
    } catch (const PlatformError&) {
    }
    return false;
}

} // namespace

TEST(PlistHostileInput, LimitRefusalsAreToldApartFromMalformedBytes) {
    EXPECT_TRUE(refusedForALimit(expansionBomb(40)));
    EXPECT_TRUE(refusedForALimit(nestedBinary(plist::kMaxDepth + 1)));
    EXPECT_TRUE(refusedForALimit(nestedXML(plist::kMaxDepth + 1)));
    EXPECT_TRUE(refusedForALimit(std::string(plist::kMaxBytes + 1, ' ')));
    // A cycle counts as malformed, so it has to be recognised as one; merely following it until
    // the depth or node limit ran out would report the wrong kind.
    EXPECT_FALSE(refusedForALimit(binary({array({0})})));
    EXPECT_FALSE(refusedForALimit("<plist><array>"));
    // A limit refusal does not stick to the next, malformed input.
    EXPECT_FALSE(refusedForALimit("bplist00"));
}
