#pragma once
// The panel's observable presentation state: whether it is shown and how high its VPN list may grow.

#include <QObject>

namespace tarnvik {

// Whether the panel is shown and how high its VPN list may grow.
class StatusPanelPresentation final : public QObject {
    Q_OBJECT

public:
    static constexpr double defaultListHeightLimit = 360;

    explicit StatusPanelPresentation(bool visible, QObject* parent = nullptr) : QObject(parent), visible_(visible) {}

    bool visible() const { return visible_; }
    void setVisible(bool visible);
    double listHeightLimit() const { return listHeightLimit_; }
    void setListHeightLimit(double limit);

signals:
    // Sent on every assignment, as a published property does, changed or not.
    void changed();

private:
    bool visible_;
    double listHeightLimit_ = defaultListHeightLimit;
};

} // namespace tarnvik
