/*
 * Makes the small widgets the settings pages share, so that text, errors, dividers and icons look
 * alike. The text helpers build on each other: caption() shrinks a secondary() label, which is a
 * dimmed wrapping() one.
 */
#include "app/settings/TransferStyle.h"

#include "app/shell/MenuRowButton.h"

#include <QFrame>

namespace tarnvik::TransferStyle {

QLabel* wrapping(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Markup in a name or message is shown as typed rather than interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

QLabel* caption(const QString& text, QWidget* parent) {
    QLabel* label = secondary(text, parent);
    QFont font = label->font();
    // Scales the inherited size, so 13 points become 10.
    font.setPointSizeF(font.pointSizeF() * 10.0 / 13);
    label->setFont(font);
    return label;
}

QLabel* secondary(const QString& text, QWidget* parent) {
    QLabel* label = wrapping(text, parent);
    dim(label);
    return label;
}

void dim(QWidget* label) {
    // Dimmed while enabled; disabled it greys like any other text rather than turning darker.
    QPalette palette = label->palette();
    // Only the active and inactive groups are given this colour; the disabled group keeps its own.
    const QColor colour = palette.color(QPalette::Active, QPalette::PlaceholderText);
    palette.setColor(QPalette::Active, QPalette::WindowText, colour);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, colour);
    label->setPalette(palette);
    // Labels in the form's rows would otherwise take the Text role of their Base background.
    label->setForegroundRole(QPalette::WindowText);
}

QLabel* headline(const QString& text, QWidget* parent) {
    QLabel* label = wrapping(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Starts empty; the caller sets the text and the visibility.
QLabel* errorLine(QWidget* parent) {
    QLabel* label = wrapping(QString(), parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xD7, 0x00, 0x15));
    label->setPalette(palette);
    return label;
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QIcon glyph(int size, const QColor& color, double width, const std::function<void(QPainter&)>& stroke) {
    // Twice the size at a pixel ratio of 2: size 14 gives 28 by 28 pixels, sharp on dense screens,
    // while the stroke still draws in coordinates from 0 to 14.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    stroke(painter);
    return QIcon(pixmap);
}

QWidget* spinner(QWidget* parent) { return new ProgressSpinner(parent); }

QLabel* fieldLabel(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    // With a buddy, an ampersand in the text marks a shortcut key that moves the focus to the
    // field.
    label->setBuddy(field);
    return label;
}

} // namespace tarnvik::TransferStyle
