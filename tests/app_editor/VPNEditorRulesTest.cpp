// The editor form's rules: when it may save or export, when the probe URL is reported, what counts
// as the user's input, and the explicit "Disconnect on sleep".

#include "app/editor/VPNEditorRules.h"

#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

TEST(VPNEditorRules, SaveNeedsASnapshotAnIdleModelValidDomainsAndTheCredentials) {
    // The flags are, in order: model busy, snapshot present, preparing, an invalid domain row,
    // credentials readable. They are given by position, so a new field in the middle would shift
    // the meaning of all the rows below.
    const VPNEditorState ready{false, true, false, false, true};
    const struct {
        const char* what;
        VPNEditorState state;
        bool save, exportable;
    } cases[] = {
        {"ready", ready, true, true},
        {"model busy", {true, true, false, false, true}, false, false},
        {"no snapshot yet", {false, false, false, false, true}, false, true},
        {"preparing", {false, true, true, false, true}, false, false},
        {"invalid domain row", {false, true, false, true, true}, false, false},
        {"stored secret unreadable", {false, true, false, false, false}, false, true},
        {"no snapshot and busy", {true, false, false, false, true}, false, false},
    };
    // Exporting asks for less than saving. It does without the snapshot and the stored
    // credentials, so those two rows differ in their results; a busy model, a running preparation
    // or an invalid domain blocks both.
    for (const auto& c : cases) {
        EXPECT_EQ(VPNEditorRules::saveEnabled(c.state), c.save) << c.what;
        EXPECT_EQ(VPNEditorRules::exportEnabled(c.state), c.exportable) << c.what;
    }
}

TEST(ProbeURLCheck, ReportsOnlyAfterFocusLeavesHidesWhileTypingAndNeverForBlanks) {
    // The object remembers where the user is in editing, while the text is passed in with each
    // question. The order of the calls below therefore matters.
    ProbeURLCheck check;
    const std::string invalid = "ftp://intranet.invalid/";
    check.focusChanged(true);
    EXPECT_FALSE(check.showsError(invalid)) << "while typing";
    check.focusChanged(false);
    EXPECT_TRUE(check.showsError(invalid));
    EXPECT_TRUE(check.showsError("  " + invalid + "\n")) << "judged trimmed";
    EXPECT_FALSE(check.showsError(" https://intranet.invalid/ ")) << "valid once trimmed";
    // Trimmed of Unicode white space, as the save trims it.
    for (const char* pasted : {"\u00A0https://intranet.invalid/\u00A0", "\u2003https://intranet.invalid/\u2028",
                               "\u3000https://intranet.invalid/\u0085"})
        EXPECT_FALSE(check.showsError(pasted)) << pasted;
    EXPECT_FALSE(check.showsError("\u00A0\u2003")) << "blank once trimmed";
    check.textChanged();
    EXPECT_FALSE(check.showsError(invalid)) << "typing again hides it";
    // Focus has to leave again after the typing. Otherwise errors would still be held back and the
    // blanks would pass without having been judged.
    check.focusChanged(false);
    for (const char* blank : {"", "   ", "\t\n"}) EXPECT_FALSE(check.showsError(blank));
}

TEST(DraftChanges, TheFirstValueIsNoInputChange) {
    // changed() compares with the draft it saw last and keeps the new one. The first call has
    // nothing to compare with, and a change is reported once, not on each later call.
    DraftChanges changes;
    VPNCreationDraft draft;
    EXPECT_FALSE(changes.changed(draft));
    EXPECT_FALSE(changes.changed(draft)) << "the same value again";
    draft.name = "Office";
    EXPECT_TRUE(changes.changed(draft));
    EXPECT_FALSE(changes.changed(draft));
}

TEST(VPNEditorRules, DisconnectOnSleepReadsOffWhenAbsentAndIsStoredExplicitly) {
    VPNCreationDraft draft;
    EXPECT_FALSE(VPNEditorRules::disconnectOnSleepShown(draft));
    // Storing off over an absent value alters nothing on screen, but the draft now holds a
    // decision.
    VPNEditorRules::setDisconnectOnSleep(draft, false);
    EXPECT_EQ(draft.disconnectOnSleep, std::optional<bool>(false)) << "present from now on";
    VPNEditorRules::setDisconnectOnSleep(draft, true);
    EXPECT_TRUE(VPNEditorRules::disconnectOnSleepShown(draft));
}

TEST(VPNEditorRules, TheTargetNetworkBoxNeedsDNSServersOnlyToBeTurnedOn) {
    VPNCreationDraft draft;
    EXPECT_FALSE(VPNEditorRules::targetDNSEnabled(draft));
    // No DNS server is set here, yet the box must stay usable, or an imported setting could not be
    // turned off. Once it is off, the missing server locks it.
    draft.setExcludeTargetDNS(true); // e.g. from an imported profile
    EXPECT_TRUE(VPNEditorRules::targetDNSEnabled(draft)) << "on: it can be turned off";
    draft.setExcludeTargetDNS(false);
    EXPECT_FALSE(VPNEditorRules::targetDNSEnabled(draft));
    // The blank entry before the comma does not count against the list; one real server is enough.
    draft.dnsServers = " , 10.0.0.53";
    EXPECT_TRUE(VPNEditorRules::targetDNSEnabled(draft));
}

} // namespace
