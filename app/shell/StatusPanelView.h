#pragma once
// The content of the drop-down panel under the status item: a button that opens the main window,
// one row per VPN (click to connect or disconnect, connected time, progress and, for a connected
// VPN, the switch that changes split routing for the current connection only), status lines, and
// Settings and Quit. It re-renders whenever the model, its connection controller or the
// presentation changes.

#include "app/client/Inventory.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/StatusPanelPresentation.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

namespace tarnvik {

class AppModel;
class MenuRowButton;
class StatusPanelRow;
class VPNConnectionController;
struct VPNConnectionState;

class StatusPanelView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;
    using Action = std::function<void()>;
    using Toggle = std::function<void(const VPNRecord&)>;

    // quit: the application's terminate request (default: QCoreApplication::quit).
    StatusPanelView(AppModel& model, StatusPanelPresentation& presentation, Action openMain, Action openSettings,
                    Toggle toggle, Action quit = {}, QWidget* parent = nullptr);
    ~StatusPanelView() override;

    // Brings every part up to date with the observed objects.
    void render();

    // The VPNs in list order (connected first, then by name).
    std::vector<VPNRecord> vpns() const;
    VPNConnectionState state(const VPNRecord& vpn) const;
    bool pending(const VPNRecord& vpn) const;
    // The connection status line of a row, or nothing.
    std::optional<std::string> connectionStatus(const VPNRecord& vpn) const;
    // The height the VPN list is given (the animation's end while it runs).
    double listHeight() const { return listHeight_; }
    // Switches the list animation off (the desktop's reduced-motion setting).
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    // The connected times are re-read every second (only while the panel is shown).
    bool ticking() const { return clock_.isActive(); }

    // Parts, for the status item and tests.
    MenuRowButton* headerButton() const { return header_; }
    MenuRowButton* settingsButton() const { return settings_; }
    MenuRowButton* quitButton() const { return quit_; }
    QScrollArea* list() const { return scroll_; }
    QLabel* listMessage() const { return message_; }
    QLabel* controllerError() const { return controllerError_; }
    QLabel* statusLine() const { return status_; }
    QWidget* updateLine() const { return update_; }
    // The rows in display order.
    std::vector<StatusPanelRow*> rows() const;

    AppModel& model() const { return model_; }
    StatusPanelPresentation& presentation() const { return presentation_; }
    const Toggle& toggle() const { return toggle_; }

signals:
    // The panel's size may have changed (a new render or a step of the list animation).
    void layoutChanged();

private:
    void renderList();
    void setListHeight(double height, bool animate);
    void tick();

    AppModel& model_;
    VPNConnectionController& vpnControl_;
    StatusPanelPresentation& presentation_;
    Toggle toggle_;
    bool reduceMotion_;

    MenuRowButton* header_;
    QLabel* title_;
    QLabel* message_;
    QScrollArea* scroll_;
    QVBoxLayout* rowsLayout_;
    QLabel* controllerError_;
    QLabel* status_;
    QWidget* update_;
    MenuRowButton* settings_;
    MenuRowButton* quit_;
    std::map<std::string, StatusPanelRow*> rows_;
    std::vector<std::string> order_;
    double listHeight_ = 0;
    QVariantAnimation* animation_;
    QTimer clock_;
    RowFocus focus_;
};

// One VPN row: the button (28 high) and the lines under it.
class StatusPanelRow final : public QWidget {
    Q_OBJECT

public:
    StatusPanelRow(StatusPanelView& view, const VPNRecord& vpn, QWidget* parent = nullptr);

    void render(const VPNRecord& vpn);
    // Re-reads the connected time.
    void tick();

    const VPNRecord& vpn() const { return vpn_; }
    MenuRowButton* button() const { return button_; }
    class VPNRowIcon* icon() const { return icon_; }
    class ElidedLabel* name() const { return name_; }
    QLabel* duration() const { return duration_; }
    QWidget* spinner() const { return spinner_; }
    QLabel* statusLine() const { return status_; }
    QWidget* switchLine() const { return switchLine_; }
    QLabel* temporaryMarker() const { return temporary_; }
    class MiniSwitch* splitSwitch() const { return switch_; }
    QLabel* reason() const { return reason_; }

private:
    StatusPanelView& view_;
    VPNRecord vpn_;
    MenuRowButton* button_;
    class VPNRowIcon* icon_;
    class ElidedLabel* name_;
    QLabel* duration_;
    QWidget* spinner_;
    QLabel* status_;
    QWidget* switchLine_;
    QLabel* temporary_;
    class MiniSwitch* switch_;
    QLabel* reason_;
};

} // namespace tarnvik
