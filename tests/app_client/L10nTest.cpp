/*
 * Checks how message keys, format arguments and thrown errors become the text shown to the user,
 * and how build details are read from the information list. The lookups take no bundle argument,
 * so a TestBundle holding the information list and the string table has to be alive while they
 * run. The fixture supplies one table for most tests; the remaining tests create their own bundle,
 * one of them without translations and one for each set of build values.
 */
#include "app/client/BuildInfo.h"
#include "app/client/L10n.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"
#include "TestBundle.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// The values differ from their keys in wording and brackets, so a result shows whether it was
// translated. The entry for "Marked" holds a marker that error() treats as no translation, so that
// message gets the generic sentence.
PlistDict table() {
    return {
        {"The operation could not be completed.\nDetails: %@", "Not completed.\n> %@"},
        {"Control service: %@", "Steuerdienst: %@"},
        {"SystemConfiguration write failed: %@", "Speichern fehlgeschlagen: %@"},
        {"Authorization expired or denied (%@); try again", "Abgelaufen [%@], nochmals"},
        {"Authorization failed (%@)", "Fehlgeschlagen [%@]"},
        {"Cannot read app signature", "Signatur unlesbar"},
        {"Whole message (7)", "ganze Meldung"},
        {"Marked", "__TARNVIK_MISSING_TRANSLATION__"},
        {"Order %2$@ then %1$@ and %@", "Reihe %2$@, %1$@, %@ (100%%)"},
    };
}

class L10nTest : public ::testing::Test {
protected:
    test::TestBundle bundle{{}, table()};
};

TEST_F(L10nTest, TextFallsBackToTheKey) {
    EXPECT_EQ(L10n::text("Cannot read app signature"), "Signatur unlesbar");
    EXPECT_EQ(L10n::text("No such entry"), "No such entry");
}

TEST_F(L10nTest, FormatCopiesArgumentsLiterally) {
    // An argument is inserted as it is: placeholders and percent signs inside it are not expanded
    // again.
    EXPECT_EQ(L10n::format("Control service: %@", {"%@ %1$@ %%"}), "Steuerdienst: %@ %1$@ %%");
    // Numbered placeholders do not advance the plain one: after %2$@ and %1$@ have given b and a,
    // %@ still takes the first argument, a. The doubled percent sign becomes a single one.
    EXPECT_EQ(L10n::format("Order %2$@ then %1$@ and %@", {"a", "b"}), "Reihe b, a, a (100%)");
    // A placeholder without an argument becomes empty text, and a lone percent sign at the end is
    // kept.
    EXPECT_EQ(L10n::format("Untranslated %@ and %@", {"x"}), "Untranslated x and ");
    EXPECT_EQ(L10n::format("Trailing %", {"x"}), "Trailing %");
}

TEST_F(L10nTest, ErrorSentences) {
    const std::string generic = "Not completed.\n> ";
    // A text after a known prefix is inserted untranslated. For "execution error: Authorization
    // failed (-60007) (1)" the wrapper and its final (1) are removed, then -60007 fills the status
    // entry. If what remains is unknown, the generic sentence shows the message in full, wrapper
    // included.
    struct Case {
        std::string message;
        std::string shown;
    } cases[] = {
        {"Cannot read app signature", "Signatur unlesbar"},
        {"Control service: Connection refused (61)", "Steuerdienst: Connection refused (61)"},
        {"Control service: ", "Steuerdienst: "},
        {"SystemConfiguration write failed: Cannot read app signature",
         "Speichern fehlgeschlagen: Cannot read app signature"},
        {"Authorization expired or denied (-60005); try again", "Abgelaufen [-60005], nochmals"},
        {"Authorization failed (-60007)", "Fehlgeschlagen [-60007]"},
        {"Authorization failed (60007)", "Fehlgeschlagen [60007]"},
        // The whole message has its own entry, so the status form is not tried.
        {"Whole message (7)", "ganze Meldung"},
        // Only the last parenthesised number is the status.
        {"Authorization failed (1) (2)", generic + "Authorization failed (1) (2)"},
        {"Authorization failed (-60007); try again", generic + "Authorization failed (-60007); try again"},
        {"Authorization failed (--1)", generic + "Authorization failed (--1)"},
        {"Authorization failed(-1)", generic + "Authorization failed(-1)"},
        {"Authorization\nfailed (-1)", generic + "Authorization\nfailed (-1)"},
        {"Unknown sentence (12)", generic + "Unknown sentence (12)"},
        {"Marked", generic + "Marked"},
        {"0:152: execution error: Cannot read app signature (-2700)", "Signatur unlesbar"},
        {"execution error: Authorization failed (-60007) (1)", "Fehlgeschlagen [-60007]"},
        {"execution error: execution error: Control service: down (5)", "Steuerdienst: down"},
        {"execution error: Something else (1)", generic + "execution error: Something else (1)"},
        {"", generic},
    };
    for (const auto& c : cases) EXPECT_EQ(L10n::error(HelperError(c.message)), c.shown) << c.message;
}

