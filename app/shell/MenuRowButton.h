#pragma once
// The menu-like rows of the panel: a flat button whose rounded background shows hover and press,
// and small controls of the panel (a progress spinner and a mini switch).

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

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
// never take the mouse). It is in the Tab order with a focus ring; Space or Return presses it, and
// the up and down arrows move the focus to the row above or below in its window.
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
    void keyPressEvent(QKeyEvent* event) override;
    QSize sizeHint() const override;

private:
    bool hovering_ = false;
};

// The ring a focused row or switch draws just inside shape, in the palette's highlight colour.
void paintFocusRing(QWidget* widget, QPainter& painter, const QRectF& shape, double radius, double width = 2);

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

// The mini switch: a 26x16 track in a 36x20 frame, which leaves room for the focus ring outside the
// track (on the blue track of a switch that is on, a ring on its edge would not show). It does not
// flip itself: clicking only emits clicked(), and the owner sets the state it shows.
class MiniSwitch final : public QAbstractButton {
public:
    explicit MiniSwitch(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {}
    QSize sizeHint() const override { return {36, 20}; }
};

// Keeps the keyboard on a row across renders that rebuild or disable it. The view names its row
// controls by key; the control that had the focus gets it back once it can take it again, unless
// the focus has been moved on since.
class RowFocus {
public:
    using KeyOf = std::function<std::optional<std::string>(QWidget*)>;
    using Find = std::function<QWidget*(const std::string&)>;

    // Before a render: notes which keyed control has the focus.
    void before(const KeyOf& keyOf);
    // After it: gives the focus back to the control of the noted key when it can take it.
    void after(const Find& find);

private:
    std::optional<std::string> key_;
    QPointer<QWidget> parked_;
};

} // namespace tarnvik
