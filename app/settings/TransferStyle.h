#pragma once
// Text styles the import page and the export sheet share; every label shows plain text.

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <functional>

namespace tarnvik::TransferStyle {

// A label of plain text that wraps onto as many lines as it needs.
QLabel* wrapping(const QString& text, QWidget* parent);
// Smaller, dimmed text (notes, footers).
QLabel* caption(const QString& text, QWidget* parent);
// Dimmed text of the normal size.
QLabel* secondary(const QString& text, QWidget* parent);
// Gives a label the dimmed text colour.
void dim(QWidget* label);
// Bold, a little larger than the body text.
QLabel* headline(const QString& text, QWidget* parent);
// A red error line.
QLabel* errorLine(QWidget* parent);
// A horizontal divider.
QWidget* divider(QWidget* parent);
// A system-image stand-in: an icon of size points drawn by stroke (in points) with a round pen.
QIcon glyph(int size, const QColor& color, double width, const std::function<void(QPainter&)>& stroke);
// A small indeterminate progress indicator.
QWidget* spinner(QWidget* parent);
// The label above a field, its buddy, so it names the field to assistive tools as well.
QLabel* fieldLabel(const QString& text, QWidget* field, QWidget* parent);

} // namespace tarnvik::TransferStyle
