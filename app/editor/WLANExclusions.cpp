/*
 * Edits a newline-separated list of WLAN names held as one string behind a binding, and runs the
 * sheet that picks further names. WLANExclusionList parses the string again whenever it needs the
 * rows and writes the whole string back on a change. openPicker() starts a session of one
 * WLANPickerModel and one WLANPickerView: the view passes input to the model, redraws on its
 * changed signal and hands the outcome to add() or close(). A successful add(), like close() and
 * dismissed(), finishes in endPicker(), which takes both objects down.
 */
#include "app/editor/WLANExclusions.h"

#include "app/client/L10n.h"
#include "app/editor/EditorText.h"
#include "app/editor/ListBox.h"
#include "app/shell/MenuRowButton.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tarnvik {

namespace {

// The size is relative to the label's own font: a scale of 10.0 / 13 turns 13 points into 10.
QLabel* secondaryText(const QString& key, qreal scale, QWidget* parent) {
    auto* label = new QLabel(localized(key), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

} // namespace

WLANPickerView::WLANPickerView(WLANPickerModel* picker, Add add, Close close, QWidget* parent)
    : QDialog(parent), picker_(picker), addAction_(std::move(add)), closeAction_(std::move(close)) {
    setFixedSize(sheetWidth, sheetHeight);
    setWindowModality(Qt::WindowModal);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    // Qt's metrics are larger than the sheet's design; 12 rather than 16 keeps the list's 180 points.
    column->setSpacing(12);

    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setPointSizeF(bold.pointSizeF() * 17 / 13);
    bold.setBold(true);
    title_->setFont(bold);
    column->addWidget(title_);
    column->addWidget(secondaryText(QStringLiteral("Automatic VPN is excluded on the selected WLANs."), 12.0 / 13, this));

    known_ = new QWidget(this);
    auto* knownColumn = new QVBoxLayout(known_);
    knownColumn->setContentsMargins(0, 0, 0, 0);
    // Tighter than the sheet's own spacing, so that the list keeps its 180 points inside the fixed size.
    knownColumn->setSpacing(6);
    search_ = new QLineEdit(known_);
    search_->setPlaceholderText(localized(QStringLiteral("Search WLANs")));
    search_->setClearButtonEnabled(false);
    list_ = new QListWidget(known_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setMinimumHeight(180);
    list_->setUniformItemSizes(true);
    spinner_ = new ProgressSpinner(known_);
    status_ = secondaryText(QString(), 10.0 / 13, known_);
    permission_ = new QPushButton(localized(QStringLiteral("Allow access to WLAN names\u2026")), known_);
    // Push buttons in a dialog are auto-default, and a focused one would take Return away from
    // "Add".
    permission_->setAutoDefault(false);
    knownColumn->addWidget(search_);
    knownColumn->addWidget(list_, 1);
    knownColumn->addWidget(spinner_);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(10);
    statusRow->addWidget(status_, 1);
    statusRow->addWidget(permission_, 0, Qt::AlignTop);
    knownColumn->addLayout(statusRow);
    column->addWidget(known_, 1);

    typed_ = new QWidget(this);
    auto* typedColumn = new QVBoxLayout(typed_);
    typedColumn->setContentsMargins(0, 0, 0, 0);
    typedColumn->setSpacing(16);
    name_ = new QLineEdit(typed_);
    name_->setPlaceholderText(localized(QStringLiteral("WLAN name")));
    typedColumn->addWidget(name_);
    typedColumn->addWidget(secondaryText(QStringLiteral("Spelling, spaces and capitalization must match exactly. "
                                                        "The name can contain up to 32 UTF-8 bytes."),
                                         10.0 / 13, typed_));
    typedColumn->addStretch(1);
    column->addWidget(typed_, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    mode_ = new QPushButton(this);
    mode_->setAutoDefault(false);
    cancel_ = new QPushButton(localized(QStringLiteral("Cancel")), this);
    cancel_->setAutoDefault(false);
    add_ = new QPushButton(localized(QStringLiteral("Add")), this);
    add_->setDefault(true);
    buttons->addWidget(mode_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(add_);
    column->addLayout(buttons);

    // setText() does not fire textEdited, so what render() writes into the two fields does not
    // return to the model as input.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (picker_) picker_->setSearch(text.toStdString());
    });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (picker_) picker_->setManualName(text.toStdString());
    });
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { listSelectionChanged(); });
    connect(permission_, &QPushButton::clicked, this, [this] {
        if (picker_) picker_->requestAccess();
    });
    connect(mode_, &QPushButton::clicked, this, [this] {
        if (picker_) picker_->setManual(!picker_->manual());
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    // Return reaches the default button from both fields; it acts only while adding is possible.
    connect(add_, &QPushButton::clicked, this, [this] {
        if (picker_ && picker_->canAdd()) addAction_(picker_->chosen());
    });
    if (picker_) connect(picker_, &WLANPickerModel::changed, this, [this] { render(); });
    render();
}

// Escape and closing the window come here as well as "Cancel". The base class is not called, so
// the sheet stays up until the owner's close action hides it.
void WLANPickerView::reject() { closeAction_(); }

// Starts from the model's selection and changes the listed rows alone. With A and B selected and a
// search that lists B and C, dropping B and picking C gives A and C. The rendering_ check keeps
// render()'s own changes from being written back.
void WLANPickerView::listSelectionChanged() {
    if (rendering_ || !picker_) return;
    // Names hidden by the search keep their selection.
    std::set<std::string> selected = picker_->selected();
    for (int i = 0; i < list_->count(); ++i) {
        const std::string id = list_->item(i)->data(Qt::UserRole).toByteArray().toStdString();
        if (list_->item(i)->isSelected()) selected.insert(id);
        else selected.erase(id);
    }
    picker_->setSelected(std::move(selected));
}

// Brings the controls in line with the model and leaves a field alone whose text already agrees,
// since setText() would move the cursor to the end while the user types.
void WLANPickerView::render() {
    if (!picker_) return;
    rendering_ = true;
    const WLANPickerModel& model = *picker_;
    title_->setText(localized(model.manual() ? QStringLiteral("Other WLAN") : QStringLiteral("Known WLANs")));
    known_->setVisible(!model.manual());
    typed_->setVisible(model.manual());
    mode_->setText(localized(model.manual() ? QStringLiteral("Known WLANs") : QStringLiteral("Other\u2026")));
    if (search_->text() != qtext(model.search())) search_->setText(qtext(model.search()));
    if (name_->text() != qtext(model.manualName())) name_->setText(qtext(model.manualName()));

    // The list is rebuilt when the ids or their order differ; otherwise it keeps its scroll
    // position and current row. Clearing loses the selection, so it is set again from the model
    // below.
    const std::vector<WLANName> rows = model.filtered();
    bool same = int(rows.size()) == list_->count();
    for (int i = 0; same && i < list_->count(); ++i)
        same = list_->item(i)->data(Qt::UserRole).toByteArray().toStdString() == rows[std::size_t(i)].id();
    if (!same) {
        list_->clear();
        for (const WLANName& name : rows) {
            auto* item = new QListWidgetItem(qtext(name.name), list_);
            item->setData(Qt::UserRole, QByteArray::fromStdString(name.id()));
        }
    }
    for (int i = 0; i < list_->count(); ++i) {
        const bool selected = model.selected().count(list_->item(i)->data(Qt::UserRole).toByteArray().toStdString()) > 0;
        if (list_->item(i)->isSelected() != selected) list_->item(i)->setSelected(selected);
    }

    spinner_->setVisible(model.busy());
    std::optional<QString> status;
    if (!model.busy() && model.error()) status = qtext(*model.error());
    else if (!model.busy() && model.names().empty())
        status = localized(QStringLiteral("No additional saved WLANs. Use Other\u2026 to enter a name."));
    status_->setVisible(status.has_value());
    if (status) status_->setText(*status);
    permission_->setVisible(model.needsPermission() && !model.permissionDenied());
    add_->setEnabled(model.canAdd());
    rendering_ = false;
}

// The returned function keeps a reference to the executor, which must outlive it; each call makes
// a new model for one picker session.
WLANExclusionList::PickerFactory WLANExclusionList::standardPicker(Executor& executor) {
    return [&executor] {
        return std::make_unique<WLANPickerModel>(executor, WLANPickerModel::defaultReader(),
                                                 WLANPickerModel::defaultLocationManager());
    };
}

WLANExclusionList::WLANExclusionList(Binding<std::string> excludedSSIDs, PickerFactory makePicker, QWidget* parent)
    : QWidget(parent), excludedSSIDs_(std::move(excludedSSIDs)), makePicker_(std::move(makePicker)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Passing no edit function makes the table read-only: rows can be selected and removed but not
    // typed into.
    table_ = new VPNStringTable({QStringLiteral("Excluded WLANs"), {}, {}, std::nullopt, {}, {}}, this);
    auto* box = new ListBox(table_, QStringLiteral("Add WLAN"), QStringLiteral("Remove selected WLANs"), this);
    addButton_ = box->addButton();
    removeButton_ = box->removeButton();
    errorLine_ = ListBox::captionLine(this);
    column->addWidget(box);
    column->addWidget(errorLine_);
    connect(table_, &VPNStringTable::selectionChanged, this, [this](const QSet<int>& rows) {
        selected_ = {rows.begin(), rows.end()};
        render();
    });
    connect(addButton_, &QToolButton::clicked, this, [this] { openPicker(); });
    connect(removeButton_, &QToolButton::clicked, this, [this] { remove(); });
    render();
}

// The sheet is a child of the window, not of this widget, so it has to be deleted here. It goes
// before the model it points to, and is disconnected first so that its end cannot call dismissed()
// on a widget being destroyed.
WLANExclusionList::~WLANExclusionList() {
    if (sheet_) {
        sheet_->disconnect(this);
        delete sheet_;
    }
    if (picker_) picker_->discard();
}

std::vector<std::string> WLANExclusionList::names() const { return WLANNames::lines(excludedSSIDs_.get(), false); }

void WLANExclusionList::excludedSSIDsChanged() {
    // The owner re-renders for changes anywhere in its form; only other names drop the selection.
    if (names() != shownNames_) selected_.clear();
    render();
}

// The comparison is made while the binding still gives the old text. selected_ holds row numbers,
// which may mean other names once the text has changed.
void WLANExclusionList::write(const std::string& text) {
    const bool changed = text != excludedSSIDs_.get();
    excludedSSIDs_.set(text);
    if (changed) selected_.clear();
}

// One session runs at a time. The sheet is connected to the model before load() starts, so changes
// reported during loading are drawn; open() returns at once and the outcome arrives through the
// callbacks.
void WLANExclusionList::openPicker() {
    if (picker_) return;
    picker_ = makePicker_();
    sheet_ = new WLANPickerView(
        picker_.get(), [this](const std::vector<std::string>& chosen) { add(chosen); }, [this] { close(); }, window());
    connect(sheet_, &QDialog::finished, this, [this] { dismissed(); });
    picker_->load(names());
    sheet_->open();
}

// When adding() throws, the text stays as it was and the sheet stays open, with the message in the
// list's error line. After a success that made the list longer, its last row is revealed: growing
// from 4 names to 6 gives row 5.
void WLANExclusionList::add(const std::vector<std::string>& chosen) {
    const std::size_t before = names().size();
    std::string text;
    try {
        text = WLANNames::adding(chosen, excludedSSIDs_.get());
    } catch (const std::exception& e) {
        error_ = L10n::error(e);
        render();
        return;
    }
    write(text);
    const std::size_t after = names().size();
    if (after > before) reveal_ = VPNTableReveal(int(after) - 1);
    error_.reset();
    picker_->discard();
    endPicker();
    render();
}

void WLANExclusionList::close() {
    if (picker_) picker_->discard();
    endPicker();
}

void WLANExclusionList::dismissed() {
    if (!picker_) return;
    picker_->discard();
    endPicker();
}

// Runs inside the sheet's own button handlers, so neither object may be deleted on the spot. The
// members are emptied first, which lets openPicker() start a new session, and disconnecting before
// hide() keeps the sheet from calling dismissed(). The sheet's deletion is queued ahead of the
// model's.
void WLANExclusionList::endPicker() {
    std::unique_ptr<WLANPickerModel> model = std::move(picker_);
    if (QPointer<WLANPickerView> sheet = sheet_) {
        sheet_ = nullptr;
        sheet->disconnect(this);
        sheet->hide();
        sheet->deleteLater();
    }
    if (model) model.release()->deleteLater();
}

// Rebuilds the text from the names whose row is not selected: a, b and c with row 1 selected
// become a and c, joined by a newline. Removing all of them leaves an empty text.
void WLANExclusionList::remove() {
    std::string text;
    std::size_t index = 0;
    for (const std::string& name : names()) {
        if (!selected_.count(int(index++))) {
            if (!text.empty()) text += '\n';
            text += name;
        }
    }
    // Written even when unchanged, as the rest of the text is rewritten in the same step.
    excludedSSIDs_.set(text);
    selected_.clear();
    render();
}

// shownNames_ records what the rows now stand for, and excludedSSIDsChanged() compares with it.
// reveal_ is passed again at later updates; its token makes the table act on it once.
void WLANExclusionList::render() {
    shownNames_ = names();
    QStringList rows;
    for (const std::string& name : shownNames_) rows << qtext(name);
    table_->apply({QStringLiteral("Excluded WLANs"), rows, QSet<int>(selected_.begin(), selected_.end()), reveal_, {}, {}});
    // 2 names give 3 * 28 + 28 = 112, 8 names give 6 * 28 + 28 = 196.
    table_->setFixedHeight(int(VPNTableLayout::height(int(rows.size()))));
    removeButton_->setEnabled(!selected_.empty());
    errorLine_->setVisible(error_.has_value());
    if (error_) errorLine_->setText(qtext(*error_));
}

} // namespace tarnvik
