#pragma once
// The small rules the status item, its panel and the main window share: whether the split routing
// of a connection is temporary, the panel's outside-click test, and the order of the VPN list and
// the height of the panel's list.

#include "app/client/Inventory.h"
#include "app/model/VPNConnection.h"

#include <QPointF>
#include <QRectF>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik {

namespace SplitCaption {
// An override is present, differs from the saved default, and is what is in effect now.
bool isTemporary(bool applied, bool configured, std::optional<bool> override);
// The English key of the caption: "temporarily active", "temporarily not active", "active" or
// "not active".
std::string key(bool applied, bool configured, std::optional<bool> override);
} // namespace SplitCaption

namespace PanelHitTest {
// A click outside both the icon and the panel closes the panel; one on the icon never does (the
// icon's own action closes it). Maximum edges lie outside a rectangle.
bool dismisses(QPointF point, const QRectF& icon, const QRectF& panel);
} // namespace PanelHitTest

namespace VPNListPresentation {
inline constexpr double rowHeight = 28;
inline constexpr double detailsLine = 20;
inline constexpr double reasonLines = 32;

// Connected VPNs first, then by name as people sort (locale-aware, digits by value); stable.
std::vector<VPNRecord> ordered(std::vector<VPNRecord> vpns, const std::map<std::string, VPNConnectionState>& states);
// The height of the lines under a row's button.
double detailsHeight(const VPNRecord& vpn, const std::optional<VPNConnectionState>& state, bool pending, bool notice);
// The rows' total height, at most limit.
double height(const std::vector<VPNRecord>& vpns, const std::map<std::string, VPNConnectionState>& states,
              const std::optional<std::string>& pendingID, double limit, const std::set<std::string>& notices);
} // namespace VPNListPresentation

} // namespace tarnvik
