// The string table offscreen, with an owner that stores what the table reports and renders again,
// as the embedding views do.

#include "app/editor/VPNStringTable.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

// A window with a field before and after the table, that records the keys no one took.
class Window : public QWidget {
public:
    // Qt passes a key that a widget ignores on to its parent, so what arrives here was taken by
    // neither the editor nor the table.
    QList<QKeySequence> unhandled;

protected:
    // Modifiers pressed on their own are left out, so that Control+Tab is recorded as one entry
    // and not as two.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Alt && key != Qt::Key_Meta)
            unhandled << QKeySequence(event->keyCombination());
    }
};

// The fixture plays the owner of the table: it holds the values, the selection and the reveal
// request, and hands over the full state on each render. What the table reports is stored and
// rendered straight back, so apply() is also called from within the table's own callbacks.
class StringTable : public ::testing::Test {
protected:
    // Declared before the fields because it is their parent. It also owns the table, which is why
    // plain pointers are enough.
    Window window;
    QLineEdit* before = new QLineEdit(&window);
    QLineEdit* after = new QLineEdit(&window);
    VPNStringTable* table = nullptr;
    QStringList values{"a.example", "b.example", "c.example"};
    QSet<int> selection;
    std::optional<VPNTableReveal> reveal;
    QSet<int> invalid;
    bool editable = true;
    std::vector<std::pair<int, QString>> edits;

    VPNStringTable::Value value() {
        VPNStringTable::Edit edit;
        // An empty Edit function is what makes the table read-only; there is no separate flag for
        // it.
        if (editable) edit = [this](int row, const QString& text) {
            edits.emplace_back(row, text);
            values[row] = text;
            render();
        };
        return {QStringLiteral("Internal domains"), values, selection, reveal, invalid, edit};
    }
    void render() { table->apply(value()); }

    void make() {
        table = new VPNStringTable(value(), &window);
        // Connected after construction, so it reports later changes of the selection and not the
        // one the table was built with.
        QObject::connect(table, &VPNStringTable::selectionChanged, [this](const QSet<int>& rows) {
            selection = rows;
            render();
        });
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        layout->addWidget(table);
        layout->addWidget(after);
        // The order before, table, after is set explicitly, since the Tab test expects the focus
        // to land on exactly these neighbours.
        QWidget::setTabOrder(before, table->table());
        QWidget::setTabOrder(table->table(), after);
        // The height is fixed from the number of values at this moment, so a test that needs other
        // rows must set them before calling make().
        table->setFixedHeight(int(VPNTableLayout::height(int(values.size()))));
        window.resize(300, 300);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QLineEdit* editor(int row) const {
        // Gives null when the row has no open editor and also when there is no such row, so tests
        // can use it to ask whether a row is being edited.
        return qobject_cast<QLineEdit*>(table->table()->indexWidget(table->table()->model()->index(row, 0)));
    }
    QPoint centre(int row) const {
        return table->table()->visualRect(table->table()->model()->index(row, 0)).center();
    }
    void askReveal(int row) {
        // A newly made request counts as new even for the same row. The row opens in a later step,
        // not inside render(), so the events have to run before the editor can be found.
        reveal = VPNTableReveal(row);
        render();
        QApplication::processEvents();
    }
};

} // namespace

TEST(VPNTableLayout, HeightShowsThreeToSixRows) {
    // The height is a header of 28 plus 28 for each row, with the rows held between three and six.
    // Four rows give 28 + 4 × 28 = 140; none gives the 112 of three rows, and nine give the 196 of
    // six.
    const std::pair<int, double> cases[] = {{0, 112}, {3, 112}, {4, 140}, {6, 196}, {9, 196}};
    for (auto [rows, height] : cases) EXPECT_EQ(VPNTableLayout::height(rows), height) << rows;
}

