/*
 * Reads property lists in binary and XML form and follows references inside keyed archives built
 * from them. The archive tests share one sample, encode it in either form, and load it into
 * NativeVPNArchive. Loading turns references into ordinary dictionaries, which ref() resolves and
 * the text, identifier, dictionary and class name lookups build on. Malformed input fails while
 * loading, whereas a lookup that finds nothing usable returns an empty result.
 */
#include "control/NativePropertyList.h"
#include "control/NativeVPNArchive.h"

#include <gtest/gtest.h>

#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

using namespace tarnvik;

namespace {

// Returns "no error" when nothing is thrown, so a missing exception cannot be mistaken for one
// with an empty message.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(NativePropertyList, ReadsBothFormatsAndRequiresADictionary) {
    // Mixes text, integer, boolean, real and a nested array, so that a type lost in either format
    // makes the comparison fail.
    PlistValue value = PlistDict{{"Label", "job"}, {"Port", 4}, {"On", true}, {"List", PlistArray{"a", 1.5}}};
    PlistDict fromXML = NativePropertyList::dictionary(plist::toXML(value));
    EXPECT_EQ(PlistValue(fromXML), value);
    EXPECT_EQ(PlistValue(NativePropertyList::dictionary(bytes(plist::toBinary(value)))), value);

    EXPECT_EQ(errorOf([] { NativePropertyList::dictionary(plist::toXML(PlistArray{1})); }),
              "This file contains unsupported VPN settings.");
    // A list that parses but holds something other than a dictionary at the top is a HelperError,
    // unlike input that does not parse.
    EXPECT_THROW(NativePropertyList::dictionary(plist::toBinary("text")), HelperError);
    // Neither arbitrary bytes nor the old text format are read; the platform's error passes through.
    for (const char* input : {"not a property list", "{ Label = job; }"})
        EXPECT_EQ(errorOf([&] { NativePropertyList::dictionary(std::string_view(input)); }), plist::kParseError);
}

TEST(NativePropertyList, DataIsXMLThatReadsBack) {
    PlistValue value = PlistDict{{"Version", 2}, {"Paths", PlistArray{"/a", "/b"}}, {"Blob", PlistValue::data("\x01")}};
    std::vector<std::uint8_t> xml = NativePropertyList::data(value);
    EXPECT_EQ(std::string(xml.begin(), xml.begin() + 5), "<?xml");
    EXPECT_EQ(PlistValue(NativePropertyList::dictionary(xml)), value);
    // The length 3 is needed, since a plain literal would end at the zero byte and become "a". XML
    // text cannot hold that character, while the byte 0x01 above is fine because data is written
    // as Base64.
    EXPECT_EQ(errorOf([] { NativePropertyList::data(std::string("a\0b", 3)); }), plist::kWriteError);
}

// A keyed archive in the shape of the system's VPN configuration file.
PlistValue sampleArchive() {
    // The bytes run from A0 to AF, so a swapped or dropped byte shows in the identifier text.
    PlistData uuid(16);
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
    // A reference is an index into this list, so inserting an entry shifts the later ones and
    // breaks the numbers used here and in the tests. Entry 0 stands for null. Entry 5 is a class
    // record without a name, entry 6 is not valid UTF-8, and entry 8 is a number.
    PlistArray objects{
        "$null",
        PlistDict{{"$class", PlistUID{3}}, {"name", PlistUID{2}}, {"identifier", PlistUID{4}},
                  {"items", PlistArray{PlistUID{2}, PlistUID{0}}}},
        "Office VPN",
        PlistDict{{"$classname", "NEConfiguration"}, {"$classes", PlistArray{"NEConfiguration", "NSObject"}}},
        PlistDict{{"NS.uuidbytes", uuid}, {"$class", PlistUID{5}}},
        PlistDict{{"$classes", PlistArray{"NSUUID"}}},
        PlistValue::data("\xFF\xFE"),
        PlistDict{{"NS.data", PlistValue::data("caf\xC3\xA9")}},
        42,
        "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
    };
    return PlistDict{{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}, {"$top", PlistDict{{"root", PlistUID{1}}}},
                     {"$objects", objects}};
}

// Builds a reference in the form it has after loading. It takes any value, so tests can also form
// negative, fractional and textual ones.
PlistValue uid(PlistValue n) { return PlistDict{{NativeVPNArchive::uidKey, std::move(n)}}; }

TEST(NativeVPNArchive, BinaryAndXMLFormsGiveTheSameObjects) {
    NativeVPNArchive binary(plist::toBinary(sampleArchive()));
    NativeVPNArchive xml(bytes(plist::toXML(sampleArchive())));
    ASSERT_EQ(binary.objects.size(), 10u);
    // XML has no type for references and writes them as dictionaries. The binary form is converted
    // to match, so later code handles only one shape.
    EXPECT_EQ(PlistValue(binary.objects), PlistValue(xml.objects));
    // Every reference, nested ones too, is now an ordinary dictionary.
    const PlistValue& root = binary.objects[1];
    EXPECT_EQ(*root.find("name"), uid(2));
    EXPECT_EQ(*root.find("items"), PlistValue(PlistArray{uid(2), uid(0)}));
    EXPECT_TRUE(root.find("name")->find(NativeVPNArchive::uidKey)->isInteger());
    EXPECT_EQ(*xml.objects[1].find("$class"), uid(3));
}

