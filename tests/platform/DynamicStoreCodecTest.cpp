/*
 * Checks the store's own binary encoder and its decoder, which updates contents in place, against
 * the general property list code. Contents maps keys to shared, immutable values, and Digests
 * travels beside it so that a decode can tell which values have a changed encoding. One sample of
 * many value shapes goes through a round trip, a decode over older contents, a series of encodes
 * that reuse an Encoding, and input the decoder must refuse without touching what it was given.
 */
#include "platform/DynamicStoreBackend.h"
#include "platform/DynamicStoreCodec.h"
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnvik;
using namespace tarnvik::platform::store_detail;

namespace {

// Gives each value a shared_ptr of its own, so equal pointers in two Contents later show that a
// value was kept and not decoded again.
Contents shared(const PlistDict& dict) {
    Contents out;
    for (const auto& [key, value] : dict) out.emplace(key, std::make_shared<const PlistValue>(value));
    return out;
}

// Copies the values out so that two maps compare by value; comparing two Contents compares their
// pointers.
PlistDict plain(const Contents& contents) {
    PlistDict out;
    for (const auto& [key, value] : contents) out.emplace(key, *value);
    return out;
}

// Every type, both string forms, lengths past the short form, and more objects than one-byte
// references reach.
PlistDict sample() {
    PlistArray many;
    // The numbers differ, so there are over 255 objects even if equal values were written once.
    // The largest, 299 * 1000003 = 299000897, still fits an int.
    for (int i = 0; i < 300; ++i) many.emplace_back(i * 1000003);
    PlistArray numbers;
    // These sit at the edges of the integer widths: 255 is the last to fit one byte, 256 needs
    // two, 65536 four and 1 << 40 eight. Negative numbers take eight bytes in the binary format.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65536},
                           std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()})
        numbers.emplace_back(n);
    numbers.emplace_back(0.5);
    numbers.emplace_back(-2.25);
    numbers.emplace_back(true);
    numbers.emplace_back(false);
    PlistArray texts;
    for (const char* t : {"", "plain", "Zürich – 東京 \xF0\x9F\x9B\xB0"}) texts.emplace_back(t);
    // From 15 on, a length no longer fits the low half of the marker byte and is written as a
    // number after it. The 20 data bytes further down take that path too.
    texts.emplace_back(std::string(40, 'x'));
    PlistDict ipv4;
    ipv4["Addresses"] = PlistArray(1, PlistValue("10.8.0.2"));
    ipv4["OverridePrimary"] = 1;
    ipv4["InterfaceName"] = "utun4";
    PlistDict other;
    other["Date"] = PlistDate{-12.5};
    other["Data"] = PlistValue::data(std::string(20, '\x7f'));
    other["UID"] = PlistUID{70000};
    other["Empty"] = PlistDict{};
    other["None"] = PlistArray{};
    PlistDict out;
    out["State:/Network/Service/A/IPv4"] = std::move(ipv4);
    out["State:/Text"] = std::move(texts);
    out["State:/Numbers"] = std::move(numbers);
    out["State:/Other"] = std::move(other);
    out["State:/Many"] = std::move(many);
    // A key outside ASCII is stored as UTF-16, so keys as well as values cover both string forms.
    out["Setup:/Ünicode key"] = "value";
    return out;
}

TEST(DynamicStoreCodec, WhatItWritesEveryReaderReadsAsWritten) {
    const Contents contents = shared(sample());
    Digests digests;
    const std::string bytes = encodeContents(contents, digests);
    EXPECT_EQ(plist::parse(bytes), PlistValue(sample())); // the general parse, as other readers use
    EXPECT_EQ(digests.size(), contents.size());

    Contents decoded;
    Digests read;
    ASSERT_TRUE(decodeInto(bytes, decoded, read));
    EXPECT_EQ(plain(decoded), sample());
    // A reader must arrive at the digests the encoder reported, or it would take values for
    // changed that are not.
    EXPECT_EQ(read, digests);
    for (const auto& [key, value] : decoded) EXPECT_TRUE(sameValue(*value, *contents.at(key))) << key; // types kept

    Digests none;
    // The length 3 is passed because a plain literal would end at the NUL, leaving the valid text
    // "a".
    EXPECT_THROW(encodeContents(shared({{"K", std::string("a\0b", 3)}}), none), PlatformError);
}

TEST(DynamicStoreCodec, OnlyTheChangedValueIsDecodedAgain) {
    const Contents before = shared(sample());
    Digests beforeDigests;
    encodeContents(before, beforeDigests);

    Contents after = before;
    after["State:/Network/Service/A/IPv4"] = std::make_shared<const PlistValue>(PlistDict{{"OverridePrimary", 0}});
    after["State:/B"] = std::make_shared<const PlistValue>(7); // sorts before later keys and moves them
    after.erase("State:/Text");
    Digests written;
    const std::string bytes = encodeContents(after, written);

    // Starts from the old values with their digests, like a reader that has already taken in the
    // previous file.
    Contents decoded = before;
    Digests digests = beforeDigests;
    ASSERT_TRUE(decodeInto(bytes, decoded, digests));
    EXPECT_EQ(plain(decoded), plain(after));
    EXPECT_EQ(digests, written);
    // The State keys here sort behind State:/B, so their objects have new numbers in these bytes,
    // and the values must be recognised as unchanged all the same.
    for (const char* unchanged : {"State:/Numbers", "State:/Other", "State:/Many", "Setup:/Ünicode key"})
        EXPECT_EQ(decoded.at(unchanged), before.at(unchanged)) << unchanged; // the same shared value
    EXPECT_NE(decoded.at("State:/Network/Service/A/IPv4"), before.at("State:/Network/Service/A/IPv4"));
}

