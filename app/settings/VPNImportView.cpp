/*
 * Builds the page once in the constructor and afterwards only updates it: changed() from the
 * controller and modelChanged() both lead to render(), which copies the controller's state into
 * the widgets. User input goes the other way, through the controller's setters and unlock(), and
 * its changed() brings the page up to date again. rendering_ keeps the picker from reporting
 * render()'s own changes as a choice. Continue passes a copy of the selected definition to
 * proceed_.
 */
#include "app/settings/VPNImportView.h"

#include "app/client/L10n.h"
#include "app/editor/EditorText.h"
#include "app/settings/TransferStyle.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

namespace tarnvik {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The stored value, or an em dash for an empty one.
std::string orDash(const std::string& value) { return value.empty() ? "\u2014" : value; }

} // namespace

// Gives four lines, or five with excluded WLANs. renderDefinitions() relies on the order, as it
// sets the first line bold and the last one smaller and dimmed. Empty domains or an empty subnet
// show as a dash, while an empty server leaves the first line blank.
std::vector<QString> VPNImportView::summary(const VPNCreationDraft& draft) {
    std::vector<QString> lines{
        qtext(draft.server),
        qtext(L10n::format("Internal domains: %@", {orDash(draft.domains)})),
        qtext(L10n::format("Subnet: %@", {orDash(draft.subnet)})),
    };
    if (!draft.excludedSSIDs.empty()) {
        std::string joined;
        // The separator goes before each name but the first: Home and Office give "Home, Office".
        for (const std::string& name : draft.wifiExclusions()) joined += (joined.empty() ? "" : ", ") + name;
        lines.push_back(qtext(L10n::format("Excluded WLANs: %@", {joined})));
    }
    lines.push_back(qtext(L10n::text(draft.sharedSecret.empty() ? "Credentials must be completed before installation."
                                                                 : "This definition contains credentials.")));
    return lines;
}

VPNImportView::VPNImportView(VPNImportController* transfer, std::function<bool()> modelBusy, Proceed proceed,
                             QWidget* parent)
    : QWidget(parent), transfer_(transfer), modelBusy_(std::move(modelBusy)), proceed_(std::move(proceed)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(16);

    fileName_ = TransferStyle::secondary(QString(), this);
    column->addWidget(fileName_);

    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(localized(QStringLiteral("File password")));
    password_->setAccessibleName(localized(QStringLiteral("File password")));
    passwordLabel_ = TransferStyle::fieldLabel(localized(QStringLiteral("File password")), password_, this);
    column->addWidget(passwordLabel_);
    column->addWidget(password_);
    unlock_ = new QPushButton(localized(QStringLiteral("Unlock")), this);
    unlock_->setDefault(true);
    column->addWidget(unlock_, 0, Qt::AlignLeft);

    auto* scroll = scroll_ = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll);
    content_->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    name_ = TransferStyle::headline(QString(), content_);
    stack->addWidget(name_);
    pickerRow_ = new QWidget(content_);
    auto* pickerLayout = new QHBoxLayout(pickerRow_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    auto* pickerLabel = new QLabel(localized(QStringLiteral("VPN")), pickerRow_);
    pickerLabel->setTextFormat(Qt::PlainText);
    picker_ = new QComboBox(pickerRow_);
    picker_->setAccessibleName(localized(QStringLiteral("VPN")));
    pickerLabel->setBuddy(picker_);
    pickerLayout->addWidget(pickerLabel);
    pickerLayout->addWidget(picker_, 1);
    stack->addWidget(pickerRow_);
    summaryBox_ = new QGroupBox(content_);
    auto* summaryLayout = new QVBoxLayout(summaryBox_);
    summaryLayout->setContentsMargins(6 + 8, 6 + 8, 6 + 8, 6 + 8);
    summaryLayout->setSpacing(8);
    stack->addWidget(summaryBox_);
    noticeBox_ = new QWidget(content_);
    auto* noticeLayout = new QVBoxLayout(noticeBox_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLayout->setSpacing(14);
    stack->addWidget(noticeBox_);
    footer_ = TransferStyle::caption(
        localized(QStringLiteral("Continue opens the editor for review. Nothing is installed until you save and approve it in macOS.")),
        content_);
    stack->addWidget(footer_);
    stack->addStretch(1);
    scroll->setWidget(content_);
    column->addWidget(scroll, 1);

    error_ = TransferStyle::errorLine(this);
    column->addWidget(error_);
    spinner_ = TransferStyle::spinner(this);
    column->addWidget(spinner_);
    // Takes the height the scroll area leaves while it has nothing to show.
    column->addStretch(0);
    column->addWidget(TransferStyle::divider(this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    continue_ = new QPushButton(localized(QStringLiteral("Continue")), this);
    continue_->setDefault(true);
    buttons->addWidget(continue_);
    column->addLayout(buttons);

    // textEdited fires for typing but not for setText(), so the text render() puts in is not sent
    // back as input.
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (transfer_) transfer_->setPassword(text.toStdString());
    });
    connect(unlock_, &QPushButton::clicked, this, [this] {
        if (transfer_) transfer_->unlock();
    });
    // currentIndexChanged also fires when render() clears and refills the picker; passed on, that
    // would replace the user's selection with the first entry.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!rendering_ && transfer_ && index >= 0) transfer_->setSelected(index);
    });
    connect(continue_, &QPushButton::clicked, this, [this] {
        // Asked again at the click, since modelBusy_ may give another answer than when render()
        // last set the button.
        if (!transfer_ || transfer_->busy() || (modelBusy_ && modelBusy_())) return;
        const std::vector<VPNDefinition>& definitions = transfer_->definitions();
        const int index = transfer_->selected();
        if (index < 0 || std::size_t(index) >= definitions.size()) return;
        // A copy, because a discard() during proceed_ would clear the vector the reference points
        // into.
        const VPNDefinition chosen = definitions[std::size_t(index)];
        proceed_(chosen);
    });
    // Return anywhere in the window reaches whichever default button is shown: a page has no
    // dialog to route it.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { pressReturn(); });
    }
    if (transfer_) connect(transfer_, &VPNImportController::changed, this, [this] { render(); });
    render();
}

