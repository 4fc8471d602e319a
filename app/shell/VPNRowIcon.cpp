/*
 * Paints a VPN row's round icon from three flags. set() stores the flags and schedules a repaint,
 * and paintEvent turns them into a circle colour, a glyph colour and a choice of glyph. The glyph
 * images serve as alpha masks shared by all icons, so one rendering can be tinted for any state or
 * palette.
 */
#include "app/shell/VPNRowIcon.h"

#include "app/shell/MenuBarState.h"

#include <QPainter>

namespace tarnvik {

VPNRowIcon::VPNRowIcon(bool connected, bool configured, bool supported, QWidget* parent)
    : QWidget(parent), connected_(connected), configured_(configured), supported_(supported) {
    setFixedSize(size, size);
    // Decoration only: the row's button carries the accessible name.
    setAccessibleName({});
    // Mouse events pass to the widget beneath, so the icon does not swallow clicks on its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VPNRowIcon::set(bool connected, bool configured, bool supported) {
    if (connected == connected_ && configured == configured_ && supported == supported_) return;
    connected_ = connected;
    configured_ = configured;
    supported_ = supported;
    update();
}

QColor VPNRowIcon::circleColor() const {
    // Any other combination gets the palette's text colour at 8 percent opacity, which follows
    // light and dark palettes.
    if (connected_ && supported_) return QColor(0, 122, 255);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.08F);
    return c;
}

QColor VPNRowIcon::glyphColor() const {
    // Tested before connected_: a connected but unsupported VPN has the faint circle, on which the
    // white glyph could be lost.
    if (!supported_) return palette().color(QPalette::Disabled, QPalette::WindowText);
    if (connected_) return Qt::white;
    return palette().color(QPalette::WindowText);
}

const QImage& VPNRowIcon::full() {
    static const QImage image = MenuBarImage(MenuBarState::fullTunnel, true).render(Qt::black, 2);
    return image;
}

const QImage& VPNRowIcon::split() {
    static const QImage image = MenuBarImage(MenuBarState::splitTunnel, true).render(Qt::black, 2);
    return image;
}

void VPNRowIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(circleColor());
    painter.drawEllipse(QRectF(0, 0, size, size));

    // The glyph as a template: its alpha, tinted, scaled to fit 22x17 and centred.
    const QImage& mask = configured_ ? split() : full();
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    // Both images must have the same ratio, or the mask would be drawn at another scale than the
    // tint it cuts out.
    tinted.setDevicePixelRatio(mask.devicePixelRatio());
    tinted.fill(glyphColor());
    {
        QPainter tint(&tinted);
        // Keeps the tint where the mask is opaque and scales it by the mask's alpha elsewhere; the
        // mask's black never shows.
        tint.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tint.drawImage(0, 0, mask);
    }
    // The side that reaches its bound first sets the scale. A glyph limited by its width is 22
    // wide and starts at (26 - 22) / 2 = 2.
    QSizeF fitted = QSizeF(MenuBarImage::width, MenuBarImage::height).scaled(22, 17, Qt::KeepAspectRatio);
    QRectF target((size - fitted.width()) / 2, (size - fitted.height()) / 2, fitted.width(), fitted.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, tinted);
}

} // namespace tarnvik
