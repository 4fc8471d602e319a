/*
 * Shows the owner's strings in a one-column QTableView and lets a row be edited in place. State
 * comes in through apply(), which resets the model when the strings or the enabled state differ
 * from those held. A plain click or a reveal request opens an editor; the delegate's
 * createEditor() then calls focus(), which selects the row, sets editingRow_ and watches the
 * application's events until endFocus(). Typing goes through textChanged() into values_ and on to
 * the owner's callback. While updating_ is set, selection changes are the table's own and are not
 * reported.
 */
#include "app/editor/VPNStringTable.h"

#include "app/editor/EditorText.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnvik {

namespace {
// The field sits 8 points in from both sides, vertically centred.
QRect fieldRect(const QRect& cell) { return cell.adjusted(8, 3, -8, -3); }
} // namespace

class VPNStringTable::Model final : public QAbstractTableModel {
public:
    explicit Model(VPNStringTable* owner) : QAbstractTableModel(owner), owner_(owner) {}

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(owner_->values_.size()); }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= owner_->values_.size()) return {};
        if (role == Qt::DisplayRole || role == Qt::EditRole) return owner_->values_[index.row()];
        return {};
    }

    QVariant headerData(int, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return header_;
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        // A disabled table still shows the selection its owner sets; the disabled view takes no input.
        Qt::ItemFlags flags = Qt::ItemNeverHasChildren | Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (owner_->enabled_ && owner_->editable()) flags |= Qt::ItemIsEditable;
        return flags;
    }

    // A reset drops the view's selection and open editors and makes it ask for rows and flags
    // again, so apply() ends the edit before it and restores the selection after it.
    void reload() {
        beginResetModel();
        endResetModel();
    }

    QString header_;

private:
    VPNStringTable* owner_;
};

class VPNStringTable::ContentTable final : public QTableView {
public:
    explicit ContentTable(VPNStringTable* owner) : QTableView(owner), owner_(owner) {}

    // Ends the running edit, if any.
    void endEditing() {
        if (owner_->editingRow_ < 0) return;
        if (QWidget* editor = indexWidget(model()->index(owner_->editingRow_, 0)))
            closeEditor(editor, QAbstractItemDelegate::NoHint);
        owner_->endFocus();
    }

    // Moves the window's focus on from the table, as Tab does anywhere else.
    void moveFocus(bool next) { QWidget::focusNextPrevChild(next); }

protected:
    // The base class settles the selection first; then a press without modifiers that leaves a
    // single row selected opens that row. Presses that extend or toggle the selection remain plain
    // selection.
    void mousePressEvent(QMouseEvent* event) override {
        QTableView::mousePressEvent(event);
        const int row = rowAt(event->position().toPoint().y());
        if (row < 0 || selectionModel()->selectedRows().size() != 1 || owner_->editingRow_ >= 0) return;
        if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return;
        if (!owner_->enabled_ || !owner_->editable()) return;
        edit(model()->index(row, 0));
    }

    // The delegate's closeEditor signal arrives here too, so an edit ended by Return, Escape or
    // lost focus also clears editingRow_ and removes the event filter.
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override {
        QTableView::closeEditor(editor, hint);
        owner_->endFocus();
    }

private:
    VPNStringTable* owner_;
};

