#include "app/shell/MenuRowButton.h"

#include <QChildEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

namespace tarnvik {

MenuRowButton::MenuRowButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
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
    double opacity = style().opacity(isDown());
    if (opacity <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(float(opacity));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), MenuRowButtonStyle::cornerRadius, MenuRowButtonStyle::cornerRadius);
    painter.fillPath(path, fill);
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
    setFixedSize(36, 16);
    setFocusPolicy(Qt::NoFocus);
}

void MiniSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool on = isChecked();
    QColor track = on ? QColor(0, 122, 255) : palette().color(QPalette::WindowText);
    if (!on) track.setAlphaF(0.18F);
    if (!isEnabled()) track.setAlphaF(track.alphaF() * 0.45F);
    // The track is a 26x15 capsule centred in the frame, the knob a circle inside it.
    QRectF capsule(5, 0.5, 26, 15);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(capsule, 7.5, 7.5);
    QRectF knob(on ? capsule.right() - 14 : capsule.left() + 1, 1.5, 13, 13);
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(knob);
}

} // namespace tarnvik
