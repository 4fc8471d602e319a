// The internal-domain list: its rules without a window, then the control offscreen.

#include "app/editor/DomainList.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

using Rows = std::vector<std::string>;
using Writes = DomainListState::Writes;

} // namespace

TEST(DomainListState, InvalidRows) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 62 make 189 + 3 + 62 = 254 characters.
    // Cutting off the first character gives 253, the longest length accepted here, with each label
    // still within 63.
    const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'); // 254
    // Expected are the indexes of the bad rows. Duplicates are found without regard to case, and
    // both rows are flagged, not just the later one. A dot in front or behind is allowed and keeps
    // the row from counting as a duplicate of the plain name, and empty rows are neither invalid
    // nor duplicates of each other.
    const struct {
        Rows rows;
        std::set<int> invalid;
    } cases[] = {
        {{"Corp.example", "corp.example", "other.example"}, {0, 1}},
        {{" corp.example"}, {0}},
        {{long254}, {0}},
        {{long254.substr(1)}, {}},
        {{"ex\xC3\xA4mple.com"}, {0}},
        {{"-corp.example"}, {0}},
        {{".corp.example", "corp.example."}, {}},
        {{"corp.example", ".corp.example", ""}, {}},
        {{"", ""}, {}},
    };
    // The message uses the first row, so each case needs at least one.
    for (const auto& c : cases) EXPECT_EQ(DomainListState::invalidRows(c.rows), c.invalid) << c.rows.front();
}

// The fields of Writes are optional, and an empty one means that nothing is to be written.
// Comparing with false therefore demands a written false, while EXPECT_FALSE on hasInvalidEntry
// demands that there is no write at all.
TEST(DomainListState, TheTextBecomesRowsOnScreenAndIsRewrittenOnlyWhenARowChanges) {
    DomainListState state;
    Writes w = state.appear("a.example, b.example");
    EXPECT_EQ(state.rows(), (Rows{"a.example", "b.example"}));
    EXPECT_FALSE(w.domains);
    EXPECT_EQ(w.hasInvalidEntry, false);

    // The space in front makes the row invalid, yet it goes into the text untrimmed. The separator
    // is now a line break, although the text came in with a comma.
    w = state.edit(1, " b.example");
    EXPECT_EQ(w.domains, "a.example\n b.example") << "rows are written as typed";
    EXPECT_EQ(w.hasInvalidEntry, true);
    // The owner hands back the text it was just given; this must cause no further write, or the
    // two would keep answering each other.
    w = state.domainsChanged(*w.domains); // the echo
    EXPECT_FALSE(w.domains);
    EXPECT_FALSE(w.hasInvalidEntry);

    DomainListState empty;
    w = empty.appear("");
    EXPECT_TRUE(empty.rows().empty());
    EXPECT_FALSE(w.domains);
    EXPECT_FALSE(w.hasInvalidEntry) << "unchanged rows write nothing";
}

TEST(DomainListState, AddAppendsAnEmptySelectedRowAndRevealsIt) {
    DomainListState state;
    state.appear("");
    Writes w = state.add();
    EXPECT_EQ(state.rows(), Rows{""});
    EXPECT_EQ(state.selected(), std::set<int>{0});
    ASSERT_TRUE(state.reveal());
    EXPECT_EQ(state.reveal()->row, 0);
    EXPECT_FALSE(w.domains) << "an empty row changes no text";
    EXPECT_EQ(w.hasInvalidEntry, false);

    // The token differs for each added row, so a second request to reveal can be told from the
    // first by more than its row number.
    const QUuid first = state.reveal()->token;
    state.add();
    EXPECT_EQ(state.rows(), (Rows{"", ""}));
    EXPECT_EQ(state.selected(), std::set<int>{1});
    EXPECT_EQ(state.reveal()->row, 1);
    EXPECT_NE(state.reveal()->token, first);
}

TEST(DomainListState, RemoveDropsTheSelectedRowsAndRewritesTheText) {
    DomainListState state;
    state.appear("a.example\nb.example\nc.example");
    // Both indexes refer to the rows before the removal. Dropping row 0 must not shift the meaning
    // of index 2, so the old row 1 is what remains.
    state.select({0, 2});
    Writes w = state.remove();
    EXPECT_EQ(state.rows(), Rows{"b.example"});
    EXPECT_TRUE(state.selected().empty());
    EXPECT_EQ(w.domains, "b.example");

    // Removing one of two duplicates clears the flag.
    DomainListState duplicates;
    EXPECT_EQ(duplicates.appear("Corp.example\ncorp.example").hasInvalidEntry, true);
    duplicates.select({1});
    w = duplicates.remove();
    EXPECT_EQ(w.hasInvalidEntry, false);
    EXPECT_EQ(w.domains, "Corp.example");
}

