/*
 * Stores each value before emitting changed, so a connected slot already reads the new one.
 */
#include "app/shell/StatusPanelPresentation.h"

namespace tarnvik {

void StatusPanelPresentation::setVisible(bool visible) {
    visible_ = visible;
    emit changed();
}

void StatusPanelPresentation::setListHeightLimit(double limit) {
    listHeightLimit_ = limit;
    emit changed();
}

} // namespace tarnvik