void VPNImportView::modelChanged() { render(); }

// Unlock comes first, so Return submits the password while the prompt is shown. A hidden or
// disabled button is passed over, and with neither available the key does nothing.
void VPNImportView::pressReturn() {
    if (unlock_->isVisible() && unlock_->isEnabled()) unlock_->click();
    else if (continue_->isVisible() && continue_->isEnabled()) continue_->click();
}

// Works from the controller's whole state rather than from what changed, so a repeated call gives
// the same page. Once the controller is destroyed transfer_ is null, and the page stays as last
// shown.
void VPNImportView::render() {
    if (!transfer_) return;
    rendering_ = true;
    const VPNImportController& model = *transfer_;
    fileName_->setText(qtext(model.fileName()));
    password_->setVisible(model.encrypted());
    passwordLabel_->setVisible(model.encrypted());
    unlock_->setVisible(model.encrypted());
    unlock_->setEnabled(!model.busy());
    // Each typed character comes back here through changed(). Setting an equal text anyway would
    // move the cursor to the end, which disturbs editing in the middle of the password.
    if (password_->text() != qtext(model.password())) password_->setText(qtext(model.password()));
    renderDefinitions();
    error_->setVisible(model.error().has_value());
    if (model.error()) error_->setText(qtext(*model.error()));
    spinner_->setVisible(model.busy());
    continue_->setVisible(!model.definitions().empty());
    continue_->setEnabled(!model.busy() && !(modelBusy_ && modelBusy_()));
    rendering_ = false;
}

void VPNImportView::renderDefinitions() {
    const VPNImportController& model = *transfer_;
    const std::vector<VPNDefinition>& definitions = model.definitions();
    // An empty scroll area shows nothing; hidden, it lets the error follow the password rows.
    scroll_->setVisible(!definitions.empty());
    if (definitions.empty()) return;

    name_->setVisible(definitions.size() == 1);
    pickerRow_->setVisible(definitions.size() > 1);
    name_->setText(qtext(definitions.front().draft.name));
    QStringList names;
    for (const VPNDefinition& definition : definitions) names << qtext(definition.draft.name);
    QStringList shown;
    for (int i = 0; i < picker_->count(); ++i) shown << picker_->itemText(i);
    // Refilled only when the names differ; clear() and addItems() also reset the current index,
    // which the lines below then set from the controller.
    if (shown != names) {
        picker_->clear();
        picker_->addItems(names);
    }
    const int index = model.selected();
    if (picker_->currentIndex() != index) picker_->setCurrentIndex(index);

    // A negative index turns into a huge unsigned value, so one test covers both ends: with two
    // definitions, 1 gives 1, while -1 and 5 fall back to 0.
    const std::size_t chosen = std::size_t(index) < definitions.size() ? std::size_t(index) : 0;
    const std::vector<QString> lines = summary(definitions[chosen].draft);
    auto* layout = static_cast<QVBoxLayout*>(summaryBox_->layout());
    // Labels are reused between calls and only the difference is made or removed: going from four
    // lines to five adds one. Deleting a label also takes it out of the layout.
    while (summaryLines_.size() < lines.size()) {
        QLabel* line = TransferStyle::wrapping(QString(), summaryBox_);
        layout->addWidget(line);
        summaryLines_.push_back(line);
    }
    while (summaryLines_.size() > lines.size()) {
        delete summaryLines_.back();
        summaryLines_.pop_back();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        QLabel* line = summaryLines_[i];
        line->setText(lines[i]);
        // Font and palette start from the box each time because a reused label can change its
        // role. The fourth line is the small, dimmed last one of four but an ordinary line of
        // five; scaling its own font would also shrink it further at each render.
        QFont font = summaryBox_->font();
        const bool first = i == 0;
        const bool last = i + 1 == lines.size();
        font.setBold(first);
        // A 13 point box font gives 10 points here.
        if (last) font.setPointSizeF(font.pointSizeF() * 10.0 / 13);
        line->setFont(font);
        line->setPalette(summaryBox_->palette());
        if (last) TransferStyle::dim(line);
    }

    auto* notices = static_cast<QVBoxLayout*>(noticeBox_->layout());
    for (QLabel* line : noticeLines_) delete line;
    noticeLines_.clear();
    for (const std::string& notice : model.notices()) {
        QLabel* line = TransferStyle::caption(qtext(notice), noticeBox_);
        notices->addWidget(line);
        noticeLines_.push_back(line);
    }
    noticeBox_->setVisible(!noticeLines_.empty());
}

} // namespace tarnvik