TEST_F(L10nTest, OtherErrorsShowTheirDescription) {
    // Only HelperError messages are looked up: this text has a table entry, yet a PlatformError
    // shows it unchanged.
    EXPECT_EQ(L10n::error(PlatformError("Cannot read app signature")), "Cannot read app signature");
    EXPECT_EQ(L10n::error(std::runtime_error("disk full")), "disk full");
    EXPECT_EQ(L10n::error(CancellationError()), CancellationError().what());
}

TEST_F(L10nTest, HugeMessages) {
    // At 5 MiB, matching that recursed for each character or repetition could exhaust the stack.
    const std::string big(5 * 1024 * 1024, 'x');
    EXPECT_EQ(L10n::error(HelperError(big)), "Not completed.\n> " + big);
    EXPECT_EQ(L10n::error(HelperError("Control service: " + big)), "Steuerdienst: " + big);
    // The wrapper has 17 characters, so the loop nests it 308405 times; all of them must be
    // removed to reach the known sentence.
    std::string nested;
    while (nested.size() < 5 * 1024 * 1024) nested += "execution error: ";
    nested += "Cannot read app signature (1)";
    EXPECT_EQ(L10n::error(HelperError(nested)), "Signatur unlesbar");
    // Only the last status may be split off, and what is left before it still ends in (1), so no
    // entry matches.
    std::string statuses = "Authorization failed";
    while (statuses.size() < 5 * 1024 * 1024) statuses += " (1)";
    EXPECT_EQ(L10n::error(HelperError(statuses)), "Not completed.\n> " + statuses);
}

TEST(L10nWithoutTable, ShowsEnglish) {
    // With an empty table the English keys serve as the text, for prefixes and for the generic
    // sentence alike.
    test::TestBundle bundle{{}, {}};
    EXPECT_EQ(L10n::error(HelperError("Control service: gone")), "Control service: gone");
    EXPECT_EQ(L10n::error(HelperError("Nothing known")),
              "The operation could not be completed.\nDetails: Nothing known");
}

TEST(BuildInfo, ValuesFromTheInformationList) {
    // An em dash in UTF-8, shown for a value that is missing or unusable, such as a number or
    // Boolean where text is expected.
    const std::string dash = "\xE2\x80\x94";
    // A date needs a time zone and a day that exists; 10:15 at +01:30 is 8:45 UTC. The literals
    // are split before "AM" because A is a hex digit and would otherwise extend the escape \xAF.
    struct Case {
        PlistDict info;
        std::string version, number, date;
    } cases[] = {
        {{}, dash, dash, dash},
        {{{"TarnvikVersion", "2.4"}, {"CFBundleVersion", "311"}, {"TarnvikBuildDate", "2025-03-01T10:15:00Z"}},
         "2.4", "311", "Mar 1, 2025, 10:15:00\xE2\x80\xAF" "AM UTC"},
        {{{"TarnvikVersion", 2}, {"CFBundleVersion", true}, {"TarnvikBuildDate", "2025-03-01T10:15:00"}},
         dash, dash, dash},
        {{{"TarnvikBuildDate", "2025-03-01T10:15:00+01:30"}}, dash, dash, "Mar 1, 2025, 8:45:00\xE2\x80\xAF" "AM UTC"},
        {{{"TarnvikBuildDate", "2025-02-29T10:15:00Z"}}, dash, dash, dash},
        {{{"TarnvikBuildDate", PlistDate{0}}}, dash, dash, dash},
    };
    for (const auto& c : cases) {
        test::TestBundle bundle{c.info, {}};
        EXPECT_EQ(BuildInfo::version(), c.version);
        EXPECT_EQ(BuildInfo::number(), c.number);
        EXPECT_EQ(BuildInfo::date(), c.date);
    }
}

} // namespace
} // namespace tarnvik
