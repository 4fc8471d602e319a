/*
 * Checks how connection preferences are validated, edited, and loaded from property lists. The
 * plain tests build Preferences and Configuration values in memory from small factories, then
 * compare the result of outcome(), an empty string or the full error sentence, with a table of
 * cases. The tests on the SettingsFile fixture write real files with a chosen mode and owner into
 * a temporary directory and load them back. Their privileged flag decides whether ownership is
 * examined, while content is validated either way.
 */
#include "routing/Preferences.h"
#include "routing/HelperError.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"

#include <gtest/gtest.h>

#include "routing/Outcome.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvik;
using tarnvik::testing::outcome;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// The tests compare these sentences in full with the text of the thrown HelperError, so rewording
// one in the production code means changing it here too.
const std::string kListError = "Duplicate VPN bindings or too many VPNs";
const std::string kEntryError = "Invalid VPN configuration";
const std::string kSubnetError = "Invalid or non-canonical protected subnet";
const std::string kOwnershipError = "Privileged configuration/state must be root-owned and not writable by other users";

// The text is 36 characters, and the 37th byte of the buffer holds the terminator. Hex digits come
// out in upper case: n = 10 gives 0000000A-0000-4000-8000-00000000000A.
std::string uuid(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
    return text;
}

VPNSetting service(unsigned n, bool enabled = true) {
    Configuration c;
    c.serviceIdentifier = uuid(n);
    c.protectedSubnets = {{"10." + std::to_string(n % 256) + ".0.0", "255.255.0.0"}};
    return {c, enabled};
}

// Passing std::nullopt leaves the payload UUID unset, which the validation cases use for a binding
// that is only half given.
VPNSetting profile(std::string identifier, std::optional<std::string> payload) {
    Configuration c;
    c.profileIdentifier = std::move(identifier);
    c.vpnPayloadUUID = std::move(payload);
    c.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    return {c, true};
}

std::vector<Subnet> subnets(int count) {
    std::vector<Subnet> out;
    for (int i = 0; i < count; ++i) out.push_back({"10." + std::to_string(i) + ".0.0", "255.255.0.0"});
    return out;
}

Preferences many(unsigned count) {
    Preferences p;
    for (unsigned i = 1; i <= count; ++i) p.connections.push_back(service(i));
    return p;
}

TEST(PreferencesValidate, LimitsDuplicatesAndOrder) {
    auto lower = service(1);
    lower.configuration.serviceIdentifier = "0000000a-0000-4000-8000-00000000000a";
    auto upper = service(2);
    upper.configuration.serviceIdentifier = "0000000A-0000-4000-8000-00000000000A";
    auto thirtyTwo = service(3);
    thirtyTwo.configuration.protectedSubnets = subnets(32);
    auto thirtyThree = service(4);
    thirtyThree.configuration.protectedSubnets = subnets(33);
    auto nonCanonical = service(5);
    nonCanonical.configuration.protectedSubnets = {{"10.0.0.1", "255.0.0.0"}};
    // The payload UUID is valid here, so a refusal can come from the identifier alone.
    auto withIdentifier = [](std::string identifier) { return profile(std::move(identifier), uuid(9)); };
    // Breaks two rules at once: 65 entries, and a first entry with host bits set in its subnet.
    // Getting the list sentence shows that the count is checked before any entry.
    Preferences sixtyFiveBadFirst = many(65);
    sixtyFiveBadFirst.connections.front() = nonCanonical;

    struct Case {
        const char* what;
        Preferences preferences;
        std::string sentence;
    };
    // The identifier limit counts bytes, not characters. "é" takes two bytes in UTF-8, so 1022 + 2
    // = 1024 passes, while 1023 + 2 = 1025 fails although that text has just 1024 characters. The
    // two mixed pairs at the end swap the same bad entries: whichever stands first decides the
    // sentence, so one entry is checked in full before the next.
    const Case cases[] = {
        {"empty", {}, ""},
        {"64 entries", many(64), ""},
        {"65 entries, checked before any entry", sixtyFiveBadFirst, kListError},
        {"UUIDs differing only in case", {{lower, upper}}, kListError},
        {"same payload, other profiles", {{profile("a", uuid(7)), profile("b", uuid(7))}}, kListError},
        {"two without payload", {{profile("a", std::nullopt), profile("b", std::nullopt)}}, kListError},
        {"32 subnets", {{thirtyTwo}}, ""},
        {"33 subnets", {{thirtyThree}}, kEntryError},
        {"identifier of 1024 bytes", {{withIdentifier(std::string(1022, 'a') + "é")}}, ""},
        {"identifier of 1025 bytes", {{withIdentifier(std::string(1023, 'a') + "é")}}, kEntryError},
        {"tab in identifier", {{withIdentifier("com.example\tvpn")}}, kEntryError},
        {"line feed in identifier", {{withIdentifier("com.example\nvpn")}}, kEntryError},
        {"U+200B in identifier", {{withIdentifier("com.example\u200Bvpn")}}, kEntryError},
        {"first entry decides", {{nonCanonical, thirtyThree}}, kSubnetError},
        {"entry checks before the next entry", {{thirtyThree, nonCanonical}}, kEntryError},
        {"one profile without payload", {{profile("a", std::nullopt)}}, "Invalid profile binding or protected subnet list"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { c.preferences.validate(); }), c.sentence) << c.what;
}

