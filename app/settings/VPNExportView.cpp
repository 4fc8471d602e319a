/*
 * Builds the export sheet once and then mirrors the controller into it. User input goes to the
 * controller through its setters, each of which emits changed(), and that signal brings control
 * back to render(), which sets texts, switches and visibility from the controller's state. The
 * rendering flag keeps these programmatic updates from being taken for user input. Dismissal by
 * button, Escape or window close ends in reject(), which leaves the actual closing to the caller's
 * action.
 */
#include "app/settings/VPNExportView.h"

#include "app/client/L10n.h"
#include "app/editor/EditorText.h"
#include "app/settings/TransferStyle.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarnvik {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const QColor kGreen(0x1E, 0x8E, 0x3E);

// A filled circle with a check mark, the success line's symbol.
QPixmap checkmark(int size, qreal ratio) {
    // Allocated in device pixels but painted in logical ones: size 16 at ratio 2 gives a 32 by 32
    // pixmap that is still addressed from 0 to 16.
    QPixmap pixmap(int(size * ratio), int(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kGreen);
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    QPainterPath tick;
    // The tick scales with the size: at 16 it runs from (4.48, 8.32) down to (7.04, 10.88) and up
    // to (11.84, 5.44), with a stroke 1.92 wide.
    tick.moveTo(size * 0.28, size * 0.52);
    tick.lineTo(size * 0.44, size * 0.68);
    tick.lineTo(size * 0.74, size * 0.34);
    painter.setPen(QPen(Qt::white, size * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
    return pixmap;
}

// One row of the grouped form: a vertical stack 6 points apart.
QVBoxLayout* formRow(QWidget* row) {
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);
    return layout;
}

} // namespace

VPNExportView::VPNExportView(VPNExportController* transfer, std::function<void()> close, QWidget* parent)
    : QDialog(parent), transfer_(transfer), closeAction_(std::move(close)) {
    setFixedSize(sheetWidth, sheetHeight);
    setWindowModality(Qt::WindowModal);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(16);

    auto* title = TransferStyle::headline(localized(QStringLiteral("Export VPN")), content_);
    QFont titleFont = title->font();
    // Scales the headline font by a ratio, so the title follows the base size: 13 points would
    // become 22.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 22.0 / 13);
    title->setFont(titleFont);
    column->addWidget(title);
    name_ = TransferStyle::secondary(QString(), content_);
    column->addWidget(name_);
    note_ = TransferStyle::caption(QString(), content_);
    column->addWidget(note_);

    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* formArea = new QWidget(scroll);
    auto* formColumn = new QVBoxLayout(formArea);
    formColumn->setContentsMargins(0, 0, 0, 0);
    auto* form = new QFrame(formArea);
    form->setFrameShape(QFrame::StyledPanel);
    form->setAutoFillBackground(true);
    form->setBackgroundRole(QPalette::Base);
    auto* rows = new QVBoxLayout(form);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    auto* templateRow = new QWidget(form);
    QVBoxLayout* templateLayout = formRow(templateRow);
    template_ = new QCheckBox(localized(QStringLiteral("Export as a template without credentials")), templateRow);
    templateLayout->addWidget(template_);
    templateLayout->addWidget(TransferStyle::caption(
        localized(QStringLiteral("Templates omit username, group name, passwords and shared secrets.")), templateRow));
    rows->addWidget(templateRow);

    auto* formatRow = new QWidget(form);
    QVBoxLayout* formatLayout = formRow(formatRow);
    auto* formatLine = new QHBoxLayout;
    auto* formatLabel = new QLabel(localized(QStringLiteral("File format")), formatRow);
    // QLabel otherwise detects rich text by itself; this keeps a translated label literal.
    formatLabel->setTextFormat(Qt::PlainText);
    format_ = new QComboBox(formatRow);
    format_->addItem(localized(QStringLiteral("Tarnvik \u00B7 includes split-routing settings")));
    format_->addItem(localized(QStringLiteral("macOS profile \u00B7 mobileconfig")));
    format_->setAccessibleName(localized(QStringLiteral("File format")));
    formatLabel->setBuddy(format_);
    formatLine->addWidget(formatLabel);
    formatLine->addStretch(1);
    formatLine->addWidget(format_);
    formatLayout->addLayout(formatLine);
    profileNote_ = TransferStyle::caption(
        localized(QStringLiteral("mobileconfig does not include Tarnvik\u2019s subnet/default settings. "
                                 "For password protection, choose the Tarnvik format.")),
        formatRow);
    formatLayout->addWidget(profileNote_);
    rows->addWidget(formatRow);

    back_ = new QPushButton(localized(QStringLiteral("Back to VPN settings")), form);
    // Buttons in a QDialog are auto-default unless told otherwise and would take over the Return
    // key when focused. Turning this off here and for Close leaves Export as the default button.
    back_->setAutoDefault(false);
    auto* backRow = new QWidget(form);
    // Adding the button to the row's layout reparents it from the form to the row. render() relies
    // on this, because it hides the button's parent widget and would otherwise hide the whole
    // form.
    formRow(backRow)->addWidget(back_, 0, Qt::AlignLeft);
    rows->addWidget(backRow);

    auto* encryptRow = new QWidget(form);
    QVBoxLayout* encryptLayout = formRow(encryptRow);
    encrypt_ = new QCheckBox(localized(QStringLiteral("Encrypt file")), encryptRow);
    encryptLayout->addWidget(encrypt_);
    // Groups both password fields with their labels, so render() can show or hide them in one
    // step.
    passwords_ = new QWidget(encryptRow);
    auto* passwordLayout = new QVBoxLayout(passwords_);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->setSpacing(6);
    password_ = new QLineEdit(passwords_);
    confirmation_ = new QLineEdit(passwords_);
    for (auto [field, key] : {std::pair{password_, QStringLiteral("File password")},
                              std::pair{confirmation_, QStringLiteral("Confirm file password")}}) {
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(localized(key));
        field->setAccessibleName(localized(key));
        passwordLayout->addWidget(TransferStyle::fieldLabel(localized(key), field, passwords_));
        passwordLayout->addWidget(field);
    }
    encryptLayout->addWidget(passwords_);
    rows->addWidget(encryptRow);

    auto* warningRow = new QWidget(form);
    plainText_ = TransferStyle::caption(localized(QStringLiteral("This export contains credentials in plain text.")), warningRow);
    QPalette orange = plainText_->palette();
    // Only the active and inactive groups are coloured, so the warning still greys out with the
    // rest while the content is disabled.
    orange.setColor(QPalette::Active, QPalette::WindowText, QColor(0xE0, 0x7A, 0x00));
    orange.setColor(QPalette::Inactive, QPalette::WindowText, QColor(0xE0, 0x7A, 0x00));
    plainText_->setPalette(orange);
    // A label draws its text in its foreground role, so the role has to be the one coloured above.
    plainText_->setForegroundRole(QPalette::WindowText);
    formRow(warningRow)->addWidget(plainText_);
    rows->addWidget(warningRow);

    formColumn->addWidget(form);
    formColumn->addStretch(1);
    scroll->setWidget(formArea);
    // The scroll area takes the spare height of the fixed-size sheet, which keeps the error line
    // and the buttons in view below a long form.
    column->addWidget(scroll, 1);

    error_ = TransferStyle::errorLine(content_);
    column->addWidget(error_);
    saved_ = new QWidget(content_);
    auto* savedLayout = new QHBoxLayout(saved_);
    savedLayout->setContentsMargins(0, 0, 0, 0);
    savedLayout->setSpacing(6);
    auto* symbol = new QLabel(saved_);
    symbol->setPixmap(checkmark(16, devicePixelRatioF()));
    auto* savedText = new QLabel(localized(QStringLiteral("Export saved")), saved_);
    savedText->setTextFormat(Qt::PlainText);
    QPalette green = savedText->palette();
    green.setColor(QPalette::WindowText, kGreen);
    savedText->setPalette(green);
    savedLayout->addWidget(symbol);
    savedLayout->addWidget(savedText);
    savedLayout->addStretch(1);
    column->addWidget(saved_);
    column->addWidget(TransferStyle::divider(content_));

    auto* buttons = new QHBoxLayout;
    close_ = new QPushButton(localized(QStringLiteral("Close")), content_);
    close_->setAutoDefault(false);
    spinner_ = TransferStyle::spinner(content_);
    export_ = new QPushButton(localized(QStringLiteral("Export\u2026")), content_);
    export_->setDefault(true);
    buttons->addWidget(close_);
    buttons->addStretch(1);
    buttons->addWidget(spinner_);
    buttons->addWidget(export_);
    column->addLayout(buttons);

    // toggled also fires when render() calls setChecked(). Without the guard, showing a new state
    // would run the coupling again and could overwrite the encryption choice being shown.
    connect(template_, &QCheckBox::toggled, this, [this](bool on) {
        if (!rendering_) chooseTemplate(on);
    });
    // Index 1 is the configuration profile, in the order the items were added; a combo box reports
    // -1 when nothing is selected.
    connect(format_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!rendering_ && index >= 0) chooseNativeProfile(index == 1);
    });
    connect(encrypt_, &QCheckBox::toggled, this, [this](bool on) {
        if (!rendering_ && transfer_) transfer_->setEncrypted(on);
    });
    // textEdited is not emitted by setText(), so the password fields need no rendering guard.
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (transfer_) transfer_->setPassword(text.toStdString());
    });
    connect(confirmation_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (transfer_) transfer_->setConfirmation(text.toStdString());
    });
    connect(back_, &QPushButton::clicked, this, [this] { reject(); });
    connect(close_, &QPushButton::clicked, this, [this] { reject(); });
    connect(export_, &QPushButton::clicked, this, [this] {
        if (transfer_) transfer_->save();
    });
    if (transfer_) connect(transfer_, &VPNExportController::changed, this, [this] { render(); });
    render();
}

