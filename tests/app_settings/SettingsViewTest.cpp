// The settings page: the list's height and rows, the add menu, the helper row and what the model's
// busy flag disables.

#include "NavigationTesting.h"

#include "app/settings/SettingsView.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"
#include "app/shell/VPNRowIcon.h"

#include <QMenu>
#include <QTest>

namespace tarnvik::testing {
namespace {

// Each row takes 64 pixels up to a limit of 320, which five rows reach exactly. An empty list and
// a missing snapshot both get 52, room for one line. The huge count guards the order of the
// arithmetic: with a 64-bit size, 64 times 2 to the power 62 wraps to 0, so the count has to be
// limited before it is multiplied.
TEST(SettingsPage, ListHeight) {
    const std::vector<std::pair<std::optional<std::size_t>, int>> cases = {
        {std::nullopt, 52}, {0, 52}, {1, 64}, {5, 320}, {6, 320}, {std::size_t(1) << 62, 320}};
    for (const auto& [count, height] : cases) {
        SCOPED_TRACE(count ? std::to_string(*count) : "no snapshot");
        EXPECT_EQ(SettingsPage::listHeight(count), height);
    }
}

// The separator appears only when there is a server to put after it. For an unsupported VPN the
// sentence replaces the whole line, so neither the protocol nor the server shows, even when a
// protocol is set.
TEST(SettingsPage, DetailLine) {
    VPNRecord record;
    record.supported = true;
    record.protocol = "Cisco IPsec";
    record.server = "vpn.example.com";
    EXPECT_EQ(SettingsPage::detailLine(record), "Cisco IPsec · vpn.example.com");
    record.server = "";
    EXPECT_EQ(SettingsPage::detailLine(record), "Cisco IPsec");
    record.supported = false;
    record.protocol = "Other VPN";
    EXPECT_EQ(SettingsPage::detailLine(record), "This VPN protocol is not supported.");
}

// A missing snapshot gives the same row as a helper that is not installed: a hint and no uninstall
// button. Only an installed helper that needs an update sets all three flags, since it can be
// removed and also needs attention.
TEST(SettingsPage, HelperRow) {
    struct Case {
        const char* name;
        std::optional<Inventory> snapshot;
        SettingsPage::HelperRow row;
    };
    Inventory current;
    current.installed = true;
    // Copied before needsUpdate is set, so the two inventories differ in that one field.
    Inventory stale = current;
    stale.needsUpdate = true;
    const std::vector<Case> cases = {
        {"no snapshot", std::nullopt, {false, true, false}},
        {"installed and current", current, {true, false, false}},
        {"installed, needs an update", stale, {true, true, true}},
        {"not installed", Inventory{}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsPage::HelperRow row = SettingsPage::helperRow(c.snapshot);
        EXPECT_EQ(row.uninstall, c.row.uninstall);
        EXPECT_EQ(row.hint, c.row.hint);
        EXPECT_EQ(row.urgent, c.row.urgent);
    }
}

// The callbacks only count or record, so a test sees what the page asked for without any
// navigation behind it. They capture the fixture, which outlives the view because each test holds
// the view in a local.
class Page : public ::testing::Test {
public:
    // Called by each test at the moment it wants the view built, before or after the first
    // refresh. The view is shown because the visibility checks would fail on a hidden one.
    std::unique_ptr<SettingsView> page() {
        auto view = std::make_unique<SettingsView>(
            fixture.model(), settings.settings, [this] { ++adds; }, [this] { ++imports; },
            [this](const VPNRecord& record) { edits.push_back(record); });
        view->resize(650, 600);
        view->show();
        return view;
    }

    fixtures::FixtureModel fixture;
    SettingsFixture settings;
    int adds = 0;
    int imports = 0;
    std::vector<VPNRecord> edits;
};

TEST_F(Page, BeforeTheFirstRefreshTheListIsEmptyAndTheMenuDisabled) {
    auto view = page();
    EXPECT_EQ(view->list()->height(), 52);
    // Without a snapshot nothing is known about the VPNs, so the page must not claim that there
    // are none. The menu stays disabled for the same state.
    EXPECT_TRUE(view->emptyLine()->isHidden());
    EXPECT_TRUE(view->rows().empty());
    EXPECT_FALSE(view->addMenu()->isEnabled());
    EXPECT_TRUE(view->uninstallButton()->isHidden());
    EXPECT_TRUE(view->helperHint()->isVisible());

    // The snapshot now exists and holds no VPNs. The height remains 52 because zero rows and no
    // snapshot share it, but the empty line appears and the menu opens up.
    fixture.refresh();
    EXPECT_TRUE(view->emptyLine()->isVisible());
    EXPECT_EQ(view->emptyLine()->text(), "No VPNs found.");
    EXPECT_EQ(view->list()->height(), 52);
    EXPECT_TRUE(view->addMenu()->isEnabled());
}

TEST_F(Page, RowsAreReachedByKeyboardNamedAndCutInsideTheList) {
    // Long enough not to fit a row of the 650 pixel wide page, so the label has to cut it.
    const std::string longName =
        "Branch office of the northern region, second floor, building C, east wing, beside the loading bays";
    fixture.add(longName, "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10");
    fixture.add("Home", "0A1B2C3D-0000-4000-8000-000000000001");
    fixture.refresh();
    auto view = page();
    view->activateWindow();
    // Keyboard focus is given only inside an active window, so without this wait the hasFocus
    // checks below could fail for reasons outside the page.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_EQ(view->rows().size(), 2u);
    // The accessible name carries the full text although the label shows a shortened one.
    EXPECT_EQ(view->rows()[0]->accessibleName().toStdString(), longName);
    EXPECT_EQ(view->rows()[1]->accessibleName(), "Home");
    // This VPN has no server, so the description is the protocol alone.
    EXPECT_EQ(view->rows()[1]->accessibleDescription(), "Cisco IPsec");
    auto* name = qobject_cast<ElidedLabel*>(view->nameOf(0));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->elided());
    EXPECT_TRUE(view->rows()[0]->toolTip().contains(QString::fromStdString(longName)));
    // A row must not grow with its name, or it would reach past the visible part of the list.
    EXPECT_LE(view->rows()[0]->width(), view->list()->viewport()->width());

    // Tab takes the rows before the controls under the list; the arrows move between them and
    // Return opens one.
    view->rows()[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->rows()[0], Qt::Key_Tab);
    EXPECT_TRUE(view->rows()[1]->hasFocus());
    // The last row hands the focus on to the add menu, so the keyboard can leave the list.
    QTest::keyClick(view->rows()[1], Qt::Key_Tab);
    EXPECT_TRUE(view->addMenu()->hasFocus());
    view->rows()[1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->rows()[1], Qt::Key_Up);
    EXPECT_TRUE(view->rows()[0]->hasFocus());
    // Return must take the same path as a click: the edit callback receives the record of the
    // focused row.
    QTest::keyClick(view->rows()[0], Qt::Key_Return);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].name, longName);
}

