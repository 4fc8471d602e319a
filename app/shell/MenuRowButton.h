#pragma once
// The menu-like rows of the panel: a flat button whose rounded background shows hover and press,
// and small controls of the panel (a progress spinner and a mini switch).

#include <QAbstractButton>
#include <QTimer>

namespace tarnvik {

struct MenuRowButtonStyle {
    static constexpr double cornerRadius = 5;
    static constexpr int horizontalPadding = 4;

    bool enabled = true;
    bool hovering = false;

    // The opacity of the primary colour filling the background.
    double opacity(bool pressed) const {
        if (!enabled) return 0;
        if (pressed) return 0.12;
        return hovering ? 0.07 : 0;
    }
};

// A button in MenuRowButtonStyle; its label is the layout of child widgets it is given (children
// never take the mouse).
class MenuRowButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit MenuRowButton(QWidget* parent = nullptr);

    MenuRowButtonStyle style() const;
    // Children added later stay transparent to the mouse, so the whole rectangle is the button.
    bool event(QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    QSize sizeHint() const override;

private:
    bool hovering_ = false;
};

// The small indeterminate progress indicator: spokes that turn while it is shown.
class ProgressSpinner final : public QWidget {
public:
    explicit ProgressSpinner(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

// The mini switch (36x16). It does not flip itself: clicking only emits clicked(), and the owner sets
// the state it shows.
class MiniSwitch final : public QAbstractButton {
public:
    explicit MiniSwitch(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}
    QSize sizeHint() const override { return {36, 16}; }
};

} // namespace tarnvik
