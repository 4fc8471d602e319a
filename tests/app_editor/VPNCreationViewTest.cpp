// The editor page over a real controller and model: the credential fields as drawn, the explicit
// sleep setting, the probe message after focus leaves, "Save" before the first snapshot, and when the
// application is activated.

#include "app/authoring/VPNCreation.h"
#include "app/authoring/VPNDefinition.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/editor/CredentialFields.h"
#include "app/editor/DomainList.h"
#include "app/editor/VPNCreationView.h"
#include "app/model/ModelDoubles.h"
#include "app/shell/MenuRowButton.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

// Touches no disk and opens nothing. Because openInstaller reports success, a save can go on to
// waitingForMacOS.
class StagingInstaller final : public VPNProfileInstalling {
public:
    std::filesystem::path stage(const std::string&) override { return "/staged/VPN.mobileconfig"; }
    bool openInstaller(const std::filesystem::path&) override { return true; }
    void openSettings() override {}
    void remove(const std::filesystem::path&) override {}
};

// Drops the callback and never wakes, so the wait for macOS neither polls nor expires and a saved
// page stays in its phase while a test looks at it.
class NoSleep final : public InstallationSleeper {
public:
    void sleep(double, std::function<void()>) override {}
    void cancel() override {}
};

// A draft that saves.
void complete(VPNCreationDraft& d) {
    d.name = "Office";
    d.server = "vpn.example.com";
    d.username = "ada";
    d.sharedSecret = "secret";
    d.password = "pw";
}

// Members are destroyed in reverse order, so the view goes before the controller and before the
// model it was given by reference. Keep the view declared after both. SetUp opens the page for a
// new VPN; a test for an installed one calls open again.
class EditorPage : public ::testing::Test {
protected:
    void SetUp() override {
        backend->answer.installed = true;
        model = fixedModel(backend);
        open(std::nullopt, std::nullopt, std::nullopt);
    }

    void open(std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
              std::optional<VPNDefinitionSource> source) {
        // The old page goes first, while the controller it was built on is still held here; the
        // next statement replaces that controller.
        view.reset();
        // Everything outside the editor is replaced by a callback that does nothing or gives a
        // fixed answer: the coroutines finish at once and credential lookups say unavailable. The
        // installed inventory is read from the backend at the time of the call, so a test may
        // change the answer after opening the page.
        creation = VPNCreationController::create(
            executor, std::make_shared<StagingInstaller>(), std::move(definition), std::move(target), std::move(source),
            [](const VPNRecord&) { return VPNDefinitionSource{}; }, [this] { return backend->answer; },
            [](VPNRecord) -> QCoro::Task<> { co_return; },
            [](const std::optional<std::string>&, VPNCredentialKind) { return VPNCredentialResult::unavailable(); },
            [](VPNRecord, std::optional<VPNSetting>, std::string) -> QCoro::Task<> { co_return; },
            [](VPNSetting) -> QCoro::Task<> { co_return; });
        view = std::make_unique<VPNCreationView>(creation, *model, [] {}, WLANExclusionList::PickerFactory{}, nullptr,
                                                 std::make_unique<NoSleep>());
        // Counts the requests to come forward in place of acting on them. It is set before the
        // page is shown and before a test can change the phase.
        view->activate = [this] { ++activations; };
        view->show();
        // Runs the pending show and layout events, so that visibility and geometry can be checked
        // as soon as open returns.
        QApplication::processEvents();
    }

    // The whole refresh, connection states too: a model destroyed while it still runs leaves its
    // coroutine suspended for good.
    void refreshModel() {
        // The refresh finishes through the event loop, so qWaitFor must spin it, here for up to
        // five seconds. A snapshot alone is not enough, because the refresh may still be running
        // when it appears. A failed ASSERT leaves just this helper; the calling test goes on.
        model->refresh();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->snapshot().has_value() && !model->refreshing(); }, 5000));
    }

    void setDraft(const std::function<void(VPNCreationDraft&)>& change) {
        // The draft is changed as a copy and handed back whole, so the change goes through the
        // controller's setter as one write, however many fields it touches.
        VPNCreationDraft draft = creation->draft();
        change(draft);
        creation->setDraft(draft);
        QApplication::processEvents();
    }

    std::shared_ptr<FixedInventoryBackend> backend = std::make_shared<FixedInventoryBackend>();
    std::unique_ptr<AppModel> model;
    ManualExecutor executor;
    std::shared_ptr<VPNCreationController> creation;
    std::unique_ptr<VPNCreationView> view;
    int activations = 0;
};

