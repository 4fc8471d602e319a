/*
 * Checks that property lists survive writing and parsing as XML and as binary, and that unwritable
 * values and unreadable input end in PlatformError. A round trip goes from a PlistValue through
 * toXML or toBinary and back through parse, which accepts both formats without being told which it
 * gets. Where the value type's own equality is too lenient, sameTree does the comparing.
 */
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace tarnvik;

namespace {

// Equality that also keeps the types apart (the value type's own == compares numbers numerically).
bool sameTree(const PlistValue& a, const PlistValue& b) {
    // Keeps 1 and 1.0 apart. It also guarantees that b's accessors below return a value whenever
    // a's do.
    if (a.type() != b.type()) return false;
    if (auto x = a.asArray()) {
        const PlistArray& y = *b.asArray();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!sameTree((*x)[i], y[i])) return false;
        return true;
    }
    if (auto x = a.asDictionary()) {
        const PlistDict& y = *b.asDictionary();
        // With equal sizes, finding every key of x in y is enough to show that the key sets match.
        if (x->size() != y.size()) return false;
        for (const auto& [k, v] : *x) {
            auto it = y.find(k);
            if (it == y.end() || !sameTree(v, it->second)) return false;
        }
        return true;
    }
    return a == b;
}

// Holds values that a careless codec would merge or damage: 1 beside 1.0, a third that needs full
// double precision, the integer limits, text outside ASCII, and bytes with a leading NUL, hence
// the explicit length. The date has whole seconds because XML keeps no fraction.
PlistValue sample() {
    return PlistDict{
        {"flag", true},
        {"off", false},
        {"one", 1},
        {"oneReal", 1.0},
        {"third", 1.0 / 3},
        {"negative", -42},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"text", "Grüße, 東京 \xF0\x9F\x98\x80"},
        {"empty", ""},
        {"when", PlistDate{700000000}},
        {"bytes", PlistValue::data(std::string("\x00\xFF\x10", 3))},
        {"list", PlistArray{1, "two", PlistArray{}, PlistDict{}}},
        {"nested", PlistDict{{"inner", PlistDict{{"deep", PlistArray{false, 0, 0.0}}}}}},
    };
}

TEST(PlistCodec, XMLAndBinaryOfOneDictionaryDecodeEqual) {
    PlistValue original = sample();
    PlistValue fromXML = plist::parse(plist::toXML(original));
    PlistValue fromBinary = plist::parse(plist::toBinary(original));
    EXPECT_TRUE(sameTree(fromXML, original));
    EXPECT_TRUE(sameTree(fromBinary, original));
    EXPECT_TRUE(sameTree(fromXML, fromBinary));
    // And once more through the other format.
    EXPECT_TRUE(sameTree(plist::parse(plist::toBinary(fromXML)), original));
    EXPECT_TRUE(sameTree(plist::parse(plist::toXML(fromBinary)), original));
}

TEST(PlistCodec, BooleanIntegerAndRealStayApart) {
    // Runs the same checks on both writers through function pointers.
    for (auto write : {&plist::toXML, &plist::toBinary}) {
        PlistValue v = plist::parse(write(PlistArray{true, 1, 1.0, false, 0, 0.0}));
        const PlistArray& a = *v.asArray();
        ASSERT_EQ(a.size(), 6u);
        EXPECT_TRUE(a[0].isBoolean() && a[3].isBoolean());
        EXPECT_TRUE(a[1].isInteger() && a[4].isInteger());
        EXPECT_TRUE(a[2].isReal() && a[5].isReal());
    }
}

TEST(PlistCodec, SignedAnd64BitIntegersSurvive) {
    // Most values lie at or next to the edges of 8, 16 and 32 bits, where a wrong width or sign
    // extension shows. 2^53 + 1 is the first positive integer a double can't hold: passed through
    // one, 9007199254740993 would return as 9007199254740992.
    const std::int64_t values[] = {0, 1, -1, 127, 128, 255, 256, -129, 65535, 65536, -32769,
                                   (std::int64_t{1} << 31), -(std::int64_t{1} << 31) - 1,
                                   (std::int64_t{1} << 32), (std::int64_t{1} << 53) + 1,
                                   std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t n : values) {
        for (auto write : {&plist::toXML, &plist::toBinary}) {
            PlistValue v = plist::parse(write(PlistDict{{"n", n}}));
            const PlistValue* got = v.find("n");
            ASSERT_TRUE(got && got->isInteger()) << n;
            EXPECT_EQ(*got->asInteger(), n);
        }
    }
}

