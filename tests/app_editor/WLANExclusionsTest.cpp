// The WLAN exclusion list and its picker sheet offscreen, over picker models with a manual executor.

#include "app/editor/WLANExclusions.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tarnvik;
namespace location = platform::location;

namespace {

// Fixture that drives the real list and sheet. The lambdas given to the list look up `read` and
// `status` when they run, so a test can change what the next opening finds without building a new
// list. The list is declared last and therefore destroyed first, while the executor and the text
// it refers to still exist.
class Exclusions : public ::testing::Test {
protected:
    // Holds the queued read until runAll(), which lets a test look at the sheet while the read is
    // still pending.
    ManualExecutor executor;
    std::vector<std::string> saved{"Office", "Home", "Cafe", "Lab"};
    std::function<std::vector<std::string>()> read = [this] { return saved; };
    int status = location::notDetermined;
    std::string text;
    std::unique_ptr<WLANExclusionList> list;

    void make() {
        list = std::make_unique<WLANExclusionList>(Binding<std::string>::to(text), [this] {
            return std::make_unique<WLANPickerModel>(
                executor, [this] { return read(); },
                [this] { return std::make_unique<location::MemoryManager>(status); });
        });
        list->resize(320, 240);
        list->show();
    }
    int rows() const { return list->table()->table()->model()->rowCount(); }
    // Opens the sheet and finishes its read.
    WLANPickerView* open() {
        list->addButton()->click();
        executor.runAll();
        return list->sheet();
    }
    // Sets the state of the items both ways, so an earlier selection that is not in `names` is
    // dropped. A name the list does not show is skipped silently.
    static void select(WLANPickerView* sheet, const QStringList& names) {
        for (int i = 0; i < sheet->list()->count(); ++i)
            sheet->list()->item(i)->setSelected(names.contains(sheet->list()->item(i)->text()));
    }
};

} // namespace

TEST_F(Exclusions, TheTextSplitsIntoRowsAndRemovalRewritesIt) {
    // The blank line gives no row and \r\n counts as one break, so the rows are a, b and c.
    text = "a\n\nb\r\nc";
    make();
    EXPECT_EQ(rows(), 3);
    EXPECT_FALSE(list->removeButton()->isEnabled());
    // The index counts rows, not lines of the text: 1 is "b", although "b" stands on the third
    // line.
    emit list->table()->selectionChanged({1});
    ASSERT_TRUE(list->removeButton()->isEnabled());
    list->removeButton()->click();
    // Removal joins the remaining rows with \n, so the blank line and the \r disappear together
    // with "b".
    EXPECT_EQ(text, "a\nc");
    EXPECT_TRUE(list->selected().empty());

    emit list->table()->selectionChanged({0, 1});
    list->removeButton()->click();
    EXPECT_EQ(text, "");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(list->table()->height(), 112);

    // A change from outside clears the selection.
    text = " \nx";
    // The binding refers to a plain string, which cannot announce an assignment; this call makes
    // the list read it again.
    list->excludedSSIDsChanged();
    emit list->table()->selectionChanged({0});
    text = "y";
    list->excludedSSIDsChanged();
    EXPECT_TRUE(list->selected().empty());
    EXPECT_EQ(rows(), 1);
}

TEST_F(Exclusions, AddingFromTheSheetAppendsRevealsTheLastNewRowAndDiscardsOnce) {
    // "Home" is both excluded and saved, so the sheet should offer the saved names without it;
    // "one" and "two" are excluded but not saved.
    text = "one\ntwo\nHome";
    make();
    WLANPickerView* sheet = open();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    QStringList offered;
    for (int i = 0; i < sheet->list()->count(); ++i) offered << sheet->list()->item(i)->text();
    EXPECT_EQ(offered, (QStringList{"Cafe", "Lab", "Office"})) << "excluded names are not offered";
    EXPECT_FALSE(sheet->addButton()->isEnabled());

    // Named here in the opposite order to the list: the text below receives Cafe before Office,
    // which is the order of display.
    select(sheet, {"Office", "Cafe"});
    ASSERT_TRUE(sheet->addButton()->isEnabled());
    // The QPointer turns null when the model is deleted, so the test can tell a model the list has
    // let go of from one that is really destroyed.
    QPointer<WLANPickerModel> model = list->picker();
    QSignalSpy changes(model.data(), &WLANPickerModel::changed);
    sheet->addButton()->click();
    EXPECT_EQ(text, "one\ntwo\nHome\nCafe\nOffice");
    ASSERT_TRUE(list->reveal());
    // Rows count from 0: the three old names take 0 to 2, Cafe is 3 and Office, the last new one,
    // is 4.
    EXPECT_EQ(list->reveal()->row, 4);
    EXPECT_EQ(list->picker(), nullptr);
    EXPECT_EQ(changes.count(), 1) << "discarded once";
    // No event loop runs here, so the deferred deletion has to be delivered by hand before the
    // pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(model.isNull());
    EXPECT_EQ(rows(), 5);

    // Names already present: the text stays, nothing is revealed, the sheet closes.
    const QUuid token = list->reveal()->token;
    sheet = open();
    sheet->modeButton()->click();
    sheet->nameField()->setText("two");
    // setText() does not emit textEdited, which Qt keeps for edits by the user, so the signal is
    // sent by hand.
    emit sheet->nameField()->textEdited("two");
    ASSERT_TRUE(sheet->addButton()->isEnabled());
    sheet->addButton()->click();
    EXPECT_EQ(text, "one\ntwo\nHome\nCafe\nOffice");
    // The token tells a new reveal from the old one even if both named the same row; an unchanged
    // token means that nothing was revealed.
    EXPECT_EQ(list->reveal()->token, token);
    EXPECT_EQ(list->sheet(), nullptr);
}