TEST_F(EditorPage, OnDemandShowsItsHintAndClosedRulesAndAnOpenedGroupStaysOpen) {
    EXPECT_FALSE(view->createCopy()->isVisible()) << "a new VPN has nothing to copy";
    EXPECT_FALSE(view->copyNote()->isVisible());
    EXPECT_FALSE(view->onDemandHint()->isVisible());
    EXPECT_FALSE(view->exclusionsHeader()->isVisible());
    view->onDemand()->click();
    EXPECT_TRUE(view->onDemandHint()->isVisible());
    EXPECT_TRUE(view->exclusionsHeader()->isVisible());
    EXPECT_FALSE(view->exclusionsContent()->isVisible()) << "closed at first";
    view->exclusionsHeader()->click();
    EXPECT_TRUE(view->exclusionsContent()->isVisible());
    // Turning the option off hides the group, and turning it on again must bring it back open. The
    // state of the group therefore has to outlive its being hidden.
    view->onDemand()->click();
    EXPECT_FALSE(view->exclusionsHeader()->isVisible());
    view->onDemand()->click();
    EXPECT_TRUE(view->exclusionsContent()->isVisible()) << "opened earlier in the same page";
}

// What is read of the installed VPN "Office": its profile, without secrets, updatable in place.
VPNDefinitionSource installedOffice() {
    VPNCreationDraft stored;
    complete(stored);
    // The secrets go before the profile is generated, so neither its text nor the draft kept in
    // the definition holds them.
    stored.clearSecrets();
    const std::string profile = stored.prepare({}, false, false).data;
    const PlistDict root = VPNDefinition::dictionary(profile);
    // The VPN settings sit in the first entry of the PayloadContent array. The chain of
    // dereferences relies on the generated profile having that array with a dictionary in front.
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    VPNDefinitionSource source;
    source.definition = VPNDefinition{stored, profile, true};
    // The identity takes two pairs of identifier and UUID: those of the outer profile, then those
    // of the payload inside it.
    source.identity = VPNProfileIdentity{*root.at("PayloadIdentifier").asString(), *root.at("PayloadUUID").asString(),
                                         *payload.at("PayloadIdentifier").asString(),
                                         *payload.at("PayloadUUID").asString()};
    // With this set, the page starts out updating the installed VPN, and "create copy" is a free
    // choice that starts unchecked.
    source.canUpdate = true;
    return source;
}

VPNRecord officeRecord() {
    VPNRecord record;
    record.id = "office";
    record.name = "Office";
    return record;
}

TEST_F(EditorPage, CreateCopyRenamesAndShowsTheCopyNoteWhileOn) {
    VPNDefinitionSource source = installedOffice();
    const VPNRecord record = officeRecord();
    open(source.definition, record, source);
    ASSERT_TRUE(view->createCopy()->isVisible());
    EXPECT_TRUE(view->createCopy()->isEnabled());
    EXPECT_FALSE(view->createCopy()->isChecked());
    EXPECT_FALSE(view->copyNote()->isVisible());
    // The box is the inverse of updateExisting. Checking it turns "Office" into "Office (copy)";
    // unchecking it must give back the old name, not add to it or keep the suffix.
    view->createCopy()->click();
    EXPECT_FALSE(creation->updateExisting());
    EXPECT_EQ(creation->draft().name, "Office (copy)");
    EXPECT_TRUE(view->copyNote()->isVisible());
    view->createCopy()->click();
    EXPECT_TRUE(creation->updateExisting());
    EXPECT_EQ(creation->draft().name, "Office");
    EXPECT_FALSE(view->copyNote()->isVisible());

    // open takes its arguments by value, so this change reaches the second page alone. There a
    // copy is the one possible choice, hence the box is checked and locked.
    source.canUpdate = false;
    open(source.definition, record, source);
    EXPECT_TRUE(view->createCopy()->isChecked()) << "a source that cannot be updated is always copied";
    EXPECT_FALSE(view->createCopy()->isEnabled());
}

