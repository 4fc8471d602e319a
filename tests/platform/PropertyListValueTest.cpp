/*
 * Checks equal() on pairs of optional property list values, one table row per rule. Numbers and
 * booleans compare by value across their types, also inside arrays and dictionaries, while
 * strings, data and absent values match only their own kind.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

TEST(PlistEqual, TableOfOptionalValues) {
    struct Case {
        std::optional<PlistValue> a, b;
        bool equal;
        const char* what;
    };
    // 9007199254740993 is 2^53 + 1 and rounds to 9007199254740992 as a double, so comparing both
    // sides as doubles would wrongly match them. In the dict keys row the second side has an extra
    // key, which a walk over the first side's keys alone would miss.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, "both absent"},
        {std::nullopt, PlistValue(""), false, "absent vs empty string"},
        {PlistValue(1), PlistValue(1.0), true, "1 and 1.0"},
        {PlistValue(0), PlistValue(false), true, "0 and false"},
        {PlistValue(1), PlistValue(true), true, "1 and true"},
        {PlistValue(2), PlistValue(true), false, "2 and true"},
        {PlistValue("1"), PlistValue(1), false, "string vs number"},
        {PlistValue(std::int64_t{9007199254740993}), PlistValue(9007199254740992.0), false, "beyond double precision"},
        {PlistValue(PlistArray{1, "a"}), PlistValue(PlistArray{1.0, "a"}), true, "arrays numerically"},
        {PlistValue(PlistArray{"a", "b"}), PlistValue(PlistArray{"b", "a"}), false, "array order"},
        {PlistValue(PlistDict{{"k", 1}}), PlistValue(PlistDict{{"k", 1.0}}), true, "dict values"},
        {PlistValue(PlistDict{{"k", 1}}), PlistValue(PlistDict{{"k", 1}, {"j", 2}}), false, "dict keys"},
        {PlistValue::data("ab"), PlistValue::data("ab"), true, "data"},
        {PlistValue::data("ab"), PlistValue("ab"), false, "data vs string"},
        {PlistValue(PlistDate{5}), PlistValue(PlistDate{5}), true, "dates"},
    };
    for (const auto& c : cases) EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;
}

} // namespace