class VPNStringTable::Delegate final : public QStyledItemDelegate {
public:
    explicit Delegate(VPNStringTable* owner) : QStyledItemDelegate(owner), owner_(owner) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        auto* field = new QLineEdit(parent);
        field->setFrame(false);
        // The table's palette has no selection highlight; the field's text selection needs one.
        QPalette palette = field->palette();
        palette.setBrush(QPalette::Highlight, QApplication::palette(field).highlight());
        palette.setBrush(QPalette::HighlightedText, QApplication::palette(field).highlightedText());
        field->setPalette(palette);
        const int row = index.row();
        QPointer<VPNStringTable> owner = owner_;
        // textEdited reports the user's typing and not setText(), so filling the field in
        // setEditorData() is not taken for input. The captured row stays right because apply()
        // ends the edit before it replaces the strings.
        connect(field, &QLineEdit::textEdited, owner_, [owner, row](const QString& text) {
            if (owner) owner->textChanged(row, text);
        });
        owner_->focus(row);
        return field;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* field = static_cast<QLineEdit*>(editor);
        const QString text = index.data(Qt::EditRole).toString();
        if (field->text() != text) field->setText(text);
        field->selectAll();
    }

    // Every change was reported while typing; the end of an edit has nothing left to store.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        editor->setGeometry(fieldRect(option.rect));
    }

    // The base class draws the text without a focus frame, and on editable tables without the
    // selected look. An invalid row's red outline wins over the highlight colour of an edited one.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem plain = option;
        if (owner_->editable()) plain.state &= ~QStyle::State_Selected;
        plain.state &= ~QStyle::State_HasFocus;
        plain.rect = option.rect.adjusted(8, 0, -8, 0);
        QStyledItemDelegate::paint(painter, plain, index);

        const bool invalid = owner_->parent_.invalidRows.contains(index.row());
        const bool editing = owner_->editingRow_ == index.row();
        if (!invalid && !editing) return;
        QColor stroke = invalid ? QColor(255, 59, 48) : QApplication::palette(owner_->table_).color(QPalette::Highlight);
        if (!invalid) stroke.setAlphaF(0.7f);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(stroke, 1));
        painter->setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1-pixel pen on whole pixels. A cell of 200 by 28 at the
        // origin has its field at (8, 3), 184 by 22; widened by 2 it is (6, 1), 188 by 26; the
        // path drawn is (6.5, 1.5), 187 by 25.
        painter->drawRoundedRect(QRectF(fieldRect(option.rect)).adjusted(-2, -2, 2, 2).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
        painter->restore();
    }

    // Tab is taken before the base class sees it, which would close the editor and ask the view to
    // edit the next item. Here it ends the edit and moves on to another widget.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
                // Control-Tab and the like belong to whoever handles them outside the table.
                if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
                const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
                auto* editor = qobject_cast<QWidget*>(object);
                emit closeEditor(editor, QAbstractItemDelegate::NoHint);
                owner_->table_->moveFocus(!back);
                return true;
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

private:
    VPNStringTable* owner_;
};

VPNStringTable::VPNStringTable(Value value, QWidget* parent) : QWidget(parent), parent_(std::move(value)) {
    values_ = parent_.values;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new ContentTable(this);
    model_ = new Model(this);
    model_->header_ = localized(parent_.title);
    delegate_ = new Delegate(this);
    table_->setModel(model_);
    table_->setItemDelegate(delegate_);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The view opens no editor by itself; mousePressEvent() and revealStep() call edit() directly.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setTabKeyNavigation(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setMinimumSectionSize(VPNTableLayout::rowHeight);
    table_->verticalHeader()->setDefaultSectionSize(VPNTableLayout::rowHeight);
    table_->horizontalHeader()->setFixedHeight(VPNTableLayout::headerHeight);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionsMovable(false);
    table_->horizontalHeader()->setSectionsClickable(false);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table_->setAccessibleName(model_->header_);
    layout->addWidget(table_);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { userSelectionChanged(); });
    apply(parent_);
}

// The base class deletes the child table and delegate after this body, when members such as
// values_ are already gone, so the edit is ended and the delegate detached while the owner is
// still whole.
VPNStringTable::~VPNStringTable() {
    endFocus();
    table_->setItemDelegate(nullptr);
}

QTableView* VPNStringTable::table() const { return table_; }

