// Outside text in the application's rows: bidirectional controls closed into an isolate, and names
// too long for their row cut with "…" without widening it.
#include "app/shell/PlainText.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Unicode's directional controls, named because they cannot be seen in a string: FSI and LRI open
// an isolate that PDI closes, RLO opens an override that PDF closes.
const QString FSI(QChar(0x2068)), PDI(QChar(0x2069)), RLO(QChar(0x202E)), LRI(QChar(0x2066)), PDF(QChar(0x202C));

TEST(OutsideTextTest, BidirectionalControlsAreIsolatedAndBalanced) {
    struct Case {
        const char* what;
        QString text, expected;
    };
    // Only text with such controls is wrapped in FSI and PDI. The final PDI also ends an override
    // left open inside, so RLO needs no mark of its own. A PDI with nothing open would close the
    // wrapper early and is dropped. An open LRI gets its own PDI before the wrapper's, hence two
    // at the end.
    for (const Case& c : std::vector<Case>{
             {"plain text as it is", "Office", "Office"},
             {"markup is not bidi", "<b>Office</b>", "<b>Office</b>"},
             {"right-to-left letters alone", QString::fromUtf8("משרד"), QString::fromUtf8("משרד")},
             {"an override closes at the end", "Office" + RLO + "cod.exe", FSI + "Office" + RLO + "cod.exe" + PDI},
             {"a stray closing mark is dropped", "a" + PDI + RLO + "b", FSI + "a" + RLO + "b" + PDI},
             {"an isolate left open is closed", "a" + LRI + "b", FSI + "a" + LRI + "b" + PDI + PDI},
             {"balanced isolates stay", "a" + LRI + "b" + PDI + PDF, FSI + "a" + LRI + "b" + PDI + PDF + PDI},
         })
        EXPECT_EQ(isolated(c.text), c.expected) << c.what;
    EXPECT_EQ(isolated(std::string("Office")), "Office");
}

// A label in a row of fixed width, beside a control that must stay in view.
struct Row {
    // Declared first because the label and the control are created as its children; it also
    // deletes them.
    QWidget row;
    ElidedLabel* label = new ElidedLabel(&row);
    QWidget* control = new QWidget(&row);

    explicit Row(const QString& text) {
        auto* layout = new QHBoxLayout(&row);
        layout->setContentsMargins(0, 0, 0, 0);
        control->setFixedSize(36, 16);
        // Only the label stretches, so it takes what the fixed 36 pixels of the control leave of
        // the 300.
        layout->addWidget(label, 1);
        layout->addWidget(control);
        label->setFullText(text);
        row.setFixedWidth(300);
        row.show();
        // Lets the layout give the label its final width, on which the cutting depends, before a
        // test reads it.
        QApplication::processEvents();
    }
};

TEST(OutsideTextTest, ALongTextIsCutInsideItsRowAndKeepsTheWholeAsTooltip) {
    struct Case {
        const char* what;
        QString text;
        bool elided;
    };
    for (const Case& c : std::vector<Case>{
             {"short", "Office", false},
             {"long", QString("Branch office of the northern region, second floor ").repeated(3), true},
             {"100,000 characters", QString(100000, 'W'), true},
             {"line breaks", "Office\nsecond line", false},
         }) {
        Row r(c.text);
        EXPECT_EQ(r.label->elided(), c.elided) << c.what;
        EXPECT_EQ(r.label->fullText(), c.text) << c.what;
        // The right edge of a QRect is its last pixel, so in a row of 300 it may be 299 at most.
        EXPECT_LE(r.control->geometry().right(), r.row.width() - 1) << c.what << ": the control stays in the row";
        EXPECT_EQ(r.control->width(), 36) << c.what;
        EXPECT_FALSE(r.label->text().contains('\n')) << c.what;
        // The text handed to the label stays short even for 100,000 characters, while fullText()
        // keeps all of them.
        EXPECT_LE(r.label->text().size(), 520) << c.what;
        // The tooltip is rich text, so the start of the name is looked up in its escaped form. A
        // text that fits gets no tooltip, even where its line break was replaced for display.
        if (c.elided)
            EXPECT_TRUE(r.label->toolTip().contains(c.text.left(40).toHtmlEscaped())) << c.what;
        else
            EXPECT_TRUE(r.label->toolTip().isEmpty()) << c.what;
    }
}

TEST(OutsideTextTest, ARowTooltipNamesTheWholeTextOnlyWhileItIsCut) {
    Row r(QString("Northern region ").repeated(10));
    QWidget owner;
    // The tooltip goes on a separate owner, as with a row button that holds the label.
    showWhole(&owner, {r.label}, "Click to connect this VPN.");
    EXPECT_TRUE(owner.toolTip().contains("Northern region Northern region"));
    EXPECT_TRUE(owner.toolTip().endsWith("Click to connect this VPN.</qt>")) << owner.toolTip().toStdString();
    // The same row rendered again with a new hint keeps one watch on the label.
    showWhole(&owner, {r.label}, "Click to disconnect this VPN.");
    // Widening the row is enough: the owner's tooltip follows the label without another call, and
    // it uses the hint of the latest one. Once nothing is cut, the hint stands alone as plain text
    // without the closing tag.
    r.row.setFixedWidth(2000);
    QApplication::processEvents();
    EXPECT_FALSE(r.label->elided());
    EXPECT_EQ(owner.toolTip(), "Click to disconnect this VPN.");
}

} // namespace
} // namespace tarnvik
