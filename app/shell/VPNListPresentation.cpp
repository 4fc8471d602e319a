/*
 * Decides what the VPN list shows and how much room it takes, as functions of their arguments that
 * keep no state. Captions compare the routing in effect with the saved default and an override,
 * and the click test works on plain rectangles. Ordering and height both look up connection states
 * by serviceID, and a VPN without an entry counts as not connected when sorted but as unavailable
 * when measured.
 */
#include "app/shell/VPNListPresentation.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>

namespace tarnvik {

// With configured true and override false, applied false is temporary; while applied is still true
// the override has not taken effect and the caption stays "active".
bool SplitCaption::isTemporary(bool applied, bool configured, std::optional<bool> override) {
    return override && *override != configured && applied == *override;
}

std::string SplitCaption::key(bool applied, bool configured, std::optional<bool> override) {
    if (isTemporary(applied, configured, override)) return applied ? "temporarily active" : "temporarily not active";
    return applied ? "active" : "not active";
}

bool PanelHitTest::dismisses(QPointF point, const QRectF& icon, const QRectF& panel) {
    auto contains = [](const QRectF& r, QPointF p) {
        // QRectF::contains would count the right and bottom edges as inside. Here a rectangle from
        // 0 to 10 holds 0 but not 10.
        return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
    };
    if (contains(icon, point)) return false;
    return !contains(panel, point);
}

namespace {

bool isConnected(const VPNRecord& vpn, const std::map<std::string, VPNConnectionState>& states) {
    auto found = states.find(vpn.serviceID);
    return found != states.end() && found->second.phase == VPNPhase::connected;
}

} // namespace

std::vector<VPNRecord> VPNListPresentation::ordered(std::vector<VPNRecord> vpns,
                                                    const std::map<std::string, VPNConnectionState>& states) {
    // The user's locale; the C locale has no collation rules (nor a numeric order), so English's
    // stand in for it.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English);
    QCollator collator(locale);
    // Digits compare by value, so "Lab 9" comes before "Lab 10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(vpns.begin(), vpns.end(), [&](const VPNRecord& a, const VPNRecord& b) {
        bool ac = isConnected(a, states), bc = isConnected(b, states);
        // The name matters only between two VPNs of equal connectedness; names that compare equal
        // keep their incoming order.
        if (ac != bc) return ac;
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    return vpns;
}

double VPNListPresentation::detailsHeight(const VPNRecord& vpn, const std::optional<VPNConnectionState>& state,
                                          bool pending, bool notice) {
    VPNPhase phase = state ? state->phase : VPNPhase::unavailable;
    // Tested before the connected case, so a pending row gets one line of 20 even when it has a
    // notice.
    if (pending || isChanging(phase) || phase == VPNPhase::unavailable) return detailsLine;
    if (phase == VPNPhase::connected) {
        if (!vpn.supported) return 0;
        // With a notice this is 20 + 32 = 52.
        return notice ? detailsLine + reasonLines : detailsLine;
    }
    return 0;
}

double VPNListPresentation::height(const std::vector<VPNRecord>& vpns,
                                   const std::map<std::string, VPNConnectionState>& states,
                                   const std::optional<std::string>& pendingID, double limit,
                                   const std::set<std::string>& notices) {
    double sum = 0;
    for (const VPNRecord& vpn : vpns) {
        auto found = states.find(vpn.serviceID);
        std::optional<VPNConnectionState> state;
        if (found != states.end()) state = found->second;
        // Pending is matched by serviceID but notices by id. A connected, supported VPN with a
        // notice takes 28 + 52 = 80; a second row without details makes 108, which a limit of 100
        // cuts to 100.
        sum += rowHeight + detailsHeight(vpn, state, pendingID == vpn.serviceID, notices.count(vpn.id) > 0);
    }
    return std::min(limit, sum);
}

} // namespace tarnvik
