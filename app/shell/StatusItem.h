#pragma once
// The application's entry in the desktop's system tray: its icon, tooltip and place on screen, its
// activation (a click), and a context menu for trays that only open menus. The system's is a
// QSystemTrayIcon; where the desktop has no tray the application runs without one.

#include <QIcon>
#include <QObject>
#include <QRect>

#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace tarnvik {

class StatusItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~StatusItem() override = default;

    virtual void setIcon(const QIcon& icon) = 0;
    // Plain text; the item shows it as written.
    virtual void setToolTip(const std::string& text) = 0;
    // The icon's rectangle on screen; empty when the tray does not tell.
    virtual QRect geometry() const = 0;
    // Shown while the panel hangs from the icon (trays that draw no highlight ignore it).
    virtual void setHighlighted(bool highlighted) = 0;

signals:
    // The icon was clicked.
    void activated();
    // The context menu's "Show Tarnvik", "Settings…" and "Quit Tarnvik".
    void showMainRequested();
    void settingsRequested();
    void quitRequested();
};

class SystemTrayStatusItem final : public StatusItem {
    Q_OBJECT

public:
    // Nothing when the desktop has no system tray.
    static std::unique_ptr<StatusItem> make();

    SystemTrayStatusItem();
    ~SystemTrayStatusItem() override;

    void setIcon(const QIcon& icon) override;
    void setToolTip(const std::string& text) override;
    QRect geometry() const override;
    void setHighlighted(bool) override {}

    QSystemTrayIcon& tray() const { return *tray_; }

private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

} // namespace tarnvik
