#pragma once
// The boxed list that the domain list and the WLAN exclusion list share: a table over a toolbar with
// an add and a remove button, inside a rounded outline, and a red caption line below the box.

#include <QFrame>
#include <QLabel>
#include <QToolButton>

namespace tarnvik {

class ListBox : public QFrame {
    Q_OBJECT
public:
    // The buttons' tooltips and accessibility labels are localisation keys.
    ListBox(QWidget* table, const QString& addLabel, const QString& removeLabel, QWidget* parent = nullptr);

    QToolButton* addButton() const { return add_; }
    QToolButton* removeButton() const { return remove_; }

    // The red caption-size line shown under a box.
    static QLabel* captionLine(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QToolButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
};

} // namespace tarnvik