TEST_F(Exclusions, CancelEscapeAndDismissalLeaveTheTextAndDiscardOnce) {
    text = "one";
    make();
    const std::function<void(WLANPickerView*)> exits[] = {
        [](WLANPickerView* sheet) { sheet->cancelButton()->click(); },
        [](WLANPickerView* sheet) { QTest::keyClick(sheet, Qt::Key_Escape); },
        [](WLANPickerView* sheet) { sheet->done(QDialog::Rejected); },
    };
    for (const auto& exit : exits) {
        WLANPickerView* sheet = open();
        ASSERT_NE(sheet, nullptr);
        select(sheet, {"Office"});
        // Made after the selection, so that the count covers only what leaving the sheet causes.
        // The spy belongs to this opening's model, as the picker is gone after each exit.
        QSignalSpy changes(list->picker(), &WLANPickerModel::changed);
        exit(sheet);
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(list->picker(), nullptr);
        EXPECT_EQ(list->sheet(), nullptr);
        EXPECT_EQ(text, "one");
        // Handles what the closed sheet left in the event queue before the next one opens.
        QApplication::processEvents();
    }
}

TEST_F(Exclusions, TheSheetShowsOneStatusLineAndThePermissionButtonOnlyWhenItCanHelp) {
    make();
    // Clicked directly instead of through open(), which would finish the read and hide the busy
    // state checked here.
    list->addButton()->click();
    WLANPickerView* sheet = list->sheet();
    EXPECT_EQ(sheet->title()->text(), "Known WLANs");
    EXPECT_FALSE(sheet->spinner()->isHidden());
    EXPECT_TRUE(sheet->status()->isHidden()) << "the spinner replaces the status line";
    executor.runAll();
    EXPECT_TRUE(sheet->spinner()->isHidden());
    EXPECT_TRUE(sheet->status()->isHidden());

    sheet->searchField()->setText("zzz");
    emit sheet->searchField()->textEdited("zzz");
    EXPECT_EQ(sheet->list()->count(), 0);
    EXPECT_TRUE(sheet->status()->isHidden()) << "a search matching nothing shows no note";
    sheet->cancelButton()->click();

    // The one saved name is also excluded, so the list is empty without any search, and this time
    // the note appears.
    saved = {"Home"};
    text = "Home";
    sheet = open();
    EXPECT_FALSE(sheet->status()->isHidden());
    EXPECT_EQ(sheet->status()->text(), "No additional saved WLANs. Use Other\u2026 to enter a name.");
    sheet->cancelButton()->click();

    read = []() -> std::vector<std::string> { throw WLANReadError(); };
    // Permission is refused from the start, yet the button shows at first: the refusal comes to
    // light only when the button is pressed.
    status = location::denied;
    sheet = open();
    EXPECT_FALSE(sheet->permissionButton()->isHidden());
    sheet->permissionButton()->click();
    executor.runAll();
    EXPECT_TRUE(sheet->permissionButton()->isHidden()) << "refused: no button, whatever needsPermission says";
    EXPECT_TRUE(list->picker()->needsPermission());
    EXPECT_EQ(sheet->status()->text().toStdString(), *list->picker()->error());

    sheet->modeButton()->click();
    EXPECT_EQ(sheet->title()->text(), "Other WLAN");
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_NE(list->sheet(), nullptr) << "Return does nothing while the name is not acceptable";
    // Unlike setText(), simulated typing emits textEdited itself. The name is accepted although
    // the saved networks could not be read.
    QTest::keyClicks(sheet->nameField(), "Lab");
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_EQ(text, "Home\nLab");
    EXPECT_EQ(list->sheet(), nullptr);
}
