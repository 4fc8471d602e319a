#pragma once
// The main window's content: the header, the VPN list (a click connects or disconnects a VPN; a
// connected one shows its split routing with a switch for this connection only), the settings
// button, one status line and the banner that installs or updates the helper. Everything shown is
// read from the model and its connection controller; the view keeps only the measured list height.

#include "app/client/Inventory.h"
#include "app/shell/MenuRowButton.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tarnvik {

class AppModel;
class MenuRowButton;
class MiniSwitch;

class ControllerView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 500;

    ControllerView(AppModel& model, std::function<void()> openSettings, bool reduceMotion = false,
                   QWidget* parent = nullptr);

    void setOpenSettings(std::function<void()> openSettings) { openSettings_ = std::move(openSettings); }
    const std::optional<double>& listHeight() const { return listHeight_; }
    // The list column's rendered height (also reported by the column itself).
    void measured(double height);

    // What the tests look at.
    QScrollArea* list() const { return list_; }
    QPushButton* bannerButton() const { return bannerButton_; }
    QString bannerText() const;
    QString listText() const;
    QString statusText() const;
    QToolButton* settingsButton() const { return settings_; }
    // The row buttons in list order.
    const std::vector<MenuRowButton*>& rowButtons() const { return rowButtons_; }
    const std::vector<MiniSwitch*>& switches() const { return switches_; }
    // Whether the list is easing to a new height after its rows came, went or moved.
    bool animating() const;
    // The list's height as laid out (the scroll area's frame).
    int listFrameHeight() const;
    // The status texts under the rows, in list order (empty where none).
    std::vector<QString> rowStatuses() const;

    // Re-reads everything from the models.
    void render();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* row(const VPNRecord& record, QWidget* parent);
    void clear(QVBoxLayout* layout);
    int targetListHeight() const;
    // "row:<id>" or "switch:<id>" for the list's controls, nothing for any other widget.
    std::optional<std::string> rowKey(QWidget* widget) const;
    // Sets the list's height, easing from its current one when animate.
    void setListFrameHeight(int height, bool animate);

    AppModel& model_;
    std::function<void()> openSettings_;
    bool reduceMotion_;
    std::optional<double> listHeight_;
    std::vector<std::string> order_;

    QVBoxLayout* listArea_ = nullptr;
    QWidget* listFrame_ = nullptr;
    QVBoxLayout* frameLayout_ = nullptr;
    QPointer<QPropertyAnimation> animation_;
    QScrollArea* list_ = nullptr;
    QWidget* column_ = nullptr;
    QToolButton* settings_ = nullptr;
    QVBoxLayout* status_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerLabel_ = nullptr;
    QPushButton* bannerButton_ = nullptr;
    std::vector<MenuRowButton*> rowButtons_;
    std::vector<MiniSwitch*> switches_;
    std::vector<QLabel*> rowStatuses_;
    // The rows' buttons and switches in list order, for Tab.
    std::vector<QWidget*> listControls_;
    RowFocus focus_;
};

} // namespace tarnvik
