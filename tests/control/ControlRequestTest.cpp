/*
 * Feeds encoded requests to ControlRequest::decode and compares the outcome with the exact
 * sentence expected, or with the request that was encoded. The cases follow a request through
 * decoding: size limit, parsing, top-level shape and keys, field types, the fields each action
 * allows, and finally validation of the contents. Round trips cover the binary and XML forms, a
 * corpus directory supplies further inputs, and a last table settles which actions need the
 * authorization right.
 */
#include "control/ControlRequest.h"

#include "ControlFixtures.h"
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

PlistDict shutdown() { return {{"action", "shutdown"}}; }

// The XML form of `dict`, padded with blanks inside the dictionary to exactly `size` bytes.
std::string paddedXML(const PlistDict& dict, std::size_t size) {
    std::string xml = plist::toXML(dict);
    // The last closing tag belongs to the outermost dictionary, and blanks before it lie between
    // elements, where they do not change the decoded value.
    const auto at = xml.rfind("</dict>");
    // The size must be at least that of the unpadded XML, because the unsigned subtraction would
    // otherwise wrap round to a huge count.
    xml.insert(at, size - xml.size(), ' ');
    return xml;
}

std::string decodeFailure(const std::string& bytes) {
    return failure([&] { ControlRequest::decode(bytes); });
}

// Values are encoded as binary first, so structured cases enter through the same byte-level
// decoder as raw input.
std::string decodeFailure(const PlistValue& value) { return decodeFailure(plist::toBinary(value)); }

TEST(ControlRequestDecode, TheSizeLimitIsCheckedBeforeParsing) {
    // Exactly 131072 bytes is still accepted; the next check adds one blank and is refused,
    // although the content is the same valid request.
    const std::string exact = paddedXML(shutdown(), ControlRequestLimits::maxBytes);
    ASSERT_EQ(exact.size(), 131072u);
    EXPECT_EQ(ControlRequest::decode(exact).action, "shutdown");
    EXPECT_EQ(decodeFailure(paddedXML(shutdown(), 131073)), "Invalid control request");
    // Garbage past the limit would fail to parse; it is refused by its size instead.
    EXPECT_EQ(decodeFailure(std::string(131073, '\x01')), "Invalid control request");
    // The same garbage below the limit does reach the parser and gives its error, which shows that
    // the refusal above came from the size.
    EXPECT_EQ(decodeFailure(std::string(100, '\x01')), plist::kParseError);
}

TEST(ControlRequestDecode, EveryStepRefusesWithItsSentence) {
    // Takes the dictionary by value and returns the changed copy, so calls can be nested and the
    // shared records stay as they are for later cases.
    auto with = [](PlistDict dict, const std::string& key, PlistValue value) {
        dict[key] = std::move(value);
        return dict;
    };
    const PlistValue configuration = somePreferences().toPlist();
    const PlistValue temporary = someTemporaryRequest().toPlist();
    const PlistValue profile = someProfileRouting().toPlist();
    PlistDict badSubnet = *configuration.asDictionary();
    (*badSubnet["connections"].asArray())[0] = VPNSetting{profileConfiguration(kProfile, kPayload, "10.1.0.1"), true}.toPlist();
    // This record and the next keep the right types and keys and spoil one text field each, so
    // they get past decoding and are refused by their own validation.
    auto badBinding = someTemporaryRequest();
    badBinding.binding = "line\nfeed";
    auto badRevision = someProfileRouting();
    badRevision.revision = "not-a-uuid";

    struct Case {
        const char* name;
        PlistValue request;
        std::string sentence;
    };
    // The expected sentence tells which step refused the request. An empty dictionary lacks the
    // action key, whereas an empty action is present and merely unknown. The profile action shares
    // the sentence of configure when its fields are the wrong combination, so the case name is
    // what tells the two apart in a failure.
    const std::vector<Case> cases{
        {"top level array", PlistArray{shutdown()}, "Invalid control request"},
        {"top level string", "shutdown", "Invalid control request"},
        {"unknown key", with(shutdown(), "extra", true), "Invalid control request"},
        {"empty dictionary", PlistDict{}, ControlRequestDecoding::missingValue},
        {"action of the wrong type", PlistDict{{"action", 1}}, ControlRequestDecoding::wrongType},
        {"configuration of the wrong type", with({{"action", "configure"}}, "configuration", "all"),
         ControlRequestDecoding::wrongType},
        {"configuration missing its list", with({{"action", "configure"}}, "configuration", PlistDict{}),
         ControlRequestDecoding::missingValue},
        {"configure without settings", PlistDict{{"action", "configure"}}, "Invalid configuration request"},
        {"configure with a temporary request",
         with(with({{"action", "configure"}}, "configuration", configuration), "temporary", temporary),
         "Invalid configuration request"},
        {"configure with a profile",
         with(with({{"action", "configure"}}, "configuration", configuration), "profile", profile),
         "Invalid configuration request"},
        {"temporary without its request", PlistDict{{"action", "temporary"}}, "Invalid temporary routing request"},
        {"temporary with settings",
         with(with({{"action", "temporary"}}, "temporary", temporary), "configuration", configuration),
         "Invalid temporary routing request"},
        {"temporary with a profile", with(with({{"action", "temporary"}}, "temporary", temporary), "profile", profile),
         "Invalid temporary routing request"},
        {"shutdown with settings", with(shutdown(), "configuration", configuration), "Invalid shutdown request"},
        {"shutdown with a temporary request", with(shutdown(), "temporary", temporary), "Invalid shutdown request"},
        {"shutdown with a profile", with(shutdown(), "profile", profile), "Invalid shutdown request"},
        {"profile without its routing", PlistDict{{"action", "profile"}}, "Invalid configuration request"},
        {"profile with settings", with(with({{"action", "profile"}}, "profile", profile), "configuration", configuration),
         "Invalid configuration request"},
        {"profile with a temporary request",
         with(with({{"action", "profile"}}, "profile", profile), "temporary", temporary),
         "Invalid configuration request"},
        {"action in another letter case", with({{"action", "Configure"}}, "configuration", configuration),
         "Unknown control operation"},
        {"empty action", PlistDict{{"action", ""}}, "Unknown control operation"},
        {"settings that fail validation", with({{"action", "configure"}}, "configuration", badSubnet),
         "Invalid or non-canonical protected subnet"},
        {"temporary request that fails validation", with({{"action", "temporary"}}, "temporary", badBinding.toPlist()),
         "Invalid temporary VPN binding"},
        {"profile routing that fails validation", with({{"action", "profile"}}, "profile", badRevision.toPlist()),
         "Invalid profile binding or protected subnet list"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeFailure(c.request), c.sentence) << c.name;
    }
}