TEST_F(EditorPage, TheCredentialFieldsAreDrawnAsFieldsInLineWithTheOthersAndShowTheSavedHints) {
    VPNDefinitionSource source = installedOffice();
    // Both secrets are marked as stored, though the draft holds neither. The fields are therefore
    // empty and show "Saved in macOS" as their placeholder.
    source.credentials = {true, true};
    source.credentialReferences = {std::string("secret-ref"), std::string("password-ref")};
    open(source.definition, officeRecord(), source);
    view->resize(620, 900);
    QApplication::processEvents();
    // The page is drawn once, after the resize has been processed; all colours below are read from
    // this one image.
    const QImage page = view->grab().toImage();
    // The middle of a field's body, clear of its text: the username's starts at the left, the
    // credential fields' at the right.
    auto body = [&](QLineEdit* field) {
        // The centre of the field is mapped to the page and then scaled, because the image is in
        // device pixels. At a ratio of 2, the point (300, 40) is read at pixel (600, 80).
        const QPoint at = field->mapTo(view.get(), QPoint(field->width() / 2, field->height() / 2));
        return page.pixelColor(at * page.devicePixelRatio()).rgb();
    };
    QLineEdit* username = view->username();
    const struct {
        const char* row;
        QLineEdit* field;
        QString placeholder;
    } rows[] = {{"Group name", view->groupName()->field(), "Uses username when empty"},
                {"Password", view->password()->field(), "Saved in macOS"},
                {"Shared secret", view->sharedSecret()->field(), "Saved in macOS"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        ASSERT_TRUE(row.field->isVisible());
        // A field squeezed to almost nothing could still start in the right column, so its width
        // is checked apart from its position.
        EXPECT_GT(row.field->width(), 100);
        EXPECT_EQ(row.field->mapTo(view.get(), QPoint()).x(), username->mapTo(view.get(), QPoint()).x())
            << "in the column of the other fields";
        EXPECT_EQ(body(row.field), body(username)) << "drawn with the body of a text field";
        EXPECT_EQ(row.field->placeholderText(), row.placeholder);
    }
}

TEST_F(EditorPage, DisconnectOnSleepShowsOffWithoutASettingAndStoresWhatIsClicked) {
    // The setting has three states: absent, on and off. Absent and off look the same in the box,
    // so the draft has to be checked beside it. Two clicks lead from absent through true to false,
    // and not back to absent.
    EXPECT_FALSE(creation->draft().disconnectOnSleep);
    EXPECT_FALSE(view->disconnectOnSleep()->isChecked());
    view->disconnectOnSleep()->click();
    EXPECT_EQ(creation->draft().disconnectOnSleep, std::optional<bool>(true));
    view->disconnectOnSleep()->click();
    EXPECT_EQ(creation->draft().disconnectOnSleep, std::optional<bool>(false)) << "explicit from now on";
    EXPECT_FALSE(view->disconnectOnSleep()->isChecked());
}

TEST_F(EditorPage, TheProbeMessageWaitsForTheFieldToLoseFocus) {
    // The probe field lies in the exclusions group, which is shown with on-demand on and must then
    // be opened by its header.
    setDraft([](VPNCreationDraft& d) { d.onDemand = true; });
    view->exclusionsHeader()->click();
    QApplication::processEvents();
    ASSERT_TRUE(view->probeURL()->isVisible());
    // The offscreen window is never active, so the focus changes are sent as the field would get them.
    auto focus = [&](QEvent::Type type) {
        QFocusEvent event(type);
        // sendEvent delivers at once and does not take ownership, so an event on the stack is fine
        // here.
        QApplication::sendEvent(view->probeURL(), &event);
    };
    focus(QEvent::FocusIn);
    QTest::keyClicks(view->probeURL(), "ftp://intranet.invalid/");
    EXPECT_EQ(creation->draft().exclusionProbeURL(), "ftp://intranet.invalid/");
    EXPECT_FALSE(view->probeError()->isVisible()) << "not while typing";
    // From the top of the form, the message that comes below the field is scrolled into sight.
    auto* scroll = view->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(0);
    focus(QEvent::FocusOut);
    EXPECT_TRUE(view->probeError()->isVisible());
    // Showing the message first changes the layout, and scrolling to it depends on the new
    // geometry. Several rounds let work that is posted by earlier work run as well.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    // The label's rectangle is mapped into the viewport, so contains() demands that the whole
    // message is in sight and not just its top edge.
    const QRect message(view->probeError()->mapTo(scroll->viewport(), QPoint(0, 0)), view->probeError()->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(message)) << message.y() << " in " << scroll->viewport()->height();
    focus(QEvent::FocusIn);
    QTest::keyClick(view->probeURL(), Qt::Key_Backspace);
    EXPECT_FALSE(view->probeError()->isVisible()) << "typing hides it";
}

TEST_F(EditorPage, ANewDomainRowTakesEverythingTypedIntoIt) {
    auto* domains = view->findChild<DomainList*>();
    ASSERT_NE(domains, nullptr);
    QTableView* table = domains->table()->table();
    auto editor = [&](int row) { return qobject_cast<QLineEdit*>(table->indexWidget(table->model()->index(row, 0))); };
    // The page re-renders on every write of the list, the validity of its rows included.
    for (const std::string typed : {"ab.example", "-b.example"}) {
        domains->addButton()->click();
        QApplication::processEvents();
        // A new row is added at the end, so the last index is the one just opened.
        const int row = table->model()->rowCount() - 1;
        ASSERT_NE(editor(row), nullptr) << typed;
        QTest::keyClicks(editor(row), QString::fromStdString(typed));
        // The editor is looked up again, not kept in a variable, because a re-render that closed
        // the row would leave an old pointer dangling. The text check after it catches keys lost
        // on the way.
        ASSERT_NE(editor(row), nullptr) << "still open after typing " << typed;
        EXPECT_EQ(editor(row)->text().toStdString(), typed);
    }
    // The list is stored as one string with a line break between rows. The second row is kept as
    // typed, its leading hyphen included.
    EXPECT_EQ(creation->draft().domains, "ab.example\n-b.example");
}

TEST_F(EditorPage, ASelectedExcludedWLANStaysSelectedWhileTheFormChangesElsewhere) {
    setDraft([](VPNCreationDraft& d) {
        d.onDemand = true;
        d.excludedSSIDs = "Home\nCafe";
    });
    view->exclusionsHeader()->click();
    QApplication::processEvents();
    auto* exclusions = view->findChild<WLANExclusionList*>();
    ASSERT_NE(exclusions, nullptr);
    QTableView* table = exclusions->table()->table();
    // Row 1 is "Cafe", the second line of the stored list.
    table->selectRow(1);
    ASSERT_EQ(exclusions->selected(), std::set<int>{1});
    // One key in another field changes the draft and renders the page again. If that rebuilt the
    // list, the selection would be lost and the remove button would have nothing to act on.
    QTest::keyClicks(view->probeURL(), "h");
    EXPECT_EQ(exclusions->selected(), std::set<int>{1});
    EXPECT_TRUE(exclusions->removeButton()->isEnabled());
    exclusions->removeButton()->click();
    EXPECT_EQ(creation->draft().excludedSSIDs, "Home");
}

TEST_F(EditorPage, SaveWaitsForTheFirstSnapshot) {
    // The draft is complete and could be saved as it is, so the missing snapshot is what keeps the
    // button disabled.
    setDraft(complete);
    EXPECT_FALSE(view->saveButton()->isEnabled());
    refreshModel();
    EXPECT_TRUE(view->saveButton()->isEnabled());
}

TEST_F(EditorPage, EveryLabelShowsItsTextAsWrittenAndTheBusyIndicatorsTurn) {
    // A QLabel guesses the format by default and would draw this name as markup, loading the image
    // too. Each label therefore has to be set to plain text explicitly, wherever the name may end
    // up.
    setDraft([](VPNCreationDraft& d) {
        complete(d);
        d.name = "<b>Office</b> <img src=\"/etc/hostname\">";
    });
    refreshModel();
    view->saveButton()->click();
    // Work on the executor can post events, and events can queue more work. Taking turns for ten
    // rounds lets such a chain run through without waiting on a clock.
    for (int i = 0; i < 10; ++i) {
        executor.runAll();
        QApplication::processEvents();
    }
    const QList<QLabel*> labels = view->findChildren<QLabel*>();
    ASSERT_FALSE(labels.empty());
    for (const QLabel* label : labels) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    // The busy indicators are the turning spokes, not squeezed progress bars.
    EXPECT_TRUE(view->findChildren<QProgressBar*>().empty());
    EXPECT_GE(view->findChildren<ProgressSpinner*>().size(), 3);
}

TEST_F(EditorPage, ReturnInAFieldSavesAndInADomainRowEndsOnlyThatRow) {
    // Without a snapshot saving is disabled, and Return in the username field further down would
    // have no effect.
    refreshModel();
    setDraft(complete);
    view->activateWindow();
    // A widget gets the keyboard focus only in the active window, so the setFocus calls below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));

    auto* domains = view->findChild<DomainList*>();
    ASSERT_NE(domains, nullptr);
    domains->addButton()->click();
    QApplication::processEvents();
    QTableView* table = domains->table()->table();
    const int row = table->model()->rowCount() - 1;
    auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(table->model()->index(row, 0)));
    ASSERT_NE(editor, nullptr);
    editor->setFocus();
    QTest::keyClicks(editor, "corp.example");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(creation->draft().domains, "corp.example");
    EXPECT_EQ(creation->phase(), VPNCreationPhase::editing) << "the row ended, nothing was saved";

    view->username()->setFocus();
    // The same key as in the domain row, now in a plain field, where it has to start the save.
    QTest::keyClick(view->username(), Qt::Key_Return);
    for (int i = 0; i < 10; ++i) {
        executor.runAll();
        QApplication::processEvents();
    }
    EXPECT_EQ(creation->phase(), VPNCreationPhase::waitingForMacOS) << creation->error().value_or("");
}

TEST_F(EditorPage, TheApplicationComesForwardOnlyWhenTheVPNIsDone) {
    refreshModel();
    setDraft(complete);
    view->saveButton()->click();
    for (int i = 0; i < 10; ++i) {
        executor.runAll();
        QApplication::processEvents();
    }
    // Makes sure the save really got as far as macOS; without this the count of zero below could
    // come from a save that never started.
    ASSERT_EQ(creation->phase(), VPNCreationPhase::waitingForMacOS) << creation->error().value_or("");
    EXPECT_EQ(activations, 0);
    EXPECT_FALSE(view->saveButton()->isVisible());
}

} // namespace