TEST_F(Page, RowsShowTheVPNsAndOpenThem) {
    // The spaces and the line break are there to be removed: the row is expected to read just
    // Office.
    fixture.add("  Office\n", "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10");
    fixture.add("Legacy", "0A1B2C3D-0000-4000-8000-000000000001", false, "");
    // Written straight into the backend, so it has to happen before the refresh that takes the
    // snapshot.
    fixture.backend().current.vpns[0].server = "vpn.example.com";
    fixture.connect("6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10", 10);
    fixture.refresh();
    auto view = page();
    ASSERT_EQ(view->rows().size(), 2u);
    // Two rows of 64 pixels each, still below the limit of 320.
    EXPECT_EQ(view->list()->height(), 128);
    EXPECT_TRUE(view->emptyLine()->isHidden());
    // Dividers stand between rows, so there is one fewer than there are rows.
    EXPECT_EQ(view->dividers().size(), 1u);
    EXPECT_EQ(view->nameOf(0)->text(), "Office");
    EXPECT_EQ(view->detailOf(0)->text(), "Cisco IPsec · vpn.example.com");
    EXPECT_EQ(view->detailOf(1)->text(), "This VPN protocol is not supported.");
    auto* icon = view->rows()[0]->findChild<VPNRowIcon*>();
    EXPECT_TRUE(icon->connected());
    EXPECT_TRUE(icon->configured());
    EXPECT_FALSE(view->rows()[1]->findChild<VPNRowIcon*>()->connected());
    EXPECT_TRUE(view->rows()[0]->isEnabled());
    // An unsupported VPN is listed but cannot be opened.
    EXPECT_FALSE(view->rows()[1]->isEnabled());

    view->rows()[0]->click();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0], fixture.vpns()[0]);

    QMenu* menu = view->addMenu()->menu();
    // Stops the test before the actions are indexed, since a shorter list would be read out of
    // range.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Add VPN…");
    EXPECT_EQ(menu->actions()[1]->text(), "Import…");
    // Triggering the action directly avoids opening the menu, which would need its own event
    // handling.
    menu->actions()[0]->trigger();
    menu->actions()[1]->trigger();
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(imports, 1);
    EXPECT_EQ(view->addMenu()->accessibleName(), "Add or import VPN");
}

