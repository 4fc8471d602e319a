#pragma once
// The settings page: the VPNs macOS knows (a row opens one in the editor), the add menu (a new VPN or
// an import), the application's own settings, the error lines of the model and of the settings, and
// the helper row with "Uninstall helper". It holds no state: it renders the model, its connection
// states and the settings again on each of their changes, and each action is a call into them or
// one of the three actions its owner passes.

#include "app/client/Inventory.h"
#include "app/model/AppModel.h"
#include "app/shell/AppSettings.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class MenuRowButton;

// The page's rules, apart from the widgets.
namespace SettingsPage {
inline constexpr int rowHeight = 64;
inline constexpr int minimumListHeight = 52;
inline constexpr int maximumListHeight = 320;

// The list's height for n VPNs; none while there is no snapshot.
int listHeight(std::optional<std::size_t> count);
// The row's second line (localised).
std::string detailLine(const VPNRecord& record);
// The name as shown: white space and line breaks trimmed from both ends.
std::string displayName(const std::string& name);

struct HelperRow {
    bool uninstall = false; // the "Uninstall helper" button
    bool hint = false;      // "Install or update the helper from the main window."
    bool urgent = false;    // the hint in orange
};
HelperRow helperRow(const std::optional<Inventory>& snapshot);
} // namespace SettingsPage

class SettingsView final : public QWidget {
    Q_OBJECT

public:
    SettingsView(AppModel& model, AppSettings& appSettings, std::function<void()> addVPN,
                 std::function<void()> importVPN, std::function<void(const VPNRecord&)> editVPN,
                 QWidget* parent = nullptr);

    // For tests and pictures.
    QScrollArea* list() const { return list_; }
    QLabel* emptyLine() const { return empty_; }
    const std::vector<MenuRowButton*>& rows() const { return rows_; }
    // Per row: the name and the detail label.
    QLabel* nameOf(std::size_t row) const;
    QLabel* detailOf(std::size_t row) const;
    // The divider above each row (none above the first).
    const std::vector<QWidget*>& dividers() const { return dividers_; }
    QToolButton* addMenu() const { return addMenu_; }
    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    QCheckBox* hideDock() const { return hideDock_; }
    QCheckBox* monochromeIcon() const { return monochromeIcon_; }
    QWidget* approvalRow() const { return approval_; }
    QPushButton* openLoginItems() const { return openLoginItems_; }
    QLabel* settingsError() const { return settingsError_; }
    QWidget* modelErrorRow() const { return modelErrorRow_; }
    QLabel* modelError() const { return modelError_; }
    QPushButton* uninstallButton() const { return uninstall_; }
    QLabel* helperHint() const { return helperHint_; }

private:
    void render();
    void renderRows();
    void renderSettings();

    AppModel& model_;
    VPNConnectionController& vpnControl_;
    AppSettings& appSettings_;
    std::function<void()> addVPN_;
    std::function<void()> importVPN_;
    std::function<void(const VPNRecord&)> editVPN_;

    QScrollArea* list_;
    QWidget* listContent_;
    QLabel* empty_;
    std::vector<MenuRowButton*> rows_;
    std::vector<QWidget*> dividers_;
    std::vector<QWidget*> entries_;
    std::vector<VPNRecord> shown_;
    QToolButton* addMenu_;
    QCheckBox* launchAtLogin_;
    QCheckBox* hideDock_;
    QCheckBox* monochromeIcon_;
    QWidget* approval_;
    QPushButton* openLoginItems_;
    QLabel* settingsError_;
    QWidget* modelErrorRow_;
    QLabel* modelError_;
    QPushButton* uninstall_;
    QLabel* helperHint_;
};

} // namespace tarnvik
