#include "app/shell/SettingsLink.h"

#include <QWidget>

namespace tarnvik {

QWidget* EmptySettings::makeRootView() {
    auto* page = new QWidget;
    page->setFixedSize(560, 360);
    page->setAutoFillBackground(true);
    return page;
}

} // namespace tarnvik
