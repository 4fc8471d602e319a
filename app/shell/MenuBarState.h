#pragma once
// The three states of the menu-bar icon and the glyphs drawn for them in code: an arch (the tunnel)
// over arrows that pass under it (bypass) or enter it (tunnel). No image file is shipped.

#include <QColor>
#include <QImage>

#include <array>
#include <set>
#include <string>

namespace tarnvik {

enum class MenuBarState { disconnected, fullTunnel, splitTunnel };

namespace MenuBarStates {
inline constexpr std::array<MenuBarState, 3> allCases = {MenuBarState::disconnected, MenuBarState::fullTunnel,
                                                         MenuBarState::splitTunnel};
// Disconnected without a connected VPN; split when a connected VPN has split routing in effect.
MenuBarState current(const std::set<std::string>& connected, const std::set<std::string>& active);
} // namespace MenuBarStates

// One icon of the status item: 27 by 20 points, drawn anew at every use. A template icon is drawn
// entirely in the text colour (the platform would tint it); otherwise its arch takes the text
// colour and its arrows are green.
class MenuBarImage {
public:
    static constexpr int width = 27;
    static constexpr int height = 20;
    static constexpr double lineWidth = 1.8;
    // The system green of the arrows in the colour icon.
    static QColor green() { return QColor(52, 199, 89); }

    MenuBarImage(MenuBarState state, bool monochrome);

    MenuBarState state() const { return state_; }
    // Monochrome, or the disconnected state.
    bool isTemplate() const { return template_; }
    // The picture at `scale` device pixels per point, in textColor (the palette's window text).
    QImage render(const QColor& textColor, double scale = 1) const;
    // The same with a thin edge in the opposite shade, for a tray whose background may be light or
    // dark whatever the palette says: the glyph stays visible on either.
    QImage renderForTray(const QColor& textColor, double scale = 1) const;

private:
    MenuBarState state_;
    bool template_;
};

// The same glyphs, drawn into a painter whose coordinates are points of a 27x20 icon with y growing
// downwards; the arrows in arrowColor, the arch in archColor (its alpha is lowered when disconnected).
void drawMenuBarGlyph(class QPainter& painter, MenuBarState state, QColor archColor, QColor arrowColor);

} // namespace tarnvik
