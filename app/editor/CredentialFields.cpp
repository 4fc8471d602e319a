/*
 * Builds the editor's credential rows, each a label and a line edit tied to a bound string. Typing
 * flows from the field into the binding, and apply brings the bound text back into the field,
 * writing only where the two differ so that the echo of a keystroke changes nothing. The secret
 * row also reports user edits through a callback. Both rows recompute their placeholder colour
 * when the application palette or the style changes.
 */
#include "app/editor/CredentialFields.h"

#include "app/editor/EditorText.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>

namespace tarnvik {

QColor EditorHint::color(const QPalette& palette) {
    const QColor p = palette.color(QPalette::PlaceholderText).toRgb();
    const QColor b = palette.color(QPalette::Base).toRgb();
    // The placeholder's own opacity is scaled by 0.6 and used as the mixing weight. Black at half
    // opacity over white gives w = 0.3, so each channel becomes 0 * 0.3 + 1 * 0.7 = 0.7.
    const double w = p.alphaF() * 0.6;
    auto mix = [w](double front, double back) { return front * w + back * (1 - w); };
    return QColor::fromRgbF(float(mix(p.redF(), b.redF())), float(mix(p.greenF(), b.greenF())),
                            float(mix(p.blueF(), b.blueF())), 1.0f);
}

QColor EditorHint::color() { return color(QApplication::palette()); }

namespace {

// The row both fields share: a label in the form's label column, then the field taking the free
// width. The field keeps its frame and background: no form row here draws one around it, and a bare
// field would leave nothing to see or click into.
QLineEdit* makeRow(QWidget* row, QLabel*& label, const QString& title) {
    // The label and field are children of the row, which deletes them; the pointers the classes
    // keep do not own them.
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    label = new QLabel(title, row);
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(formLabelWidth);
    auto* field = new QLineEdit(row);
    field->setAlignment(Qt::AlignRight);
    field->setMinimumWidth(100);
    field->setMinimumHeight(20);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(label);
    layout->addWidget(field, 1);
    return field;
}

void setHintColour(QLineEdit* field) {
    QPalette palette = field->palette();
    // The colour is derived from the application's palette, not the field's own. The field's
    // placeholder colour is already a mixed one after the first call, and mixing it again would
    // fade it further each time.
    palette.setColor(QPalette::PlaceholderText, EditorHint::color(QApplication::palette(field)));
    field->setPalette(palette);
}

void showText(QLineEdit* field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    // Setting equal text would still move the cursor to the end and drop the undo history, which
    // would disturb someone typing in the middle.
    if (field->text() != value) field->setText(value);
}

bool appearanceChanged(const QEvent* event) {
    return event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange;
}

} // namespace

SavedCredentialField::SavedCredentialField(const QString& title, Binding<std::string> text, std::optional<QString> hint,
                                           std::function<void()> edited, QWidget* parent)
    : QWidget(parent), text_(std::move(text)) {
    field_ = makeRow(this, label_, localized(title));
    field_->setEchoMode(QLineEdit::Password);
    field_->setAccessibleName(localized(title));
    // Key presses go to the line edit and not to this row, so the row has to watch them through a
    // filter.
    field_->installEventFilter(this);
    // textEdited fires for user input but not for setText, so apply cannot trigger the callback.
    // The binding is written first, so that the callback finds the new text there.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& value) {
        text_.set(value.toStdString());
        if (edited_) edited_();
    });
    apply(std::move(hint), std::move(edited));
}

// Replaces the hint and the callback along with the text; passing no hint clears the earlier one.
void SavedCredentialField::apply(std::optional<QString> hint, std::function<void()> edited) {
    hint_ = std::move(hint);
    edited_ = std::move(edited);
    showText(field_, text_.get());
    showHint();
}

void SavedCredentialField::showHint() {
    setHintColour(field_);
    field_->setPlaceholderText(hint_.value_or(QString()));
    field_->setAccessibleDescription(hint_.value_or(QString()));
}

bool SavedCredentialField::eventFilter(QObject* watched, QEvent* event) {
    // Emptiness is judged by the bound text. With text present the key passes through, and the
    // deletion is reported by textEdited instead.
    if (watched == field_ && event->type() == QEvent::KeyPress && text_.get().empty()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // A delete key in the empty field clears a saved secret although the text does not change.
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            if (edited_) edited_();
            // The key is consumed, as there is nothing in the field to delete.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SavedCredentialField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (appearanceChanged(event)) setHintColour(field_);
}

// Needs no edit callback or key filter: an empty group name is an ordinary value, and the
// placeholder says what it means.
GroupNameField::GroupNameField(Binding<std::string> text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    field_ = makeRow(this, label_, localized(QStringLiteral("Group name")));
    field_->setAccessibleName(localized(QStringLiteral("Group name")));
    field_->setAccessibleDescription(localized(QStringLiteral("Local IKE identifier; may differ from the username.")));
    field_->setPlaceholderText(localized(QStringLiteral("Uses username when empty")));
    setHintColour(field_);
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& value) { text_.set(value.toStdString()); });
    apply();
}

void GroupNameField::apply() { showText(field_, text_.get()); }

// The base class handles the event first; then the colour is derived afresh from the new palette.
void GroupNameField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (appearanceChanged(event)) setHintColour(field_);
}

} // namespace tarnvik
