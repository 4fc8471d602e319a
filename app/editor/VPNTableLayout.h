#pragma once
// The size rule of the editor's string tables and the request that brings one row into view.

#include <QUuid>

namespace tarnvik {

namespace VPNTableLayout {
inline constexpr int rowHeight = 28;
inline constexpr int headerHeight = 28;
// The height an embedding view gives a table of n rows: 3 to 6 rows shown, scrolling beyond.
inline double height(int rows) {
    const int shown = rows < 3 ? 3 : (rows > 6 ? 6 : rows);
    return static_cast<double>(shown * rowHeight + headerHeight);
}
} // namespace VPNTableLayout

// Asks the table to scroll to a row and open it; every request carries a fresh token, so asking for
// the same row twice is two requests.
struct VPNTableReveal {
    int row = 0;
    QUuid token;

    explicit VPNTableReveal(int r) : row(r), token(QUuid::createUuid()) {}
    bool operator==(const VPNTableReveal&) const = default;
};

} // namespace tarnvik