TEST(NativeVPNArchive, ReferencesResolveWithinTheObjects) {
    NativeVPNArchive archive(plist::toBinary(sampleArchive()));
    const PlistValue inlineText = "inline";
    const PlistValue notANumber = uid("2");
    // With ten objects the usable indexes are 1 to 9. 2.0 is accepted as 2, but 1.5 is not rounded
    // to a neighbour. The expected values are addresses: ref() points into archive.objects and
    // makes no copy.
    const struct {
        PlistValue ref;
        const PlistValue* expected;
        const char* what;
    } cases[] = {
        {uid(1), &archive.objects[1], "UID 1"},
        {uid(9), &archive.objects[9], "last object"},
        {uid(0), nullptr, "UID 0 is the null placeholder"},
        {uid(10), nullptr, "UID equal to the number of objects"},
        {uid(-1), nullptr, "negative"},
        {uid(2.0), &archive.objects[2], "a real that is a whole number"},
        {uid(1.5), nullptr, "a real between objects"},
    };
    for (const auto& c : cases) EXPECT_EQ(archive.ref(&c.ref), c.expected) << c.what;
    // Values that are not references come back unchanged.
    EXPECT_EQ(archive.ref(&inlineText), &inlineText);
    // A textual "2" under the reference key does not make a reference, so the value itself comes
    // back and entry 2 is not looked up.
    EXPECT_EQ(archive.ref(&notANumber), &notANumber);
    EXPECT_EQ(archive.ref(nullptr), nullptr);

    const PlistValue& root = archive.objects[1];
    EXPECT_EQ(archive.dictionary(&root), root.asDictionary());
    // The name leads to entry 2, which is text, so there is no dictionary to return.
    EXPECT_EQ(archive.dictionary(root.find("name")), nullptr);
}

TEST(NativeVPNArchive, TextIdentifierAndClassName) {
    NativeVPNArchive archive(plist::toBinary(sampleArchive()));
    const PlistValue& root = archive.objects[1];
    const PlistValue uuid15 = PlistDict{{"NS.uuidbytes", PlistData(15, 1)}};
    // The last group has eleven digits instead of twelve. This and the braced form check that only
    // the plain 36-character spelling is accepted.
    const PlistValue notAUUID = "3f2504e0-4f89-11d3-9a0c-0305e82c330";
    const PlistValue bracedUUID = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}";

    EXPECT_EQ(archive.text(root.find("name")), "Office VPN");
    EXPECT_EQ(archive.text(&archive.objects[7]), "caf\xC3\xA9") << "NS.data";
    EXPECT_EQ(archive.text(&root), "") << "dictionary without NS.data";
    for (PlistValue ref : {uid(6), uid(8), uid(0)}) EXPECT_EQ(archive.text(&ref), "") << "invalid UTF-8, number, absent";

    // Sixteen raw bytes and a lower-case text both come out as upper-case text, so identifiers
    // from either source can be compared directly.
    EXPECT_EQ(archive.identifier(root.find("identifier")), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    PlistValue lower = uid(9);
    EXPECT_EQ(archive.identifier(&lower), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(archive.identifier(&notAUUID), std::nullopt);
    EXPECT_EQ(archive.identifier(&bracedUUID), std::nullopt);
    EXPECT_EQ(archive.identifier(&uuid15), std::nullopt);
    EXPECT_EQ(archive.identifier(root.find("name")), std::nullopt);

    // Follows $class from entry 1 to entry 3 and reads $classname there. If either step finds
    // nothing, the name is empty.
    EXPECT_EQ(archive.className(*root.asDictionary()), "NEConfiguration");
    EXPECT_EQ(archive.className(*archive.objects[4].asDictionary()), "") << "class record without $classname";
    EXPECT_EQ(archive.className(*archive.objects[3].asDictionary()), "") << "object without $class";
}

TEST(NativeVPNArchive, WrongShapesFailWithTheirSentences) {
    // A missing $objects and one that is not an array give the archive's own sentence. A top level
    // that is not a dictionary fails earlier, with the sentence of NativePropertyList::dictionary.
    const struct {
        PlistValue top;
        const char* sentence;
    } cases[] = {
        {PlistDict{{"$top", PlistDict{}}}, "Could not read the available VPN configurations."},
        {PlistDict{{"$objects", PlistDict{}}}, "Could not read the available VPN configurations."},
        {PlistArray{"$null", PlistUID{0}}, "This file contains unsupported VPN settings."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { NativeVPNArchive a(plist::toBinary(c.top)); }), c.sentence);
        EXPECT_EQ(errorOf([&] { NativeVPNArchive a(plist::toXML(c.top)); }), c.sentence);
    }
    EXPECT_EQ(errorOf([] { NativeVPNArchive a(std::string_view("garbage")); }), plist::kParseError);
}

} // namespace