// A writer that keeps its encoding between writes must write what one encoding everything anew
// writes, whatever changed in between.
TEST(DynamicStoreCodec, AKeptEncodingWritesWhatAFreshOneWrites) {
    Contents contents = shared(sample());
    Encoding kept;
    // Makes a new object even for an equal value, so the kept encoding cannot rely on the pointer
    // being the same and must still give the same bytes.
    const auto change = [&](const char* key, PlistValue value) {
        contents[key] = std::make_shared<const PlistValue>(std::move(value));
    };
    // With an object for each element, 70000 is more than a two-byte reference can number. The
    // format has one reference width for the whole file, so changing this one value affects how
    // the others are written.
    PlistArray few(200, PlistValue(1)), more(70000, PlistValue(2));
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"first write", [] {}},
        {"nothing changed", [] {}},
        {"one value", [&] { change("State:/Network/Service/A/IPv4", PlistDict{{"OverridePrimary", 0}}); }},
        {"a key before the others", [&] { change("Setup:/A", PlistArray{1, 2}); }},
        {"a key removed", [&] { contents.erase("State:/Text"); }},
        {"equal value, new object", [&] { change("Setup:/A", PlistArray{1, 2}); }},
        {"four-byte references", [&] { change("State:/Many", more); }},
        {"two-byte references again", [&] { change("State:/Many", few); }},
        {"one-byte references", [&] { contents = shared({{"K", PlistArray{1}}, {"L", "x"}}); }},
    };
    // The steps build on each other, since contents and kept carry over from one to the next;
    // reordering them changes what is tested.
    for (const auto& [name, step] : steps) {
        step();
        Digests digests, freshDigests;
        const std::string bytes = encodeContents(contents, digests, &kept);
        EXPECT_EQ(bytes, encodeContents(contents, freshDigests)) << name;
        EXPECT_EQ(digests, freshDigests) << name;
        // Holds after removals as well, so the segment of a key that is gone must be dropped.
        EXPECT_EQ(kept.segments.size(), contents.size()) << name;
    }

    // A write that fails leaves nothing behind that a later one would copy.
    change("Bad", std::string("a\0b", 3));
    Digests digests, freshDigests;
    EXPECT_THROW(encodeContents(contents, digests, &kept), PlatformError);
    contents.erase("Bad");
    // K has to be encoded anew while L is unchanged, so the write after the failure meets both
    // kinds of value.
    change("K", PlistArray{3});
    EXPECT_EQ(encodeContents(contents, digests, &kept), encodeContents(contents, freshDigests));
    EXPECT_EQ(digests, freshDigests);
}

TEST(DynamicStoreCodec, OtherLayoutsAndDamageAreLeftToTheGeneralParse) {
    Digests digests;
    const std::string bytes = encodeContents(shared(sample()), digests);
    // "K", 1, [1], the top dictionary: the array's reference, at byte 13, made to point at itself.
    std::string forward = encodeContents(shared({{"K", PlistArray{1}}}), digests);
    // After the 8 header bytes come the text K (2 bytes), the number 1 (2 bytes) and the array
    // marker, so the reference is byte 8 + 2 + 2 + 1 = 13. It names object 1; the array itself is
    // object 2.
    ASSERT_EQ(forward.substr(8, 6), std::string("\x51K\x10\x01\xA1\x01", 6));
    forward[13] = 2;
    // A text of the last key's value made to hold a NUL: found only after the keys before it.
    std::string late = bytes;
    ASSERT_NE(late.find("plain"), std::string::npos);
    late[late.find("plain") + 1] = '\0';

    // The first two are whole property lists in another layout, the rest are damaged. All get the
    // same false, so only the general parse can tell them apart.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"general writer", plist::toBinary(PlistValue(sample()))},
        {"XML", plist::toXML(PlistValue(sample()))},
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"header only", "bplist00"},
        {"trailer damaged", bytes.substr(0, bytes.size() - 8) + std::string(8, '\xff')},
        {"reference forward", forward},
        {"damage in the last value", late},
    };
    // What the reader held stays as it was: it is decoded into in place.
    const Contents held = shared({{"Setup:/A", 1}, {"State:/Numbers", 2}});
    Digests heldDigests;
    encodeContents(held, heldDigests);
    for (const auto& [name, input] : cases) {
        Contents contents = held;
        Digests read = heldDigests;
        EXPECT_FALSE(decodeInto(input, contents, read)) << name;
        // Compares pointers, so replacing a held value by an equal copy would fail here too.
        EXPECT_EQ(contents, held) << name;
        EXPECT_EQ(read, heldDigests) << name;
    }
}

} // namespace