TEST_F(StringTable, RowsAndHeaderAreTwentyEightHighAndSixRowsFitWithoutScrolling) {
    values = {"1", "2", "3", "4", "5", "6"};
    make();
    EXPECT_EQ(table->table()->horizontalHeader()->height(), 28);
    EXPECT_EQ(table->table()->rowHeight(0), 28);
    EXPECT_EQ(table->height(), 196);
    // The lowest visible pixel belongs to the sixth row. A viewport reaching past the rows would
    // give -1 here, and one cut too short an earlier row.
    EXPECT_EQ(table->table()->rowAt(table->table()->viewport()->height() - 1), 5);
}

TEST_F(StringTable, SelectionBindingAppliesInRangeIndicesAndReportsTheUsersChoice) {
    editable = false;
    make();
    // With three rows, -1 and 7 point at nothing. They are skipped when shown, but must not be
    // reported back as a change, or the owner would lose them.
    selection = {1, -1, 7};
    render();
    QSet<int> shown;
    for (const auto& index : table->table()->selectionModel()->selectedRows()) shown.insert(index.row());
    EXPECT_EQ(shown, QSet<int>{1});
    EXPECT_EQ(selection, (QSet<int>{1, -1, 7})) << "the binding keeps what the owner set";

    QTest::mouseClick(table->table()->viewport(), Qt::LeftButton, {}, centre(2));
    EXPECT_EQ(selection, QSet<int>{2});
    // Control adds to the row clicked before, so {2} becomes {0, 2}.
    QTest::mouseClick(table->table()->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(0));
    EXPECT_EQ(selection, (QSet<int>{0, 2}));
    EXPECT_EQ(editor(0), nullptr) << "a read-only table never edits";
}

TEST_F(StringTable, TypingReportsEveryEditAndTheOwnersEchoKeepsTheFieldAndCaret) {
    make();
    // A model reset would close the open editor, so the count must stay at zero while the owner's
    // echo matches what was typed.
    QSignalSpy resets(table->table()->model(), &QAbstractItemModel::modelReset);
    askReveal(1);
    QLineEdit* field = editor(1);
    ASSERT_NE(field, nullptr);
    // The row opens with its text selected, so the first key replaces "b.example" and gives "x",
    // then "xy". With the caret at 1, "z" makes "xzy". Typing "z" over the selected "z" gives the
    // same text and so no fourth edit, and the caret ends at 2.
    QTest::keyClicks(field, "xy");
    field->setCursorPosition(1);
    QTest::keyClicks(field, "z");
    field->setSelection(1, 1);
    QTest::keyClicks(field, "z"); // leaves the text as it was
    EXPECT_EQ(edits, (std::vector<std::pair<int, QString>>{{1, "x"}, {1, "xy"}, {1, "xzy"}}));
    EXPECT_EQ(values[1], "xzy");
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(editor(1), field);
    EXPECT_EQ(field->cursorPosition(), 2);

    // Another array ends the edit and reloads.
    values << "d.example";
    render();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(editor(1), nullptr);
}

TEST_F(StringTable, EachRevealTokenOpensItsRowOnceWithTheTextSelected) {
    make();
    askReveal(2);
    ASSERT_NE(editor(2), nullptr);
    EXPECT_EQ(editor(2)->selectedText(), "c.example");
    EXPECT_EQ(selection, QSet<int>{2}) << "the row opened for editing becomes the selection";
    EXPECT_EQ(table->editingRow(), 2);

    // Moving the focus away ends the edit, which leaves the request in place but already used.
    after->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(editor(2), nullptr);
    render(); // the same request again
    QApplication::processEvents();
    EXPECT_EQ(editor(2), nullptr);

    askReveal(2); // a new request for the same row
    EXPECT_NE(editor(2), nullptr);
    after->setFocus();
    QApplication::processEvents();

    // The rows run from 0 to 2, so a request for 3 is dropped and opens nothing nearby.
    askReveal(3); // no such row
    for (int row = 0; row < 3; ++row) EXPECT_EQ(editor(row), nullptr);

    // A request superseded before its step runs does nothing.
    reveal = VPNTableReveal(0);
    // The events are not run between the two renders, so the step for row 0 is still waiting when
    // row 1 takes its place.
    render();
    reveal = VPNTableReveal(1);
    render();
    QApplication::processEvents();
    EXPECT_EQ(editor(0), nullptr);
    EXPECT_NE(editor(1), nullptr);
}