TEST(ControlRequestDecode, EachActionDecodesAlikeFromBinaryAndXML) {
    // The arguments after the action are the settings, the temporary request and the profile
    // routing, in that order; each request fills the one its action requires, and shutdown fills
    // none.
    const std::vector<ControlRequest> requests{
        ControlRequest("configure", somePreferences()),
        ControlRequest("temporary", std::nullopt, someTemporaryRequest()),
        ControlRequest("shutdown", std::nullopt),
        ControlRequest("profile", std::nullopt, std::nullopt, someProfileRouting()),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.action);
        const auto fromBinary = ControlRequest::decode(plist::toBinary(request.toPlist()));
        const auto fromXML = ControlRequest::decode(plist::toXML(request.toPlist()));
        // Comparing the property-list forms covers the whole content of a request without needing
        // an equality operator on the request type.
        EXPECT_EQ(fromBinary.toPlist(), request.toPlist());
        EXPECT_EQ(fromXML.toPlist(), request.toPlist());
        EXPECT_EQ(fromXML.configuration.has_value(), request.configuration.has_value());
        EXPECT_EQ(fromXML.temporary.has_value(), request.temporary.has_value());
        EXPECT_EQ(fromXML.profile.has_value(), request.profile.has_value());
    }
    // Absent fields have no key at all.
    const PlistValue shutdownWire = ControlRequest("shutdown", std::nullopt).toPlist();
    // The one remaining key is the action. An absent field must not be written as an empty value,
    // because the decoder would then see a field that shutdown does not allow.
    EXPECT_EQ(shutdownWire.asDictionary()->size(), 1u);
}

// The fuzz target's inputs: seeds written by another property-list writer, and any input that once
// broke the decoder. Each decodes, or fails with one of the decoder's errors.
TEST(ControlRequestDecode, TheFuzzCorpusDecodesOrFailsCleanly) {
    // The corpus lies beside the fixtures directory, under their common parent. If it is missing,
    // the directory iterator throws and the test fails.
    const auto corpus = std::filesystem::path(TARNVIK_FIXTURES).parent_path() / "fuzz/corpus/fuzz-control_request";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Any std::exception is turned into text here, so a refused input is an acceptable
        // outcome; a crash or an exception of another kind still fails the run.
        const std::string text = failure([&] { ControlRequest::decode(bytes.str()); });
        const auto extension = entry.path().extension();
        // Seeds are recognised by their extension and must decode without error, while other
        // entries may be refused.
        if (extension == ".xml" || extension == ".bplist") {
            ++seeds;
            EXPECT_EQ(text, "") << entry.path();
        }
    }
    // Without this check, a directory that held no seeds would let the loop pass without having
    // tested one.
    EXPECT_GT(seeds, 0);
}

TEST(ControlRequestAuthorization, OnlyTheThreeFreeActionsGoWithoutTheRight) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"temporary", false}, {"shutdown", false}, {"profile", false},
        {"configure", true},  {"Shutdown", true},  {"reboot", true},   {"", true},
    };
    // The exempt names are matched exactly: "Shutdown" with a capital, an unknown action and an
    // empty one all still require the right. The constructor accepts such names, so the answer
    // does not depend on the request having been decoded or validated.
    for (const auto& [action, required] : cases) {
        EXPECT_EQ(ControlRequest(action, std::nullopt).requiresAuthorization(), required) << action;
    }
}

} // namespace
