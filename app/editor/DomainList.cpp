/*
 * Keeps a table of domain rows in step with one bound text. DomainListState holds the rows, the
 * selection and the last known text, and each step returns the values to write instead of writing
 * them itself. DomainList passes user actions and outside changes to that state, sends the
 * returned writes to the bindings and then redraws the table from the state. Nearly every row
 * change runs through setRows, which decides whether the text has to change at all.
 */
#include "app/editor/DomainList.h"

#include "app/editor/EditorText.h"
#include "app/editor/ListBox.h"
#include "routing/Configuration.h"

#include <QApplication>
#include <QVBoxLayout>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>

namespace tarnvik {

namespace {
// The root locale makes the result independent of the user's language; Turkish rules, for example,
// would lower-case "I" to a dotless letter.
std::string lowerCased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}
} // namespace

// Counts first and judges second, so that every copy of a duplicate is marked and not just the
// later ones: "a.com", "", "A.com" gives rows 0 and 2. Empty rows are never invalid.
std::set<int> DomainListState::invalidRows(const std::vector<std::string>& rows) {
    std::map<std::string, int> count;
    for (const std::string& row : rows)
        if (!row.empty()) ++count[lowerCased(row)];
    std::set<int> invalid;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        if (row.empty()) continue;
        if (!MatchDomain::valid(row) || count[lowerCased(row)] >= 2) invalid.insert(int(i));
    }
    return invalid;
}

std::vector<std::string> DomainListState::nonEmptyRows() const {
    std::vector<std::string> out;
    for (const std::string& row : rows_)
        if (!row.empty()) out.push_back(row);
    return out;
}

std::string DomainListState::joinedRows() const {
    std::string out;
    for (const std::string& row : nonEmptyRows()) {
        if (!out.empty()) out += '\n';
        out += row;
    }
    return out;
}

// Takes over new rows and reports what the bindings need. Unchanged rows give no writes. Otherwise
// validity is reported each time, but the text only when the non-empty rows differ from the items
// in the known text. With the text "a.com", adding an empty row leaves the text alone.
DomainListState::Writes DomainListState::setRows(std::vector<std::string> rows) {
    if (rows == rows_) return {};
    rows_ = std::move(rows);
    Writes writes;
    writes.hasInvalidEntry = !invalidRows(rows_).empty();
    if (nonEmptyRows() != list_(domains_)) {
        domains_ = joinedRows();
        writes.domains = domains_;
    }
    return writes;
}

DomainListState::Writes DomainListState::appear(const std::string& domains) {
    domains_ = domains;
    // Selected indices belong to the earlier rows and could point at other domains after the
    // reload.
    selected_.clear();
    return setRows(list_(domains));
}

DomainListState::Writes DomainListState::domainsChanged(const std::string& domains) {
    // The new text is recorded before any return, because setRows compares the rows against it.
    domains_ = domains;
    // Two checks recognise an echo or an equivalent text: first the joined rows, then the split
    // items. Either match keeps the rows as they are, including empty ones and the selection, so a
    // row being edited survives.
    if (joinedRows() == domains) return {};
    std::vector<std::string> items = list_(domains);
    if (items == nonEmptyRows()) return {};
    selected_.clear();
    return setRows(std::move(items));
}

DomainListState::Writes DomainListState::edit(int row, std::string text) {
    // A report for a row that no longer exists is ignored.
    if (row < 0 || row >= int(rows_.size())) return {};
    std::vector<std::string> rows = rows_;
    rows[std::size_t(row)] = std::move(text);
    return setRows(std::move(rows));
}

DomainListState::Writes DomainListState::add() {
    std::vector<std::string> rows = rows_;
    rows.emplace_back();
    // The appended empty row always makes the lists differ, so setRows takes it over and the index
    // computed next is that of the new row.
    Writes writes = setRows(std::move(rows));
    const int row = int(rows_.size()) - 1;
    selected_ = {row};
    reveal_ = VPNTableReveal(row);
    return writes;
}

DomainListState::Writes DomainListState::remove() {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (!selected_.count(int(i))) kept.push_back(rows_[i]);
    // The indices are used up before the rows move; kept any longer, they would select the rows
    // that slide into the gaps. With nothing selected the rows stay equal and no write results.
    selected_.clear();
    return setRows(std::move(kept));
}

DomainList::DomainList(Binding<std::string> domains, Binding<bool> hasInvalidEntry, QWidget* parent)
    : QWidget(parent), domains_(std::move(domains)), hasInvalidEntry_(std::move(hasInvalidEntry)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    table_ = new VPNStringTable({QStringLiteral("Internal domains"), {}, {}, std::nullopt, {}, {}}, this);
    auto* box = new ListBox(table_, QStringLiteral("Add domain"), QStringLiteral("Remove selected domains"), this);
    add_ = box->addButton();
    remove_ = box->removeButton();
    hint_ = ListBox::captionLine(this);
    hint_->setText(localized(QStringLiteral("Enter one valid domain or subdomain per row.")));
    column->addWidget(box);
    column->addWidget(hint_);

    // Goes straight to the state, as a selection writes to neither binding; the redraw updates the
    // Remove button.
    connect(table_, &VPNStringTable::selectionChanged, this, [this](const QSet<int>& rows) {
        state_.select({rows.begin(), rows.end()});
        render();
    });
    connect(add_, &QToolButton::clicked, this, [this] { write(state_.add()); });
    connect(remove_, &QToolButton::clicked, this, [this] {
        // The edit in progress ends before the rows move.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        write(state_.remove());
    });
    render();
}

// The rows are loaded when the control is shown, not in the constructor, so each show starts again
// from the bound text.
void DomainList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    write(state_.appear(domains_.get()));
}

void DomainList::domainsChanged() { write(state_.domainsChanged(domains_.get())); }

void DomainList::write(const DomainListState::Writes& writes) {
    // The text goes first: the owner may re-render on either write and hand the bound text back,
    // and an old text then would read as an outside change that replaces the rows being edited.
    if (writes.domains) {
        domains_.set(*writes.domains);
        // The text is read back after the write, so that the state compares later changes with
        // what the owner really holds.
        state_.domainsChanged(domains_.get());
    }
    if (writes.hasInvalidEntry) hasInvalidEntry_.set(*writes.hasInvalidEntry);
    render();
}

void DomainList::render() {
    QStringList rows;
    for (const std::string& row : state_.rows()) rows << QString::fromStdString(row);
    QSet<int> invalid;
    for (int row : DomainListState::invalidRows(state_.rows())) invalid.insert(row);
    QSet<int> selection(state_.selected().begin(), state_.selected().end());
    // The table keeps this callback, so it holds a guarded pointer that turns null once the
    // control is destroyed.
    QPointer<DomainList> self = this;
    table_->apply({QStringLiteral("Internal domains"), rows, selection, state_.reveal(), invalid,
                   [self](int row, const QString& text) {
                       if (self) self->write(self->state_.edit(row, text.toStdString()));
                   }});
    // The height follows the row count, so the table grows and shrinks with Add and Remove.
    table_->setFixedHeight(int(VPNTableLayout::height(int(rows.size()))));
    remove_->setEnabled(!state_.selected().empty());
    // The hint follows the bound flag and not the state, which is why write sets the flag before
    // it calls render.
    hint_->setVisible(hasInvalidEntry_.get());
}

} // namespace tarnvik