void VPNStringTable::apply(Value value) {
    parent_ = std::move(value);
    const bool enabled = isEnabled();
    enabled_ = enabled;
    updating_ = true;
    // A changed enabled state needs the reset as well, because it alters the rows' flags. The edit
    // ends while values_ still matches the row its editor was opened for.
    if (values_ != parent_.values || wasEnabled_ != enabled) {
        table_->endEditing();
        values_ = parent_.values;
        wasEnabled_ = enabled;
        model_->reload();
    }
    // An editable table draws no selection highlight; the row being edited is marked by its outline.
    QPalette palette = table_->palette();
    palette.setBrush(QPalette::Highlight, editable() ? QBrush(Qt::transparent) : QApplication::palette(table_).highlight());
    table_->setPalette(palette);
    table_->setEnabled(enabled);
    // Rows beyond the strings are dropped: with 3 values a selection of {1, 5} becomes {1}.
    QSet<int> wanted;
    for (int row : parent_.selection)
        if (row >= 0 && row < values_.size()) wanted.insert(row);
    if (wanted != tableSelection()) {
        QItemSelection selection;
        for (int row : wanted) selection.select(model_->index(row, 0), model_->index(row, 0));
        table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    updating_ = false;
    // The delegate paints invalidRows without the model knowing of them, so a change there needs
    // an explicit repaint.
    table_->viewport()->update();
    // The owner may pass the same request at several updates; its token makes it act once. The
    // timer lets the owner finish first: WLANExclusionList::render() sets the table's height after
    // apply().
    if (parent_.reveal && parent_.reveal->token != lastReveal_) {
        lastReveal_ = parent_.reveal->token;
        QTimer::singleShot(0, this, [this, request = *parent_.reveal] { revealStep(request); });
    }
}

// By the time the timer fires, a newer request may have replaced this one or the row may be gone.
// A read-only table is scrolled without opening the row.
void VPNStringTable::revealStep(const VPNTableReveal& request) {
    if (lastReveal_ != request.token || request.row < 0 || request.row >= values_.size()) return;
    const QModelIndex index = model_->index(request.row, 0);
    table_->scrollTo(index);
    if (enabled_ && editable()) table_->edit(index);
}

// The table can be disabled through an ancestor without an apply() from the owner, so the last
// value is applied again. table_ is null until the constructor has made it.
void VPNStringTable::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && table_) apply(parent_);
}

QSet<int> VPNStringTable::tableSelection() const {
    QSet<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.insert(index.row());
    return rows;
}

// The signal comes last, so a receiver that calls apply() at once finds editingRow_ set and the
// selection already made.
void VPNStringTable::focus(int row) {
    if (updating_ || !enabled_ || !editable() || row < 0 || row >= values_.size()) return;
    updating_ = true; // selecting the row is the table's own doing, not the user's
    table_->selectionModel()->select(model_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    updating_ = false;
    if (editingRow_ < 0) qApp->installEventFilter(this);
    editingRow_ = row;
    table_->viewport()->update();
    emit selectionChanged({row});
}

// Several ways of ending an edit lead here, sometimes twice for one edit; the check makes the
// second call do nothing.
void VPNStringTable::endFocus() {
    if (editingRow_ < 0) return;
    qApp->removeEventFilter(this);
    editingRow_ = -1;
    table_->viewport()->update();
}

// The copy is updated before the callback, so an owner that calls apply() from within it passes
// strings equal to values_ and the editor stays open.
void VPNStringTable::textChanged(int row, const QString& text) {
    if (updating_ || row < 0 || row >= values_.size() || values_[row] == text) return;
    values_[row] = text;
    if (parent_.edit) parent_.edit(row, text);
}

bool VPNStringTable::eventFilter(QObject* watched, QEvent* event) {
    if (editingRow_ < 0) return false;
    if (event->type() == QEvent::WindowDeactivate && watched == table_->window()) {
        table_->endEditing();
    } else if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        const QPoint at = table_->viewport()->mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        // The window test counts a press on another window lying over the table as outside; the
        // header and the scroll bar are outside the viewport too.
        const bool inside = target->window() == table_->window() && table_->viewport()->rect().contains(at);
        if (!inside) table_->endEditing(); // the press still acts where it lands
    }
    return false;
}

void VPNStringTable::userSelectionChanged() {
    if (updating_) return;
    emit selectionChanged(tableSelection());
}

} // namespace tarnvik