TEST(PreferencesEditing, SetSettingForAndEnabled) {
    // Service 1 appears twice, once on and once off, a state that validate() would refuse but
    // editing has to cope with. The entries that are on are the first and the last, hence a count
    // of 2.
    Preferences p{{service(1), service(2, false), service(1, false), service(3)}};
    ASSERT_EQ(p.enabled().size(), 2u);
    EXPECT_EQ(p.enabled()[1].configuration.binding(), service(3).configuration.binding());

    // Setting a binding drops both old entries for it and appends the new one at the end, so the
    // order goes from 1, 2, 1, 3 to 2, 3, 1.
    p.set(service(1));
    ASSERT_EQ(p.connections.size(), 3u);
    EXPECT_EQ(p.connections[0].configuration.binding(), service(2).configuration.binding());
    EXPECT_EQ(p.connections[1].configuration.binding(), service(3).configuration.binding());
    EXPECT_EQ(p.connections[2].configuration.binding(), service(1).configuration.binding());
    EXPECT_TRUE(p.connections[2].enabled);

    const auto binding = service(2).configuration.binding();
    ASSERT_TRUE(p.setting(binding));
    EXPECT_FALSE(p.setting(binding)->enabled);
    // The identifier is stored in lower case, yet it is found under the upper-case binding and not
    // under its own spelling. Callers must look up with the text that binding() returns.
    auto lettered = service(4);
    lettered.configuration.serviceIdentifier = "abcdef01-0000-4000-8000-00000000000a";
    p.set(lettered);
    EXPECT_TRUE(p.setting("service:ABCDEF01-0000-4000-8000-00000000000A"));
    EXPECT_FALSE(p.setting("service:abcdef01-0000-4000-8000-00000000000a")) << "bindings carry upper-case UUIDs";
}

TEST(ContainsControlCharacter, ControlFormatAndInvalidText) {
    struct Case {
        std::string text;
        bool contains;
    };
    // The s suffix on the NUL case keeps the bytes after the NUL, which a plain literal would
    // lose. The last four cases are invalid UTF-8: a byte that can never occur, a lead byte
    // without its continuation, an encoded surrogate and an overlong form of the full stop. They
    // count as control characters, whereas valid non-ASCII text such as "Zürich ✓" does not.
    const Case cases[] = {
        {"", false},
        {"com.example.vpn", false},
        {"Zürich ✓", false},
        {"a\tb", true},
        {"a\nb", true},
        {"a\0b"s, true},
        {"a\x7f", true},
        {"a\u0085b", true},
        {"a\u200Bb", true},
        {"soft\u00ADhyphen", true},
        {"bidi\u202Eoverride", true},
        {"a\xff", true},
        {"\xc3", true},
        {"\xed\xa0\x80", true},
        {"\xc0\xae", true},
    };
    for (const auto& c : cases) EXPECT_EQ(containsControlCharacter(c.text), c.contains) << c.text;
}

TEST(VPNConflictOverlaps, SubnetPairs) {
    Configuration a, b;
    a.protectedSubnets = {{"10.0.0.0", "255.0.0.0"}};
    b.protectedSubnets = {{"192.168.0.0", "255.255.0.0"}, {"10.1.0.0", "255.255.0.0"}};
    EXPECT_TRUE(VPNConflict::overlaps(a, b));
    a.protectedSubnets = {{"10.0.0.0", "255.255.0.0"}};
    EXPECT_FALSE(VPNConflict::overlaps(a, b));
    EXPECT_FALSE(VPNConflict::overlaps(Configuration{}, b));
}

class SettingsFile : public tarnvik::testing::TemporaryDirectory {
protected:
    // The mode is set with chmod after writing because the umask would cut bits from the mode at
    // creation; 0666 could end up as 0644. The stream is a temporary, so it is flushed and closed
    // before chmod runs.
    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644, uid_t owner = 0) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    }

    // Covers both kinds of binding, both values of enabled and the optional DNS part, so a field
    // lost on the way through a file shows up in the comparisons.
    static Preferences sample() {
        auto second = profile("com.example.vpn", uuid(20));
        second.configuration.dns = SplitDNS{{"10.0.0.53"}, {"corp"}};
        second.enabled = false;
        return {{service(1), second}};
    }
};

