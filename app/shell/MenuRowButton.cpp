#include "app/shell/MenuRowButton.h"

#include <QApplication>
#include <QChildEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollArea>
#include <QPainter>
#include <QPainterPath>

namespace tarnvik {

namespace {

// Return and Enter press a row or switch as Space does; a button of Qt answers Space alone.
bool pressKey(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat() &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The row above (step -1) or below (+1) from in its window, among the rows that take the focus.
MenuRowButton* neighbour(MenuRowButton* from, int step) {
    QWidget* window = from->window();
    std::vector<std::pair<int, MenuRowButton*>> rows;
    for (MenuRowButton* row : window->findChildren<MenuRowButton*>())
        if (row->isVisibleTo(window) && row->isEnabled() && (row->focusPolicy() & Qt::TabFocus))
            rows.emplace_back(row->mapTo(window, QPoint(0, 0)).y(), row);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto at = std::find_if(rows.begin(), rows.end(), [from](const auto& r) { return r.second == from; });
    if (at == rows.end()) return nullptr;
    const auto index = (at - rows.begin()) + step;
    if (index < 0 || index >= std::ptrdiff_t(rows.size())) return nullptr;
    return rows[std::size_t(index)].second;
}

} // namespace

void paintFocusRing(QWidget* widget, QPainter& painter, const QRectF& shape, double radius, double width) {
    if (!widget->hasFocus()) return;
    QColor ring = widget->palette().color(QPalette::Highlight);
    ring.setAlphaF(0.8F);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ring, width));
    painter.setBrush(Qt::NoBrush);
    const double half = width / 2;
    painter.drawRoundedRect(shape.adjusted(half, half, -half, -half), radius, radius);
    painter.restore();
}

MenuRowButton::MenuRowButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    // Reached by Tab, not taken by a click: a click acts and leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // A row takes the width it is given; what its labels cannot show there they cut.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    setCursor(Qt::ArrowCursor);
}

MenuRowButtonStyle MenuRowButton::style() const { return {isEnabled(), hovering_}; }

bool MenuRowButton::event(QEvent* event) {
    if (event->type() == QEvent::ChildAdded) {
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    return QAbstractButton::event(event);
}

void MenuRowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (const double opacity = style().opacity(isDown()); opacity > 0) {
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(float(opacity));
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), MenuRowButtonStyle::cornerRadius, MenuRowButtonStyle::cornerRadius);
        painter.fillPath(path, fill);
    }
    paintFocusRing(this, painter, QRectF(rect()), MenuRowButtonStyle::cornerRadius);
}

void MenuRowButton::keyPressEvent(QKeyEvent* event) {
    if (pressKey(event)) {
        click();
        return;
    }
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && event->modifiers() == Qt::NoModifier) {
        if (MenuRowButton* next = neighbour(this, event->key() == Qt::Key_Up ? -1 : 1)) {
            next->setFocus(Qt::TabFocusReason);
            for (QWidget* w = next->parentWidget(); w; w = w->parentWidget())
                if (auto* scroll = qobject_cast<QScrollArea*>(w)) scroll->ensureWidgetVisible(next, 0, 0);
        }
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void MenuRowButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MenuRowButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

QSize MenuRowButton::sizeHint() const {
    if (layout()) return layout()->sizeHint();
    return QAbstractButton::sizeHint();
}

ProgressSpinner::ProgressSpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 8;
        update();
    });
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    QColor colour = palette().color(QPalette::WindowText);
    for (int i = 0; i < 8; ++i) {
        QColor c = colour;
        c.setAlphaF(float(0.15 + 0.85 * ((i - step_ + 8) % 8) / 7.0));
        painter.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3), QPointF(0, -6));
        painter.rotate(45);
    }
}

void ProgressSpinner::showEvent(QShowEvent*) { timer_.start(); }
void ProgressSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

MiniSwitch::MiniSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFixedSize(sizeHint());
    setFocusPolicy(Qt::TabFocus);
}

void MiniSwitch::keyPressEvent(QKeyEvent* event) {
    if (pressKey(event)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void MiniSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool on = isChecked();
    QColor track = on ? QColor(0, 122, 255) : palette().color(QPalette::WindowText);
    if (!on) track.setAlphaF(0.18F);
    if (!isEnabled()) track.setAlphaF(track.alphaF() * 0.45F);
    // The track is a 26x16 capsule centred in the frame, the knob a circle inside it.
    const QRectF capsule(5, 2, 26, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(capsule, 8, 8);
    const QRectF knob(on ? capsule.right() - 15 : capsule.left() + 1, capsule.top() + 1, 14, 14);
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(knob);
    // The ring goes round the track a pixel away from it, so it shows on the blue of a switch that
    // is on as on the grey of one that is off.
    paintFocusRing(this, painter, capsule.adjusted(-2, -2, 2, 2), 10, 1);
}

namespace {

// A control a render just made is hidden until its layout shows it, which it will unless the view
// hid it (or an ancestor) on purpose; focus given to it before then arrives when it is shown.
bool shownWithItsWindow(const QWidget* control) {
    for (const QWidget* w = control; w && !w->isWindow(); w = w->parentWidget())
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
    return true;
}

} // namespace

void RowFocus::before(const KeyOf& keyOf) {
    QWidget* focus = QApplication::focusWidget();
    if (auto key = focus ? keyOf(focus) : std::nullopt) {
        key_ = std::move(key);
        parked_ = nullptr;
    } else if (key_ && focus != parked_) {
        // Moved on by the user (or the window lost the keyboard): nothing to give back.
        key_.reset();
    }
}

void RowFocus::after(const Find& find) {
    if (!key_) return;
    QWidget* control = find(*key_);
    if (control && control->isEnabled() && shownWithItsWindow(control)) {
        if (QApplication::focusWidget() != control) control->setFocus(Qt::OtherFocusReason);
        parked_ = nullptr;
        return;
    }
    parked_ = QApplication::focusWidget();
}

} // namespace tarnvik
