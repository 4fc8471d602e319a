#include "app/shell/PlainText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace tarnvik {

namespace {

// More characters than the widest row could show; a longer text is cut before it is measured, so
// a name of any length costs the same to lay out.
constexpr qsizetype longestLine = 512;

constexpr char16_t firstStrongIsolate = 0x2068;
constexpr char16_t popIsolate = 0x2069;

bool opensIsolate(char16_t c) { return c == 0x2066 || c == 0x2067 || c == 0x2068; }

bool bidiControl(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

} // namespace

QString plainToolTip(const std::string& text) {
    QString escaped = QString::fromStdString(text).toHtmlEscaped();
    escaped.replace('\n', "<br>");
    return "<qt>" + escaped + "</qt>";
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString isolated(const QString& text) {
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return bidiControl(c.unicode()); })) return text;
    // A closing mark the text did not open would end our isolate early; an isolate it leaves open
    // would swallow our closing mark. Both are balanced first.
    QString balanced;
    balanced.reserve(text.size() + 8);
    int open = 0;
    for (QChar c : text) {
        if (c.unicode() == popIsolate) {
            if (open == 0) continue;
            --open;
        } else if (opensIsolate(c.unicode())) {
            ++open;
        }
        balanced += c;
    }
    balanced += QString(open, QChar(popIsolate));
    return QChar(firstStrongIsolate) + balanced + QChar(popIsolate);
}

std::string isolated(const std::string& text) { return isolated(QString::fromStdString(text)).toStdString(); }

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : ElidedLabel(parent) { setFullText(text); }

void ElidedLabel::setFullText(const QString& text) {
    if (text == full_ && !line_.isNull()) return;
    full_ = text;
    const bool cut = text.size() > longestLine;
    QString line = cut ? text.left(longestLine) : text;
    // A high surrogate left without its partner would show as a box.
    if (cut && line.back().isHighSurrogate()) line.chop(1);
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar& c : line)
        if (c == '\n' || c == '\r' || c.unicode() == 0x2028 || c.unicode() == 0x2029) c = ' ';
    if (cut) line += QChar(0x2026);
    line_ = isolated(line);
    setText(line_);
    updateGeometry();
    measure();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(line_) + m.left() + m.right() + 1, metrics.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(QChar(0x2026)) + m.left() + m.right(), metrics.height() + m.top() + m.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    measure();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        measure();
    }
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = QFontMetrics(font()).elidedText(line_, Qt::ElideRight, std::max(room.width(), 0));
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::measure() {
    // A text cut before it was measured already ends in "…": it is elided whatever room it gets.
    const bool cut = full_.size() > longestLine ||
                     QFontMetrics(font()).horizontalAdvance(line_) > std::max(contentsRect().width(), 0);
    if (cut == elided_) return;
    elided_ = cut;
    setToolTip(cut ? plainToolTip(full_.toStdString()) : QString());
    emit elisionChanged(cut);
}

void showWhole(QWidget* widget, const std::vector<ElidedLabel*>& labels, const std::string& hint) {
    // Called again on each render of the row: the hint changes, the labels stay.
    const bool watching = widget->property("wholeHint").isValid();
    widget->setProperty("wholeHint", QString::fromStdString(hint));
    auto update = [widget, labels] {
        std::string tip;
        for (const ElidedLabel* label : labels)
            if (label->elided()) tip += label->fullText().toStdString() + "\n";
        const QString hint = widget->property("wholeHint").toString();
        widget->setToolTip(tip.empty() ? hint : plainToolTip(tip + hint.toStdString()));
    };
    if (!watching)
        for (ElidedLabel* label : labels) QObject::connect(label, &ElidedLabel::elisionChanged, widget, update);
    update();
}

} // namespace tarnvik
