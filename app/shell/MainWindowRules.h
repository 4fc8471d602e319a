#pragma once
// The main window's choices that do not need a window: which status line shows, the helper banner,
// and the height of the VPN list.

#include <optional>
#include <string>

namespace tarnvik {

namespace MainStatusLine {
enum class Kind { none, connectionError, modelError, quitting, busy, message };
struct Line {
    Kind kind = Kind::none;
    std::string text; // the error or message shown as it is; empty for the fixed texts
    bool operator==(const Line&) const = default;
};
// The first that applies: the connection's error, the model's error, quitting, busy, the message.
Line pick(const std::optional<std::string>& connectionError, const std::optional<std::string>& modelError,
          bool quitting, bool busy, const std::optional<std::string>& message);
} // namespace MainStatusLine

namespace HelperBanner {
enum class Kind { none, install, update };
// No banner before the first inventory or with a current helper installed.
Kind kind(bool haveSnapshot, bool installed, bool needsUpdate);
// The English keys of the label and the button.
std::string label(Kind kind);
std::string button(Kind kind);
} // namespace HelperBanner

namespace MainListHeight {
inline constexpr double limit = 360;
inline constexpr double perVPN = 90;
inline constexpr double perConnected = 60;
// min(measured, or the estimate until there is a measurement, limit).
double height(const std::optional<double>& measured, std::size_t vpns, std::size_t connected);
// A measurement replaces the remembered one when positive and more than 0.5 away from it.
std::optional<double> remember(const std::optional<double>& remembered, double measured);
} // namespace MainListHeight

namespace MainWindowPlacement {
// The top edge of a window of the given (frame) height that keeps its top where it can: one that
// would pass the bottom of the screen's available area moves up, but never above the area's top.
int top(int top, int height, int areaTop, int areaHeight);
} // namespace MainWindowPlacement

} // namespace tarnvik
