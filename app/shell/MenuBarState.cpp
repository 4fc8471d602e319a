/*
 * Chooses the icon's state from two sets of VPN ids and paints its glyph as vectors. render() sets
 * up a transparent image and hands the painter to drawMenuBarGlyph(), which knows only points and
 * colours; renderForTray() recolours that result and lays it under itself as an outline. Nothing
 * is cached, so a new colour or scale needs a new call.
 */
#include "app/shell/MenuBarState.h"

#include <QPainter>
#include <QPainterPath>

#include <initializer_list>
#include <utility>

namespace tarnvik {

MenuBarState MenuBarStates::current(const std::set<std::string>& connected, const std::set<std::string>& active) {
    if (connected.empty()) return MenuBarState::disconnected;
    // One shared id is enough for split; an active id that is not connected has no effect.
    for (const std::string& id : connected)
        if (active.count(id)) return MenuBarState::splitTunnel;
    return MenuBarState::fullTunnel;
}

MenuBarImage::MenuBarImage(MenuBarState state, bool monochrome)
    : state_(state), template_(monochrome || state == MenuBarState::disconnected) {}

namespace {

// The drawing's coordinates have y growing upwards, as the glyph's points are given.
QPointF up(double x, double y) { return {x, MenuBarImage::height - y}; }

QPainterPath polyline(std::initializer_list<std::pair<double, double>> points) {
    QPainterPath path;
    bool first = true;
    for (const auto& [x, y] : points) {
        if (first) path.moveTo(up(x, y));
        else path.lineTo(up(x, y));
        first = false;
    }
    return path;
}

void stroke(QPainter& painter, const QPainterPath& path, const QColor& colour) {
    QPen pen(colour, MenuBarImage::lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.strokePath(path, pen);
}

} // namespace

// Antialiasing is set before save(), so it stays on in the caller's painter, while the arrows'
// scaling is undone.
void drawMenuBarGlyph(QPainter& painter, MenuBarState state, QColor archColor, QColor arrowColor) {
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath arch = polyline({{8, 7}, {8, 12}});
    arch.cubicTo(up(8, 15.3), up(10.7, 18), up(14, 18));
    arch.cubicTo(up(17.3, 18), up(20, 15.3), up(20, 12));
    // The right leg ends higher when the bypass arrow runs out beneath it.
    arch.lineTo(up(20, state == MenuBarState::fullTunnel ? 7 : 8.75));
    // This overrides whatever alpha the caller's arch colour had; the arrows keep theirs.
    archColor.setAlphaF(state == MenuBarState::disconnected ? 0.3F : 1.0F);
    stroke(painter, arch, archColor);

    painter.save();
    // The arrows a little smaller, about (13, 8).
    painter.translate(up(13, 8));
    // The pen shrinks as well: the arrows' strokes are 1.8 * 0.83, about 1.5 points wide.
    painter.scale(0.83, 0.83);
    painter.translate(-up(13, 8));
    // Split passes both this test and the next, so it shows both arrows.
    if (state != MenuBarState::fullTunnel) {
        stroke(painter, polyline({{2, 3.3}, {24, 3.3}}), arrowColor);
        stroke(painter, polyline({{21.5, 5.8}, {24, 3.3}, {21.5, 0.8}}), arrowColor);
    }
    if (state != MenuBarState::disconnected) {
        QPainterPath shaft = polyline({{2, 3.3}, {7, 3.3}});
        shaft.cubicTo(up(11, 3.3), up(14, 5.5), up(14, 10));
        shaft.lineTo(up(14, 12.5));
        stroke(painter, shaft, arrowColor);
        stroke(painter, polyline({{11.6, 10.1}, {14, 12.5}, {16.4, 10.1}}), arrowColor);
    }
    painter.restore();
}

QImage MenuBarImage::render(const QColor& textColor, double scale) const {
    QImage image(qRound(width * scale), qRound(height * scale), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so drawing is in points: at scale 2 the image has 54x40 pixels
    // but still measures 27x20.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawMenuBarGlyph(painter, state_, textColor, template_ ? textColor : green());
    return image;
}

QImage MenuBarImage::renderForTray(const QColor& textColor, double scale) const {
    const QImage glyph = render(textColor, scale);
    QImage edge = glyph;
    {
        QPainter painter(&edge);
        // SourceIn keeps the glyph's coverage and replaces its colour, so the edge's alpha is 0.75
        // of the glyph's, and the faint arch gets a faint edge.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QColor shade = textColor.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black);
        shade.setAlphaF(0.75F);
        painter.fillRect(edge.rect(), shade);
    }
    QImage image(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Eight copies, each shifted by one point (two pixels at scale 2), make the outline; the glyph
    // has to be drawn last to cover their middle.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy) painter.drawImage(QPointF(dx, dy), edge);
    painter.drawImage(QPointF(0, 0), glyph);
    return image;
}

} // namespace tarnvik