TEST(PlistCodec, DatesKeepTheirSign) {
    // Binary keeps microseconds; XML keeps whole seconds.
    for (double seconds : {0.0, 1.5, -1.5, -0.25, 0.25, -700000000.0, 700000000.125}) {
        PlistValue v = plist::parse(plist::toBinary(PlistArray{PlistDate{seconds}}));
        EXPECT_DOUBLE_EQ((*v.asArray())[0].asDate()->seconds, seconds);
    }
    PlistValue x = plist::parse(plist::toXML(PlistArray{PlistDate{-3600}, PlistDate{86400}}));
    EXPECT_EQ((*x.asArray())[0].asDate()->seconds, -3600);
    EXPECT_EQ((*x.asArray())[1].asDate()->seconds, 86400);
}

TEST(PlistCodec, UIDSurvivesBinaryAndBecomesItsDictionaryInXML) {
    PlistValue b = plist::parse(plist::toBinary(PlistArray{PlistUID{7}}));
    ASSERT_TRUE((*b.asArray())[0].isUID());
    EXPECT_EQ((*b.asArray())[0].asUID()->value, 7u);
    PlistValue x = plist::parse(plist::toXML(PlistArray{PlistUID{7}}));
    // XML has no element for a UID, so parsing gives back a plain dictionary and the original type
    // is not restored.
    EXPECT_TRUE(sameTree((*x.asArray())[0], PlistDict{{"CF$UID", 7}}));
}

// The root may be a bare string or number; no enclosing array or dictionary is needed.
TEST(PlistCodec, TopLevelScalarsParse) {
    EXPECT_TRUE(sameTree(plist::parse(plist::toXML("hello")), "hello"));
    EXPECT_TRUE(sameTree(plist::parse(plist::toBinary(5)), 5));
}

TEST(PlistCodec, UnwritableValuesThrow) {
    // In order: a NUL inside a string, a UTF-8 sequence cut after its first byte, the same kinds
    // of fault in keys, a date that is not a number, and one some 31,700 years away. Both writers
    // must refuse each of them.
    const PlistValue cases[] = {
        std::string("a\0b", 3),
        "\xC3",
        PlistDict{{std::string("k\0", 2), 1}},
        PlistDict{{"\xFF", 1}},
        PlistDate{std::numeric_limits<double>::quiet_NaN()},
        PlistDate{1e12},
    };
    for (const auto& value : cases) {
        EXPECT_THROW(plist::toXML(value), PlatformError);
        EXPECT_THROW(plist::toBinary(value), PlatformError);
    }
    PlistValue deep = PlistArray{};
    // Starts from one array and wraps it kMaxDepth times, giving kMaxDepth + 1 levels, one more
    // than the limit's own number.
    for (std::size_t i = 0; i < plist::kMaxDepth; ++i) deep = PlistArray{deep};
    EXPECT_THROW(plist::toBinary(deep), PlatformError);
}

TEST(PlistCodec, ParseFailuresCarryTheFixedSentence) {
    // The integer is 2^64 - 1, beyond the signed 64-bit range. The dictionary has a key without a
    // value and is never closed, and the last case is a binary header with nothing after it.
    const std::string cases[] = {
        "",
        "not a property list",
        "<plist><integer>18446744073709551615</integer></plist>",
        "<plist><dict><key>a</key></plist>",
        "bplist00",
    };
    for (const auto& bytes : cases) {
        try {
            plist::parse(bytes);
            // Reached only if parse returned. The try block is used instead of EXPECT_THROW
            // because the message is checked as well.
            ADD_FAILURE() << "parsed: " << bytes;
        } catch (const PlatformError& e) {
            EXPECT_STREQ(e.what(), plist::kParseError);
        }
    }
}

} // namespace