// Turning the template off switches encryption on, unless the format is a profile, which this
// export cannot encrypt; turning it on switches encryption off. From the initial state, unchecking
// the template gives encryption on, choosing the profile turns it off, and going back to the first
// format turns it on again. Either choice replaces what the user had set in the encryption box,
// which remains free to change afterwards.
void VPNExportView::chooseTemplate(bool value) {
    if (!transfer_) return;
    transfer_->setTemplate(value);
    transfer_->setEncrypted(value ? false : !transfer_->nativeProfile());
}

void VPNExportView::chooseNativeProfile(bool value) {
    if (!transfer_) return;
    transfer_->setNativeProfile(value);
    transfer_->setEncrypted(value ? false : !transfer_->asTemplate());
}

// Does not call QDialog::reject(), so the sheet stays visible until the close action removes it.
// While the controller is busy the request is dropped, which matters for Escape, since the buttons
// are disabled then.
void VPNExportView::reject() {
    if (transfer_ && transfer_->busy()) return;
    if (closeAction_) closeAction_();
}

void VPNExportView::closeEvent(QCloseEvent* event) {
    // The window's own close is the interactive dismissal: it goes through the close action.
    event->ignore();
    reject();
}

void VPNExportView::render() {
    if (!transfer_) return;
    rendering_ = true;
    const VPNExportController& model = *transfer_;
    // Disables the buttons along with the form, so neither the options nor a second export can be
    // clicked while one runs.
    content_->setEnabled(!model.busy());
    name_->setText(qtext(model.definition().draft.name));
    note_->setVisible(model.note().has_value());
    if (model.note()) note_->setText(qtext(L10n::text(*model.note())));
    template_->setChecked(model.asTemplate());
    format_->setCurrentIndex(model.nativeProfile() ? 1 : 0);
    profileNote_->setVisible(model.nativeProfile());
    // The way back appears only after a failed full export for which the editor lacks a secret,
    // when entering it there can help.
    back_->parentWidget()->setVisible(!model.asTemplate() && model.missingEditorCredentials() && model.error());
    encrypt_->parentWidget()->setVisible(!model.nativeProfile());
    encrypt_->setChecked(model.encrypted());
    passwords_->setVisible(model.encrypted());
    // setText() moves the cursor to the end and clears the undo history. Each keystroke comes back
    // here through changed(), so an unconditional call would make the cursor jump while the user
    // types in the middle. The texts do differ after a saved export, when the controller has wiped
    // its passwords and the fields must be emptied.
    if (password_->text() != qtext(model.password())) password_->setText(qtext(model.password()));
    if (confirmation_->text() != qtext(model.confirmation())) confirmation_->setText(qtext(model.confirmation()));
    // A full export is plain text when encryption is off, and also for a profile even if the
    // encryption flag is on, because the controller ignores that flag for profiles. A template
    // carries no credentials and needs no warning.
    plainText_->parentWidget()->setVisible(!model.asTemplate() && (!model.encrypted() || model.nativeProfile()));
    error_->setVisible(model.error().has_value());
    if (model.error()) error_->setText(qtext(*model.error()));
    // Stays visible through later option changes, until the next export starts and resets the
    // mark.
    saved_->setVisible(model.saved());
    spinner_->setVisible(model.busy());
    rendering_ = false;
}

} // namespace tarnvik
