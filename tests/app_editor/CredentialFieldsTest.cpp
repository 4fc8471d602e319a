// The credential rows offscreen: what counts as an edit, the hint, and the placeholder colour.

#include "app/editor/CredentialFields.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace tarnvik;

// The placeholder's alpha is multiplied by 0.6 and the colour is then mixed with the base. In the
// first case 0.5 * 0.6 = 0.3 of black over white leaves 0.7; in the second 0.25 * 0.6 = 0.15 of
// white over 0.1 gives 0.15 + 0.085 = 0.235.
TEST(EditorHint, PlaceholderAtSixtyPercentOfItsOpacityOverTheBackgroundIsOpaque) {
    const struct {
        QColor placeholder, base, expected;
    } cases[] = {
        {QColor::fromRgbF(0, 0, 0, 0.5f), QColor::fromRgbF(1, 1, 1), QColor::fromRgbF(0.7f, 0.7f, 0.7f)},
        {QColor::fromRgbF(1, 1, 1, 0.25f), QColor::fromRgbF(0.1f, 0.1f, 0.1f), QColor::fromRgbF(0.235f, 0.235f, 0.235f)},
        {QColor::fromRgbF(0.5f, 0, 1, 1), QColor::fromRgbF(0, 1, 0), QColor::fromRgbF(0.3f, 0.4f, 0.6f)},
    };
    for (const auto& c : cases) {
        QPalette palette;
        palette.setColor(QPalette::PlaceholderText, c.placeholder);
        palette.setColor(QPalette::Base, c.base);
        const QColor colour = EditorHint::color(palette);
        EXPECT_EQ(colour.alphaF(), 1.0f);
        // The tolerance is a little more than one step of an 8-bit channel, 1/255 or about 0.0039,
        // so rounding to such a step passes.
        EXPECT_NEAR(colour.redF(), c.expected.redF(), 0.005);
        EXPECT_NEAR(colour.greenF(), c.expected.greenF(), 0.005);
        EXPECT_NEAR(colour.blueF(), c.expected.blueF(), 0.005);
    }
}

namespace {
// The row is bound to text and its callback counts in edits. It is declared last, so it is
// destroyed before the two members it refers to.
class SavedField : public ::testing::Test {
protected:
    std::string text;
    int edits = 0;
    std::unique_ptr<SavedCredentialField> row;

    void make(std::optional<QString> hint) {
        row = std::make_unique<SavedCredentialField>("Password", Binding<std::string>::to(text), hint, [this] { ++edits; });
        row->show();
    }
};
} // namespace

TEST_F(SavedField, ASavedSecretShowsItsHintRightAlignedInTheHintColour) {
    make(QString("Saved in macOS"));
    QLineEdit* field = row->field();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), "Saved in macOS");
    EXPECT_EQ(field->accessibleDescription(), "Saved in macOS");
    EXPECT_EQ(field->accessibleName(), "Password");
    EXPECT_EQ(row->label()->text(), "Password");
    EXPECT_TRUE(field->alignment() & Qt::AlignRight);
    // The expected colour starts from the application's palette for this widget, not from the
    // field's own, in which the placeholder colour has already been replaced.
    EXPECT_EQ(field->palette().color(QPalette::PlaceholderText), EditorHint::color(QApplication::palette(field)));

    // Without a hint the placeholder and the accessible description must both go, or a screen
    // reader would still announce a saved secret.
    row->apply(std::nullopt, [this] { ++edits; });
    EXPECT_TRUE(field->placeholderText().isEmpty());
    EXPECT_TRUE(field->accessibleDescription().isEmpty());
}

TEST_F(SavedField, OnlyTheUsersChangesAndDeleteKeysInTheEmptyFieldAreEdits) {
    make(QString("Saved in macOS"));
    QLineEdit* field = row->field();

    // The owner's change reaches the field through apply() and must not count as an edit, since
    // nobody typed it.
    text = "from the owner";
    row->apply(QString("Saved in macOS"), [this] { ++edits; });
    EXPECT_EQ(field->text(), "from the owner");
    EXPECT_EQ(edits, 0);

    // Backspace and Delete count in an empty field although the text stays empty, while Tab,
    // Return and Left do not count. In "ab" Backspace is an ordinary change and must be counted
    // once, not twice.
    const struct {
        const char* start;
        Qt::Key key;
        int edits;
        const char* result;
    } cases[] = {
        {"", Qt::Key_A, 1, "a"},
        {"", Qt::Key_Backspace, 1, ""},
        {"", Qt::Key_Delete, 1, ""},
        {"ab", Qt::Key_Backspace, 1, "a"},
        {"", Qt::Key_Tab, 0, ""},
        {"", Qt::Key_Return, 0, ""},
        {"", Qt::Key_Left, 0, ""},
    };
    for (const auto& c : cases) {
        text = c.start;
        row->apply(QString("Saved in macOS"), [this] { ++edits; });
        field->setFocus();
        // Puts the cursor behind the text without selecting it, so that Backspace turns "ab" into
        // "a".
        field->end(false);
        // Reset only after the text has been applied and the focus set, so that the count covers
        // the key press alone.
        edits = 0;
        QTest::keyClick(field, c.key);
        EXPECT_EQ(edits, c.edits) << c.start << " " << c.key;
        EXPECT_EQ(text, c.result) << c.key;
    }
    text.clear();
    row->apply(QString("Saved in macOS"), [this] { ++edits; });
    edits = 0;
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(edits, 2) << "each press in the empty field is an edit";
}

TEST(GroupNameField, ShowsItsPromptAndWritesWhatIsTyped) {
    std::string group;
    GroupNameField row(Binding<std::string>::to(group));
    row.show();
    QLineEdit* field = row.field();
    EXPECT_EQ(field->placeholderText(), "Uses username when empty");
    EXPECT_EQ(field->accessibleName(), "Group name");
    EXPECT_EQ(field->accessibleDescription(), "Local IKE identifier; may differ from the username.");
    EXPECT_EQ(field->palette().color(QPalette::PlaceholderText), EditorHint::color(QApplication::palette(field)));
    QTest::keyClicks(field, "ops");
    EXPECT_EQ(group, "ops");
    // Changing the bound string is followed by apply(), which brings the owner's new value into
    // the field.
    group = "other";
    row.apply();
    EXPECT_EQ(field->text(), "other");
}