TEST_F(StringTable, TabLeavesTheTableAndControlTabIsNotTaken) {
    make();
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QWidget* focus;
    } cases[] = {{Qt::Key_Tab, {}, after}, {Qt::Key_Backtab, Qt::ShiftModifier, before}};
    // Backtab is sent with Shift because that is how Shift+Tab arrives. Both directions must end
    // the edit and leave the table, not move on to another row.
    for (const auto& c : cases) {
        askReveal(0);
        ASSERT_NE(editor(0), nullptr);
        QTest::keyClick(editor(0), c.key, c.modifiers);
        QApplication::processEvents();
        EXPECT_EQ(editor(0), nullptr);
        EXPECT_EQ(table->editingRow(), -1);
        EXPECT_EQ(QApplication::focusWidget(), c.focus);
    }
    askReveal(0);
    ASSERT_NE(editor(0), nullptr);
    QTest::keyClick(editor(0), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_NE(editor(0), nullptr) << "the edit goes on";
    // Exactly one entry shows that the editor and the table both let the key pass up to the
    // window.
    EXPECT_EQ(window.unhandled, QList<QKeySequence>{QKeySequence(Qt::ControlModifier | Qt::Key_Tab)});
}

TEST_F(StringTable, APressOutsideTheTableEndsTheEditAndStillActsWhereItLands) {
    make();
    askReveal(0);
    ASSERT_NE(editor(0), nullptr);
    QTest::mouseClick(editor(0), Qt::LeftButton);
    EXPECT_NE(editor(0), nullptr) << "a press inside is left to the field";
    // A label does not take the focus when clicked, so the edit cannot end through a focus change
    // here; the press itself has to be noticed.
    QLabel label("outside", &window);
    window.layout()->addWidget(&label);
    QApplication::processEvents();
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(editor(0), nullptr);
    EXPECT_EQ(table->editingRow(), -1);

    askReveal(1);
    ASSERT_NE(editor(1), nullptr);
    // This target does take the focus. The press must end the edit and still reach the field, so
    // the focus is checked as well.
    QTest::mouseClick(after, Qt::LeftButton);
    EXPECT_EQ(editor(1), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), after);

    // Another window becoming active ends the edit too.
    askReveal(2);
    ASSERT_NE(editor(2), nullptr);
    // It has no parent and is therefore a window of its own, not a part of the test window.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(editor(2), nullptr);
}

TEST_F(StringTable, APlainClickOpensARowAndAModifiedClickOnlySelects) {
    make();
    // The order matters: the modified click comes first, while no row is open, so an editor found
    // after it could come from that click alone.
    QTest::mouseClick(table->table()->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(1));
    EXPECT_EQ(editor(1), nullptr);
    EXPECT_EQ(selection, QSet<int>{1});
    QTest::mouseClick(table->table()->viewport(), Qt::LeftButton, {}, centre(0));
    EXPECT_NE(editor(0), nullptr);
    EXPECT_EQ(selection, QSet<int>{0});
}

TEST_F(StringTable, DisablingEndsTheEditAndKeepsRowsFromBeingEdited) {
    make();
    askReveal(0);
    ASSERT_NE(editor(0), nullptr);
    // Qt disables the children along with the window, so the table is disabled without being told
    // directly.
    window.setEnabled(false);
    QApplication::processEvents();
    EXPECT_EQ(editor(0), nullptr);
    EXPECT_FALSE(table->table()->model()->flags(table->table()->model()->index(0, 0)) & Qt::ItemIsEditable);
    // While disabled, a request to open a row is refused, yet the selection set by the owner is
    // still shown.
    askReveal(0);
    EXPECT_EQ(editor(0), nullptr);
    selection = {2};
    render();
    EXPECT_TRUE(table->table()->selectionModel()->isRowSelected(2, {})) << "the owner's selection still applies";
    window.setEnabled(true);
    // A new request after enabling shows that the refusal was not for good.
    askReveal(1);
    EXPECT_NE(editor(1), nullptr);
}
