/*
 * Stateless choices for the main window, each worked out from its arguments alone. A measured list
 * height passes through remember(), whose result the caller has to keep and hand back, since
 * nothing is stored here.
 */
#include "app/shell/MainWindowRules.h"

#include <algorithm>
#include <cmath>

namespace tarnvik {

MainStatusLine::Line MainStatusLine::pick(const std::optional<std::string>& connectionError,
                                          const std::optional<std::string>& modelError, bool quitting, bool busy,
                                          const std::optional<std::string>& message) {
    if (connectionError) return {Kind::connectionError, *connectionError};
    if (modelError) return {Kind::modelError, *modelError};
    if (quitting) return {Kind::quitting, {}};
    if (busy) return {Kind::busy, {}};
    if (message) return {Kind::message, *message};
    return {};
}

HelperBanner::Kind HelperBanner::kind(bool haveSnapshot, bool installed, bool needsUpdate) {
    // needsUpdate counts only with a helper installed; without one the answer is install whatever
    // it says.
    if (!haveSnapshot || (installed && !needsUpdate)) return Kind::none;
    return installed ? Kind::update : Kind::install;
}

// Kind::none gets the install text too, so test for it first.
std::string HelperBanner::label(Kind kind) {
    return kind == Kind::update ? "Helper update available" : "Helper not installed";
}

std::string HelperBanner::button(Kind kind) {
    return kind == Kind::update ? "Update helper" : "Install helper";
}

double MainListHeight::height(const std::optional<double>& measured, std::size_t vpns, std::size_t connected) {
    // Two VPNs, one connected: 2 * 90 + 60 = 240; five VPNs give 450, cut to 360.
    const double h = measured ? *measured : double(vpns) * perVPN + double(connected) * perConnected;
    return std::min(h, limit);
}

std::optional<double> MainListHeight::remember(const std::optional<double>& remembered, double measured) {
    if (measured > 0 && (!remembered || std::abs(*remembered - measured) > 0.5)) return measured;
    return remembered;
}

int MainWindowPlacement::top(int top, int height, int areaTop, int areaHeight) {
    // max comes last so that a window taller than the area keeps its top edge reachable: area 0 to
    // 1000, height 1200 gives min(top, -200), then 0.
    return std::max(areaTop, std::min(top, areaTop + areaHeight - height));
}

} // namespace tarnvik
