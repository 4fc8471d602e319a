// The import page: the summary lines, the choice among definitions, the password rows and Continue.

#include "TransferTesting.h"
#include "app/settings/VPNImportView.h"
#include "support/TemporaryDirectory.h"

#include <QTest>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Checks the import page from its summary text to what Continue hands over. The summary lines are
// made from a draft alone, so they are tested without a page. The page tests write a file, put a
// controller and a view over it and run the executor by hand, which shows the widgets during the
// read, after it and during an unlock. Continue's definitions are collected in a list, and a flag
// stands in for a busy model.
TEST(ImportSummary, LinesOfADefinition) {
    // The dash fills the line of an empty field, so the domain and subnet lines are there even for
    // a bare draft.
    const std::string dash = "\u2014";
    VPNCreationDraft bare;
    bare.server = "vpn.example.com";
    VPNCreationDraft full = bare;
    full.domains = "corp.example\nlab.example";
    full.subnet = "10.0.0.0/16";
    // The empty line between the two names must vanish: the summary reads a, b. Domains keep their
    // line break instead.
    full.excludedSSIDs = "a\n\nb";
    full.sharedSecret = "s";
    // The secret decides about the credentials line: the full draft has one but no user name and
    // counts as complete, while this one has a user name and a password but no secret and does
    // not.
    VPNCreationDraft userOnly = bare;
    userOnly.username = "ada";
    userOnly.password = "pw";
    const struct {
        VPNCreationDraft draft;
        // The number of lines varies: the excluded networks get a line only when there are some,
        // so bare has four and full has five.
        std::vector<std::string> lines;
    } cases[] = {
        {bare,
         {"vpn.example.com", "Internal domains: " + dash, "Subnet: " + dash, "Credentials must be completed before installation."}},
        {full,
         {"vpn.example.com", "Internal domains: corp.example\nlab.example", "Subnet: 10.0.0.0/16", "Excluded WLANs: a, b",
          "This definition contains credentials."}},
        {userOnly,
         {"vpn.example.com", "Internal domains: " + dash, "Subnet: " + dash, "Credentials must be completed before installation."}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        for (const QString& line : VPNImportView::summary(c.draft)) lines.push_back(line.toStdString());
        EXPECT_EQ(lines, c.lines);
    }
}

class ImportPage : public testing::TemporaryDirectory {
protected:
    ManualExecutor executor;
    // Read through a callback; changing it does not tell the view, which needs modelChanged to ask
    // again.
    bool modelBusy = false;
    std::vector<VPNDefinition> proceeded;
    std::unique_ptr<VPNImportController> import;
    std::unique_ptr<VPNImportView> view;

    void open(const std::string& name, const std::string& bytes) {
        testing::writeFile(dir_ / name, bytes);
        import = std::make_unique<VPNImportController>(executor, dir_ / name);
        view = std::make_unique<VPNImportView>(
            import.get(), [this] { return modelBusy; }, [this](const VPNDefinition& d) { proceeded.push_back(d); });
        view->resize(650, 680);
        view->show();
        view->activateWindow();
        // Focus is settled only in an active window, and the tests send keys to the page and its
        // password field.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    // Reads the labels anew at each call, so a changed choice shows in the next result.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (QLabel* line : view->summaryLines()) out.push_back(line->text().toStdString());
        return out;
    }
};

TEST_F(ImportPage, ThreeDefinitionsOfferAPickerAndContinuePassesTheChosenOne) {
    open("three.mobileconfig", testing::profileWith({"First", "Second", "Third"}));
    // The read is still queued here, so the page shows its spinner and nothing to continue with.
    EXPECT_TRUE(view->spinner()->isVisible());
    EXPECT_FALSE(view->continueButton()->isVisible());
    executor.runAll();
    EXPECT_FALSE(view->spinner()->isVisible());
    // The picker row and the name line exclude each other: several definitions get the picker, a
    // single one its name.
    ASSERT_TRUE(view->pickerRow()->isVisible());
    EXPECT_FALSE(view->nameLine()->isVisible());
    ASSERT_EQ(view->picker()->count(), 3);
    EXPECT_EQ(view->picker()->itemText(0), "First");
    EXPECT_EQ(view->picker()->itemText(2), "Third");
    EXPECT_EQ(view->picker()->currentIndex(), 0);
    EXPECT_EQ(summary().front(), "vpn1.example.com");
    EXPECT_FALSE(view->passwordField()->isVisible());
    EXPECT_FALSE(view->unlockButton()->isVisible());

    // The choice goes to the controller, and the summary follows: the third definition has the
    // server vpn3.example.com.
    view->picker()->setCurrentIndex(2);
    EXPECT_EQ(import->selected(), 2);
    EXPECT_EQ(summary().front(), "vpn3.example.com");
    ASSERT_TRUE(view->continueButton()->isVisible());
    // Return goes to the page and not to the button, so Continue has to be the default action.
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_EQ(proceeded.size(), 1u);
    EXPECT_EQ(proceeded[0].draft.name, "Third");
}

TEST_F(ImportPage, OneDefinitionShowsItsNameAndContinueWaitsForTheModel) {
    // Set before the page is built, so the page meets a busy model from the start.
    modelBusy = true;
    open("office.mobileconfig", testing::profileWith({"Office"}));
    executor.runAll();
    EXPECT_TRUE(view->nameLine()->isVisible());
    EXPECT_EQ(view->nameLine()->text(), "Office");
    EXPECT_FALSE(view->pickerRow()->isVisible());
    EXPECT_TRUE(view->continueButton()->isVisible());
    EXPECT_FALSE(view->continueButton()->isEnabled());
    // A disabled button ignores click, so nothing may be handed over while the model is busy.
    view->continueButton()->click();
    EXPECT_TRUE(proceeded.empty());
    modelBusy = false;
    // The flag alone changes nothing on the page; this call makes it ask the callback again.
    view->modelChanged();
    EXPECT_TRUE(view->continueButton()->isEnabled());
    view->continueButton()->click();
    ASSERT_EQ(proceeded.size(), 1u);
    EXPECT_EQ(proceeded[0].draft.name, "Office");
}

TEST_F(ImportPage, AProtectedFileShowsThePasswordRowsAndAFailureOnlyItsError) {
    open("broken.tarnix", "{\"format\":\"Tarnvik\"}");
    executor.runAll();
    EXPECT_FALSE(view->passwordField()->isVisible());
    EXPECT_TRUE(view->errorLine()->isVisible());
    EXPECT_EQ(view->errorLine()->text(), "This is not a supported VPN file.");
    // An error can carry a file name, and as plain text a name with markup in it is shown as it is
    // written.
    EXPECT_EQ(view->errorLine()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(view->continueButton()->isVisible());

    // The magic and some filler are enough to be taken for a protected file; whether the rest is
    // valid only shows at the decode, which this test never runs.
    open("locked.tarnix", VPNExchange::magic() + std::string(60, 'x'));
    executor.runAll();
    EXPECT_EQ(view->fileName()->text(), "locked.tarnix");
    ASSERT_TRUE(view->passwordField()->isVisible());
    EXPECT_TRUE(view->unlockButton()->isVisible());
    // Unlock is enabled with the password still empty; the controller answers that case with an
    // error.
    EXPECT_TRUE(view->unlockButton()->isEnabled());
    EXPECT_FALSE(view->continueButton()->isVisible());
    QTest::keyClicks(view->passwordField(), "typed");
    EXPECT_EQ(import->password(), "typed");
    // Return in the field unlocks as the button would, and the button is then disabled until the
    // decode ends.
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    EXPECT_TRUE(import->busy());
    EXPECT_FALSE(view->unlockButton()->isEnabled());
    // The decode is left pending: it would cost a key derivation.
}

} // namespace
} // namespace tarnvik