TEST(DomainListState, TextFromOutsideReplacesRowsUnlessOnlyItsSeparatorsDiffer) {
    DomainListState state;
    state.appear("a.example\nb.example");
    // Adds a third, empty row that exists only on screen, since empty rows are left out of the
    // text.
    state.add();
    state.select({0, 2});
    // The comma text holds the same two domains as the rows, so the rows, the empty one and the
    // selection survive.
    Writes w = state.domainsChanged("a.example, b.example");
    EXPECT_EQ(state.rows(), (Rows{"a.example", "b.example", ""})) << "the same domains keep the rows, empty ones too";
    EXPECT_EQ(state.selected(), (std::set<int>{0, 2}));
    EXPECT_FALSE(w.domains);

    // Different domains replace all the rows and clear the selection, whose indexes would no
    // longer fit. Nothing is written back, as the text already is the owner's.
    w = state.domainsChanged("x.example");
    EXPECT_EQ(state.rows(), Rows{"x.example"});
    EXPECT_TRUE(state.selected().empty());
    EXPECT_FALSE(w.domains);
}

namespace {
// The list is declared last and so destroyed first, while the strings and flags that its bindings
// point to still exist.
class DomainListControl : public ::testing::Test {
protected:
    std::string domains;
    bool hasInvalidEntry = false;
    int invalidWrites = 0;
    std::unique_ptr<DomainList> list;

    // `echo`: the owner re-renders on each write of the flag and reports its text back, as the
    // editor page does.
    void make(bool echo = false) {
        list = std::make_unique<DomainList>(Binding<std::string>::to(domains),
                                            Binding<bool>{[this] { return hasInvalidEntry; },
                                                          [this, echo](bool value) {
                                                              ++invalidWrites;
                                                              hasInvalidEntry = value;
                                                              // This calls back into the list in the middle of its
                                                              // own write. It also relies on the constructor not
                                                              // writing the flag, because the pointer is set only
                                                              // once the constructor has returned.
                                                              if (echo) list->domainsChanged();
                                                          }});
        list->resize(320, 260);
        list->show();
    }
    // Gives null when the row has no open editor, which the tests use to see whether a row is
    // being edited.
    QLineEdit* editor(int row) const {
        QTableView* table = list->table()->table();
        return qobject_cast<QLineEdit*>(table->indexWidget(table->model()->index(row, 0)));
    }
};
} // namespace

TEST_F(DomainListControl, AddOpensTheNewRowAndTypingWritesTheText) {
    make();
    // An empty text gives no rows and no write of the flag, as in the test of the bare state.
    EXPECT_EQ(invalidWrites, 0);
    EXPECT_EQ(list->table()->height(), 112);
    EXPECT_FALSE(list->removeButton()->isEnabled());

    list->addButton()->click();
    // Lets pending events run before the editor of the new row is looked up.
    QApplication::processEvents();
    ASSERT_NE(editor(0), nullptr);
    EXPECT_TRUE(list->removeButton()->isEnabled());
    QTest::keyClicks(editor(0), "corp.example");
    EXPECT_EQ(domains, "corp.example");
    EXPECT_EQ(editor(0)->text(), "corp.example");

    for (int i = 0; i < 4; ++i) list->addButton()->click();
    QApplication::processEvents();
    // The height follows the rows: 112 while empty, 140 with four rows and 168 with five, so the
    // fifth row adds 28.
    EXPECT_EQ(list->table()->height(), 168) << "five rows";
    // Differs from row 0 only in case, so it is a duplicate. The three empty rows between them do
    // not appear in the text checked below.
    QTest::keyClicks(editor(4), "Corp.example");
    EXPECT_TRUE(hasInvalidEntry);
    EXPECT_FALSE(list->hint()->isHidden());
    EXPECT_EQ(list->hint()->text(), "Enter one valid domain or subdomain per row.");
    EXPECT_EQ(domains, "corp.example\nCorp.example");

    list->removeButton()->click(); // the last row is the selected one
    EXPECT_FALSE(hasInvalidEntry);
    EXPECT_TRUE(list->hint()->isHidden());
    EXPECT_EQ(domains, "corp.example");
    // Empty rows are still there, but the removal cleared the selection, and the button depends on
    // the selection.
    EXPECT_FALSE(list->removeButton()->isEnabled());
}

TEST_F(DomainListControl, AnOwnerThatRendersOnTheFlagKeepsTheRowOpenWhileTyping) {
    make(true);
    list->addButton()->click();
    QApplication::processEvents();
    ASSERT_NE(editor(0), nullptr);
    // One key is sent alone and the events are processed, because a write of the flag makes the
    // owner call domainsChanged() while the editor is open. If the rows were rebuilt then, the
    // remaining letters would have no editor to go to.
    QTest::keyClick(editor(0), Qt::Key_C);
    QApplication::processEvents();
    ASSERT_NE(editor(0), nullptr) << "the first key must not end the edit";
    QTest::keyClicks(editor(0), "orp.example");
    EXPECT_EQ(domains, "corp.example");
    EXPECT_EQ(list->state().rows(), std::vector<std::string>{"corp.example"});
}

TEST_F(DomainListControl, ComingOnScreenReadsTheTextAndAnOutsideChangeReplacesTheRows) {
    domains = "a.example, b.example";
    make();
    EXPECT_EQ(list->table()->table()->model()->rowCount(), 2);
    EXPECT_EQ(domains, "a.example, b.example") << "not rewritten until a row changes";
    // Semicolons separate domains too. The list does not learn of the new string by itself; the
    // owner has to call domainsChanged().
    domains = "x.example;y.example;z.example;w.example";
    list->domainsChanged();
    EXPECT_EQ(list->table()->table()->model()->rowCount(), 4);
    EXPECT_EQ(list->table()->height(), 140);
}
