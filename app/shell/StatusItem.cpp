/*
 * Puts an icon with a context menu into the system tray and passes clicks and menu choices on as
 * StatusItem signals, leaving the response to whoever is connected.
 */
#include "app/shell/StatusItem.h"

#include "app/client/L10n.h"
#include "app/shell/PlainText.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace tarnvik {

// Null tells the caller to go on without a tray item.
std::unique_ptr<StatusItem> SystemTrayStatusItem::make() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
    return std::make_unique<SystemTrayStatusItem>();
}

SystemTrayStatusItem::SystemTrayStatusItem() : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    auto add = [this](const char* key, void (StatusItem::*signal)()) {
        QAction* action = menu_->addAction(QString::fromStdString(L10n::text(key)));
        // Connects signal to signal: choosing the entry emits the given StatusItem signal from
        // this item.
        connect(action, &QAction::triggered, this, signal);
    };
    add("Show Tarnvik", &StatusItem::showMainRequested);
    add("Settings…", &StatusItem::settingsRequested);
    menu_->addSeparator();
    add("Quit Tarnvik", &StatusItem::quitRequested);
    // The tray does not take ownership of the menu. menu_ is declared before tray_ and so
    // destroyed after it, which keeps this pointer valid.
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A second click soon after the first arrives as a double click; each click counts.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit activated();
    });
}

SystemTrayStatusItem::~SystemTrayStatusItem() { tray_->hide(); }

void SystemTrayStatusItem::setIcon(const QIcon& icon) {
    tray_->setIcon(icon);
    // Shown once it has an icon to show.
    if (!tray_->isVisible()) tray_->show();
}

void SystemTrayStatusItem::setToolTip(const std::string& text) { tray_->setToolTip(plainToolTip(text)); }

QRect SystemTrayStatusItem::geometry() const { return tray_->geometry(); }

} // namespace tarnvik
