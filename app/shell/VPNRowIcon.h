#pragma once
// The round icon at the start of every VPN row: a circle, blue for a connected supported VPN, with
// the full-tunnel or split glyph over it.

#include <QImage>
#include <QWidget>

namespace tarnvik {

class VPNRowIcon final : public QWidget {
public:
    static constexpr int size = 26;

    VPNRowIcon(bool connected, bool configured, bool supported, QWidget* parent = nullptr);

    void set(bool connected, bool configured, bool supported);
    bool connected() const { return connected_; }
    bool configured() const { return configured_; }
    bool supported() const { return supported_; }

    // The circle's and the glyph's colours in the widget's palette.
    QColor circleColor() const;
    QColor glyphColor() const;

    // The shared glyphs, drawn once (in black, as masks) at twice the point size.
    static const QImage& full();
    static const QImage& split();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool connected_;
    bool configured_;
    bool supported_;
};

} // namespace tarnvik
