/*
 * Stacks a given table, a dividing line and a strip with two small buttons, and paints the rounded
 * box and the strip's tint behind them. The constructor fixes the layout and connects nothing to
 * the buttons, which the owner reaches through the accessors. paintEvent() finds the strip again
 * as the parent of the add button, so the buttons must stay direct children of it.
 */
#include "app/editor/ListBox.h"

#include "app/editor/EditorText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tarnvik {

namespace {
constexpr qreal kCornerRadius = 9;

// Takes the text colour from the palette at each call, so the outline and tint follow a change
// between light and dark.
QColor primary(const QWidget* widget, qreal opacity) {
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(float(opacity));
    return color;
}

QFrame* line(QFrame::Shape shape, QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(shape);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet("color: rgba(128, 128, 128, 90);");
    return divider;
}

QToolButton* button(const QString& symbol, const QString& label, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(symbol);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setAutoRaise(true);
    b->setFixedSize(20, 18);
    QFont font = b->font();
    font.setPointSizeF(11);
    b->setFont(font);
    return b;
}
} // namespace

ListBox::ListBox(QWidget* table, const QString& addLabel, const QString& removeLabel, QWidget* parent)
    : QFrame(parent) {
    auto* column = new QVBoxLayout(this);
    // Children paint over their parent; the one-pixel margin keeps them off the outline that
    // paintEvent() draws along the edge.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    column->addWidget(table);
    column->addWidget(line(QFrame::HLine, this));

    auto* toolbar = new QWidget(this);
    // A filled strip would cover the tint painted beneath it.
    toolbar->setAutoFillBackground(false);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(2);
    add_ = button(QStringLiteral("+"), localized(addLabel), toolbar);
    remove_ = button(QStringLiteral("\u2212"), localized(removeLabel), toolbar);
    auto divider = [&] {
        QFrame* d = line(QFrame::VLine, toolbar);
        d->setFixedHeight(12);
        return d;
    };
    row->addWidget(add_);
    row->addWidget(divider());
    row->addWidget(remove_);
    row->addWidget(divider());
    row->addStretch(1);
    column->addWidget(toolbar);
}

QLabel* ListBox::captionLine(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    // Scales the label's own size: 13 points become 10.
    font.setPointSizeF(font.pointSizeF() * 10 / 13);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 59, 48));
    label->setPalette(palette);
    label->hide();
    return label;
}

void ListBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts a pen of width 1 on whole pixels: for a width of 100 the path runs
    // from 0.5 to 99.5.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The toolbar strip: the primary colour at 4 % under the buttons.
    const QWidget* toolbar = add_->parentWidget();
    QPainterPath box;
    box.addRoundedRect(outline, kCornerRadius, kCornerRadius);
    // The clip rounds the lower corners of the tint. It is lifted before the outline is drawn, as
    // it would cut off the outer half of the pen.
    painter.setClipPath(box);
    painter.fillRect(QRectF(0, toolbar->y(), width(), height() - toolbar->y()), primary(this, 0.04));
    painter.setClipping(false);
    painter.setPen(QPen(primary(this, 0.08), 1));
    painter.drawPath(box);
}

} // namespace tarnvik
