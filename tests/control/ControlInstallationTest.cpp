/*
 * Checks which control-service identities ControlInstallation accepts and how it is read back from
 * a property list. Validation is driven by a table in which each refused entry departs from a
 * valid identity in one respect, so a failure points at one rule. Decoding is tested separately,
 * and its errors must name the offending key.
 */
#include "control/ControlInstallation.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";

std::string requirement(const std::string& digits) { return "cdhash H\"" + digits + "\""; }

struct IdentityCase {
    // Becomes the test's name suffix, so it must be unique in the table and contain just letters,
    // digits and underscores.
    const char* name;
    std::string requirement;
    std::uint32_t userID;
    bool valid;
};

class ControlInstallationValidate : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ControlInstallationValidate, AcceptsOnlyAnOrdinaryUserAndAnExactHashRequirement) {
    const auto& c = GetParam();
    ControlInstallation installation{c.requirement, c.userID};
    if (c.valid) {
        EXPECT_NO_THROW(installation.validate());
    } else {
        try {
            installation.validate();
            // FAIL returns from the test body instead of throwing, so the handler below cannot
            // swallow it.
            FAIL() << "accepted";
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "Invalid control-service identity");
        }
    }
}

// The user ID boundary lies between 500 and 501. The requirement must match as a whole: 39 or 41
// digits, upper-case digits, or valid text with anything before or after it, even a single line
// feed, is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlInstallationValidate,
    ::testing::Values(IdentityCase{"user501", requirement(hex40), 501, true},
                      IdentityCase{"user500", requirement(hex40), 500, false},
                      IdentityCase{"user0", requirement(hex40), 0, false},
                      IdentityCase{"digits39", requirement(hex40.substr(1)), 501, false},
                      IdentityCase{"digits41", requirement(hex40 + "8"), 501, false},
                      IdentityCase{"upperCase", requirement("0123456789ABCDEF0123456789abcdef01234567"), 501, false},
                      IdentityCase{"trailingText", requirement(hex40) + " or true", 501, false},
                      IdentityCase{"trailingLineFeed", requirement(hex40) + "\n", 501, false},
                      IdentityCase{"leadingText", "anchor apple or " + requirement(hex40), 501, false},
                      IdentityCase{"noQuotes", "cdhash H" + hex40, 501, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlInstallationCoding, RoundTripsAndRequiresBothKeys) {
    ControlInstallation installation{requirement(hex40), 502};
    auto decoded = ControlInstallation::fromPlist(installation.toPlist());
    EXPECT_EQ(decoded.clientRequirement, installation.clientRequirement);
    EXPECT_EQ(decoded.userID, 502u);

    PlistDict noUser{{"clientRequirement", requirement(hex40)}};
    try {
        ControlInstallation::fromPlist(noUser);
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_NE(std::string(e.what()).find("userID"), std::string::npos);
    }
    // Each value is near a valid one but does not fit an unsigned 32-bit integer: text, a negative
    // number, 4294967296, which is one past the largest value, and a real number even though 502.0
    // is whole.
    for (const PlistValue& user : {PlistValue("502"), PlistValue(-1), PlistValue(std::int64_t{1} << 32), PlistValue(502.0)}) {
        PlistDict dict{{"clientRequirement", requirement(hex40)}, {"userID", user}};
        try {
            ControlInstallation::fromPlist(dict);
            FAIL();
        } catch (const PlatformError& e) {
            EXPECT_NE(std::string(e.what()).find("userID"), std::string::npos);
        }
    }
}

} // namespace
