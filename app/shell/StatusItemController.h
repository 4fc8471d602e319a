#pragma once
// Owns the status item and the panel that hangs from it: keeps the icon and its tooltip in step with
// the connections, opens and closes the panel on a click of the icon, places it beside the icon
// inside the screen's available area, sizes its VPN list to the room there, and closes it on Escape,
// on a click elsewhere and on every panel action. Main thread only.

#include "app/shell/MenuBarState.h"
#include "app/shell/StatusItem.h"
#include "app/shell/StatusPanelPresentation.h"
#include "platform/UnifiedLog.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarnvik {

class AppModel;
struct VPNRecord;
class AppSettings;
class StatusPanelView;

// Where the panel goes. On a tray at the top of the screen it opens below the icon; on one at the
// bottom (the icon's centre in the lower half) it opens above it, with the same margins mirrored.
namespace PanelPlacement {
bool opensAbove(const QRectF& icon, const QRectF& screen);
// The room beside the icon less 180, bounded to 80..420.
double listHeightLimit(const QRectF& icon, const QRectF& screen);
// The panel's top-left corner: its right edge 8 right of the icon's, kept 8 inside the screen's
// edges; 6 from the icon, never closer than 8 to the far edge of the screen.
QPointF origin(const QRectF& icon, const QRectF& screen, const QSizeF& panel);
} // namespace PanelPlacement

// The panel window: no title bar, rounded, above other windows; it takes the keyboard.
class StatusPanel : public QWidget {
public:
    static constexpr double cornerRadius = 12;

    // translucent: whether the display composites windows. Without a compositor the corners outside
    // a rounded panel would show black, so the panel is square then.
    explicit StatusPanel(bool translucent = compositingDisplay());
    bool rounded() const { return rounded_; }

    // Whether the display draws translucent windows over what lies below them: on X11, whether a
    // compositing manager holds the screen's selection; offscreen and elsewhere, yes.
    static bool compositingDisplay();
    // The cancel key (Escape) while the panel has the keyboard.
    std::function<void()> cancelled;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool rounded_;
};

class StatusItemController final : public QObject {
    Q_OBJECT

public:
    using Action = std::function<void()>;
    static constexpr const char* logSubsystem = "net.morvell.util.tarnvik";
    static constexpr const char* logCategory = "panel";

    // item: the tray's entry, or nothing where the desktop has no tray. terminate: the application's
    // quit request (default: QCoreApplication::quit).
    StatusItemController(AppModel& model, AppSettings& appSettings, Action openMain, Action openSettings,
                         std::unique_ptr<StatusItem> item,
                         std::shared_ptr<const platform::UnifiedLog> logger = nullptr, Action terminate = {},
                         QObject* parent = nullptr);
    ~StatusItemController() override;

    // Opens the panel, or closes it with the reason "icon".
    void togglePanel();
    // Closes the panel and stops watching clicks and keys; harmless when it is closed.
    void close(const std::string& reason = "action");
    // Icon, tooltip, and the panel's place while it is shown.
    void refresh();
    // Sizes and places the panel and updates the list's height limit.
    void position();
    // The icon's rectangle on screen; empty without a tray or when the tray does not tell.
    QRect iconFrame() const;

    StatusItem* item() const { return item_.get(); }
    StatusPanel& panel() const { return *panel_; }
    StatusPanelView& view() const { return *view_; }
    StatusPanelPresentation& presentation() const { return *presentation_; }
    MenuBarState iconState() const { return iconState_; }
    // The image the icon shows now.
    const MenuBarImage& iconImage() const;
    // The tooltip (and accessibility label) as plain text.
    const std::string& toolTip() const { return toolTip_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string toolTipLine(const VPNRecord& vpn) const;
    void watchOutside(bool on);

    AppModel& model_;
    AppSettings& appSettings_;
    std::unique_ptr<StatusPanelPresentation> presentation_;
    Action openMain_;
    Action openSettings_;
    Action terminate_;
    std::unique_ptr<StatusItem> item_;
    std::unique_ptr<StatusPanel> panel_;
    StatusPanelView* view_ = nullptr;
    std::shared_ptr<const platform::UnifiedLog> logger_;
    std::map<MenuBarState, MenuBarImage> monochromeImages_;
    std::map<MenuBarState, MenuBarImage> colorImages_;
    MenuBarState iconState_ = MenuBarState::disconnected;
    std::string toolTip_;
    bool watching_ = false;
    QMetaObject::Connection deactivation_;
};

} // namespace tarnvik