TEST_F(SettingsFile, RootOwnershipChecks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto content = plist::toBinary(sample().toPlist());
    const auto good = write("good.plist", content);
    const auto link = (dir_ / "link.plist").string();
    // The link leads to a file that passes on its own, so the refusal must come from the link
    // itself.
    fs::create_symlink(good, link);
    struct Case {
        const char* what;
        std::string path;
        std::string sentence;
    };
    // 0664 adds write access for the group and 0646 for others; either one is enough for a
    // refusal. The path with a NUL starts with the name of the good file, so code that handed it
    // on as a C string would open that file and pass.
    const Case cases[] = {
        {"0644", good, ""},
        {"0600", write("a.plist", content, 0600), ""},
        {"0664", write("b.plist", content, 0664), kOwnershipError},
        {"0646", write("c.plist", content, 0646), kOwnershipError},
        {"another owner", write("d.plist", content, 0644, 501), kOwnershipError},
        {"symbolic link to a good file", link, kOwnershipError},
        {"missing", (dir_ / "missing.plist").string(), tarnvik::testing::kPlatformFailure},
        {"NUL in the path", good + "\0.bak"s, tarnvik::testing::kPlatformFailure},
    };
    // Loading with the flag set has to report the same result as the bare ownership check.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { requireRootOwned(c.path); }), c.sentence) << c.what;
        EXPECT_EQ(outcome([&] { Preferences::load(c.path, true); }), c.sentence) << c.what << " (load)";
    }
}

TEST_F(SettingsFile, UnprivilegedLoadTakesAnyOwnerButValidates) {
    const auto path = write("open.plist", plist::toXML(sample().toPlist()), 0666, 501);
    EXPECT_EQ(Preferences::load(path, false).connections.size(), 2u);
    EXPECT_EQ(outcome([&] { Preferences::load(path, true); }), kOwnershipError);

    // Clearing the flag drops the ownership check and nothing else: 65 entries are still refused.
    const auto invalid = write("invalid.plist", plist::toXML(many(65).toPlist()), 0666, 501);
    EXPECT_EQ(outcome([&] { Preferences::load(invalid, false); }), kListError);
}

TEST_F(SettingsFile, XMLAndBinaryLoadAlike) {
    auto withUnknownKey = sample().toPlist();
    (*withUnknownKey.asDictionary())["future"] = "ignored";
    const auto xml = Preferences::load(write("x.plist", plist::toXML(withUnknownKey)), true);
    const auto binary = Preferences::load(write("b.plist", plist::toBinary(sample().toPlist())), true);
    EXPECT_EQ(xml.toPlist(), binary.toPlist());
    // Comparing the two loaded values with each other is not enough, since both could have lost
    // the same field; the sample is the independent reference.
    EXPECT_EQ(xml.toPlist(), sample().toPlist());
    ASSERT_EQ(binary.connections.size(), 2u);
    EXPECT_EQ(binary.connections[1].configuration.dns, (SplitDNS{{"10.0.0.53"}, {"corp"}}));
    EXPECT_FALSE(binary.connections[1].enabled);
}

TEST_F(SettingsFile, DamagedFilesGiveTheirErrors) {
    const auto binary = plist::toBinary(sample().toPlist());
    const auto xml = plist::toXML(sample().toPlist());
    // Holds a valid configuration, so the absent enabled key is the only defect.
    PlistDict noEnabled{{"configuration", service(1).configuration.toPlist()}};
    // The first two are cut short, the next four are well-formed lists of the wrong shape, and the
    // last has no bytes. All of them must end in PlatformError rather than a HelperError sentence.
    const std::string damaged[] = {
        binary.substr(0, binary.size() / 2),
        xml.substr(0, xml.size() - 20),
        plist::toXML(PlistArray{sample().toPlist()}),
        plist::toXML(PlistDict{{"connections", PlistDict{}}}),
        plist::toXML(PlistDict{{"connections", PlistArray{noEnabled}}}),
        plist::toXML(PlistDict{}),
        "",
    };
    int i = 0;
    for (const auto& bytes : damaged) {
        const auto path = write("damaged" + std::to_string(i++) + ".plist", bytes);
        EXPECT_THROW(Preferences::load(path, true), PlatformError) << path;
    }
    // Bytes that are no property list: the sentence names the file, as the daemon logs it.
    const auto path = write("damaged.plist", binary.substr(0, binary.size() / 2));
    try {
        Preferences::load(path, true);
        ADD_FAILURE() << "loaded";
    } catch (const PlatformError& e) {
        EXPECT_EQ(std::string(e.what()), plist::formatError(path));
    }
}

TEST_F(SettingsFile, ConfigurationLoad) {
    const auto config = service(1).configuration;
    EXPECT_EQ(Configuration::load(write("c.plist", plist::toXML(config.toPlist())), true).binding(), config.binding());
    auto bad = config;
    // The binding stays valid, so the empty subnet list causes the refusal, even with the
    // ownership check off.
    bad.protectedSubnets.clear();
    EXPECT_EQ(outcome([&] { Configuration::load(write("bad.plist", plist::toBinary(bad.toPlist())), false); }),
              "Invalid profile binding or protected subnet list");
}

} // namespace
