// WLAN names without a window: validation, identity by bytes, display order, merging into the text
// and the reading of the saved networks.

#include "app/editor/WLANNames.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

using namespace tarnvik;
using platform::wlan::Configuration;
using platform::wlan::Interface;
using platform::wlan::NetworkProfile;

namespace {

const std::string kInvalid = "Enter a WLAN name with 1\u201332 UTF-8 bytes and no line breaks.";
const std::string kUnreadable = "Saved WLANs could not be read. Use Other\u2026 to enter a name.";

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Runs the step and returns the message of its HelperError, or "" if nothing was thrown. An
// exception of an unrelated type passes through and fails the test.
std::string failure(const std::function<void()>& step) {
    try {
        step();
    } catch (const HelperError& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> texts(const std::vector<WLANName>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(n.name);
    return out;
}

} // namespace

TEST(WLANNames, ValidationCountsBytesAndRefusesNulAndLineBreaksWithOneMessage) {
    // The limit is 32 bytes, not characters: 16 times é makes 32 and passes, 17 times makes 34 and
    // fails. Spaces and tabs are allowed, at the ends too. The name with a NUL is built with its
    // length, because a plain literal would stop at the NUL and leave the valid name "Ho".
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {repeat("a", 32), true},
        {repeat("a", 33), false},
        {repeat("\xC3\xA9", 16), true}, // é: two bytes each
        {repeat("\xC3\xA9", 17), false},
        {"Home\nOffice", false},
        {"Home\r", false},
        {"Home\xE2\x80\xA8", false}, // line separator
        {"Home\xC2\x85", false},     // next line
        {std::string("Ho\0me", 5), false},
        {" Home ", true},
        {"Home\tOffice", true},
    };
    for (const auto& c : cases) {
        // Both functions run on the same row, so the yes-or-no answer and the thrown error cannot
        // drift apart.
        EXPECT_EQ(WLANNames::valid(c.text), c.valid) << c.text;
        EXPECT_EQ(failure([&] { WLANNames::validate(c.text); }), c.valid ? "" : kInvalid) << c.text;
    }
    // The message's dash is an en dash.
    EXPECT_NE(kInvalid.find("\xE2\x80\x93"), std::string::npos);
}

TEST(WLANNames, UniqueKeepsOneNamePerByteStringInFinderOrder) {
    const std::string nfc = "Caf\xC3\xA9";        // é precomposed
    const std::string nfd = "Cafe\xCC\x81";       // e + combining acute
    // Nine names go in and six come out: the second "Home", the empty name and the one of 33 bytes
    // are dropped. Among the ties, "Cafe" plus accent precedes the precomposed form because e
    // (0x65) is less than 0xC3, and "Home" precedes "home" because H (0x48) is less than h (0x68).
    const auto names = WLANNames::unique({"Net 10", "net 9", "Home", "Home", "", repeat("x", 33), nfc, nfd, "home"});
    // Numbers by value, letter case ignored, ties (case, canonically equal spellings) by the bytes.
    EXPECT_EQ(texts(names), (std::vector<std::string>{nfd, nfc, "Home", "home", "net 9", "Net 10"}));
}

TEST(WLANNames, AddingAppendsNewNamesOnTheirOwnLines) {
    // A final line break is reused rather than doubled, and existing text stays as it is, \r\n
    // included. Names are compared by bytes, so "Home " with a space and the other spelling of é
    // do not count as present. A name given twice is appended once.
    const struct {
        std::vector<std::string> names;
        std::string text;
        std::string result;
    } cases[] = {
        {{"Home"}, "", "Home"},
        {{"Home"}, "Office", "Office\nHome"},
        {{"Home"}, "Office\n", "Office\nHome"},
        {{"Home"}, "Home", "Home"},
        {{"Home", "Home"}, "Office", "Office\nHome"},
        {{"Home"}, "Home ", "Home \nHome"},
        {{"Home"}, "Office\r\nHome", "Office\r\nHome"},
        {{"Caf\xC3\xA9"}, "Cafe\xCC\x81", "Cafe\xCC\x81\nCaf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(WLANNames::adding(c.names, c.text), c.result) << c.text;
    // "Home" and "Cafe" are valid, but the exception leaves the caller without any new text, so no
    // partial result can be stored.
    EXPECT_EQ(failure([] { WLANNames::adding({"Home", "", "Cafe"}, "Office"); }), kInvalid)
        << "one invalid name fails the whole call";
}

TEST(WLANNames, KnownReadsTheSavedNetworksOrSaysWhyItCannot) {
    auto network = [](std::optional<std::string> ssid) { return NetworkProfile{std::move(ssid)}; };
    // An interface without a configuration is passed over as long as another has one; if none has,
    // the read fails. A configuration without networks is a success with no names. Networks of
    // which none has a usable name mean the names are withheld, while a single usable name is
    // enough for success, as in the mixed case.
    const struct {
        const char* what;
        std::optional<std::vector<Interface>> interfaces;
        std::string failure; // "withheld" for the authorization case
        std::vector<std::string> names;
    } cases[] = {
        {"no list", std::nullopt, kUnreadable, {}},
        {"no interface", std::vector<Interface>{}, kUnreadable, {}},
        {"no configuration", std::vector<Interface>{{"en0", std::nullopt}}, kUnreadable, {}},
        {"none saved", std::vector<Interface>{{"en0", std::nullopt}, {"en1", Configuration{}}}, "", {}},
        {"all withheld",
         std::vector<Interface>{{"en0", Configuration{{network(std::nullopt), network(std::string())}}}},
         "withheld",
         {}},
        {"invalid UTF-8 only", std::vector<Interface>{{"en0", Configuration{{network("\xFF\xFE")}}}}, "withheld", {}},
        {"mixed",
         std::vector<Interface>{{"en0", Configuration{{network("Office"), network(std::nullopt), network("\xFF")}}},
                                {"en1", Configuration{{network("Home"), network("Office"), network("")}}}},
         "",
         {"Home", "Office"}},
    };
    for (const auto& c : cases) {
        platform::wlan::MemoryClient client;
        client.list = c.interfaces;
        std::string failed;
        std::vector<std::string> names;
        try {
            names = WLANNames::known(client);
        } catch (const WLANReadError& e) {
            // The message is not compared here; the kind identifies this failure, and "withheld"
            // is just the table's label for it.
            EXPECT_EQ(e.kind, WLANReadError::authorizationRequired);
            failed = "withheld";
        } catch (const HelperError& e) {
            failed = e.what();
        }
        EXPECT_EQ(failed, c.failure) << c.what;
        // Checked after failures too, where the list stays empty because the assignment never
        // happened. In the mixed case "Office" is saved on both interfaces but comes out once,
        // sorted after "Home".
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(WLANNames, SearchIgnoresCaseAndDiacritics) {
    EXPECT_TRUE(WLANNames::matches("Caf\xC3\xA9 Central", "cafe"));
    // Accents are ignored on both sides: here the search text has one and the name does not.
    EXPECT_TRUE(WLANNames::matches("CAFE", "caf\xC3\xA9"));
    EXPECT_TRUE(WLANNames::matches("Anything", ""));
    EXPECT_FALSE(WLANNames::matches("Office", "cafe"));
    // The search text is not trimmed: a single space is looked for as such, and "Office" contains
    // none.
    EXPECT_FALSE(WLANNames::matches("Office", " "));
}
