/*
 * Makes a blank settings page, fixed at 560 by 360, as the window's child.
 */
#include "app/shell/SettingsLink.h"

#include <QWidget>

namespace tarnvik {

QWidget* EmptySettings::makeRootView(QWidget* window) {
    auto* page = new QWidget(window);
    page->setFixedSize(560, 360);
    page->setAutoFillBackground(true);
    return page;
}

} // namespace tarnvik