TEST_F(Page, BusyDisablesRowsMenuAndUninstallButNotTheSettings) {
    fixture.add("Office", "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10");
    fixture.refresh();
    // The status makes the approval row appear, so that its button can be checked as well. The
    // settings learn of it only through their refresh.
    settings.item->current = LoginItemStatus::requiresApproval;
    settings.settings.refresh();
    auto view = page();
    // Both must be visible first; otherwise the enabled checks below would speak of controls
    // nobody sees.
    ASSERT_TRUE(view->uninstallButton()->isVisible());
    ASSERT_TRUE(view->approvalRow()->isVisible());

    fixture.model().perform("apply");
    ASSERT_TRUE(fixture.model().busy());
    EXPECT_FALSE(view->rows()[0]->isEnabled());
    EXPECT_FALSE(view->addMenu()->isEnabled());
    EXPECT_FALSE(view->uninstallButton()->isEnabled());
    // The settings do not depend on the model's running operation, so their controls stay usable
    // while it is busy.
    EXPECT_TRUE(view->launchAtLogin()->isEnabled());
    EXPECT_TRUE(view->hideDock()->isEnabled());
    EXPECT_TRUE(view->monochromeIcon()->isEnabled());
    EXPECT_TRUE(view->openLoginItems()->isEnabled());

    fixture.settle();
    EXPECT_TRUE(view->rows()[0]->isEnabled());
    EXPECT_TRUE(view->addMenu()->isEnabled());
    EXPECT_TRUE(view->uninstallButton()->isEnabled());
}

TEST_F(Page, TheHelperRowFollowsTheInstallation) {
    fixture.refresh();
    auto view = page();
    EXPECT_TRUE(view->uninstallButton()->isVisible());
    EXPECT_TRUE(view->helperHint()->isHidden());

    fixture.backend().current.needsUpdate = true;
    fixture.refresh();
    EXPECT_TRUE(view->uninstallButton()->isVisible());
    EXPECT_TRUE(view->helperHint()->isVisible());
    // The hint is visible both here and in the last state, so only its colour tells them apart. It
    // is read through the label's own foreground role, the role that its text is painted with.
    const QColor urgent = view->helperHint()->palette().color(view->helperHint()->foregroundRole());

    // Both flags change before the refresh, giving the not installed case: no button, and a hint
    // that is not urgent.
    fixture.backend().current.installed = false;
    fixture.backend().current.needsUpdate = false;
    fixture.refresh();
    EXPECT_TRUE(view->uninstallButton()->isHidden());
    EXPECT_TRUE(view->helperHint()->isVisible());
    EXPECT_NE(view->helperHint()->palette().color(view->helperHint()->foregroundRole()), urgent);
}

TEST_F(Page, CheckboxesShowTheSettingsAndAClickOnlyAsks) {
    fixture.refresh();
    auto view = page();
    view->monochromeIcon()->click();
    EXPECT_TRUE(settings.settings.monochromeIcon());
    EXPECT_TRUE(view->monochromeIcon()->isChecked());

    // The click goes to the login item, and the box is checked because the registration succeeded.
    view->launchAtLogin()->click();
    EXPECT_EQ(settings.item->registers, 1);
    EXPECT_TRUE(view->launchAtLogin()->isChecked());

    // A refused change leaves the box showing the unchanged value, and the error under it.
    settings.item->unregisterFailure = "denied";
    // A checkbox flips itself on a click before anyone can refuse. The page has to set it back
    // from the setting, or it would show the login item as off while it is still registered.
    view->launchAtLogin()->click();
    EXPECT_TRUE(view->launchAtLogin()->isChecked());
    EXPECT_TRUE(view->settingsError()->isVisible());
    EXPECT_TRUE(view->settingsError()->text().contains("denied"));

    // So does a preference that cannot be stored.
    settings.defaults->writeFailure = "disk full";
    // The write fails, so the setting keeps its value and the box returns to it. The new error
    // takes the place of the earlier one.
    view->monochromeIcon()->click();
    EXPECT_TRUE(view->monochromeIcon()->isChecked());
    EXPECT_TRUE(settings.settings.monochromeIcon());
    EXPECT_TRUE(view->settingsError()->text().contains("disk full"));
}

TEST_F(Page, TheUninstallButtonAsksTheModelAndShowsItsError) {
    fixture.refresh();
    auto view = page();
    EXPECT_TRUE(view->modelErrorRow()->isHidden());
    // The button only starts the operation; the busy flag shows that the model accepted it.
    view->uninstallButton()->click();
    EXPECT_TRUE(fixture.model().busy());
    fixture.settle();
    // Set with no refresh after it, so the row must follow the model's error by itself.
    fixture.model().setError("The helper could not be removed.");
    EXPECT_TRUE(view->modelErrorRow()->isVisible());
    EXPECT_EQ(view->modelError()->text(), "The helper could not be removed.");
}

} // namespace
} // namespace tarnvik::testing
