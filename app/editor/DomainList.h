#pragma once
// The editor's list of internal domains: the draft keeps them as one text, one domain per line; the
// control shows them as rows of an editable string table, with Add and Remove and a hint while any
// row is invalid. Rows are kept exactly as typed (empty rows too, while the control is shown).

#include "app/authoring/VPNCreationDraft.h"
#include "app/editor/Binding.h"
#include "app/editor/VPNStringTable.h"

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik {

// The rows, the selection and the reveal of the list, and how they follow the text and back.
class DomainListState {
public:
    // Splits a list text into its items (the draft's list rule).
    using Splitter = std::function<std::vector<std::string>(std::string_view)>;

    // What a step writes to the two bound values; nothing where absent.
    struct Writes {
        std::optional<std::string> domains;
        std::optional<bool> hasInvalidEntry;
    };

    explicit DomainListState(Splitter list = &VPNCreationDraft::list) : list_(std::move(list)) {}

    // The control comes on screen with the bound text.
    Writes appear(const std::string& domains);
    // The bound text changed (from outside, or the echo of the control's own write).
    Writes domainsChanged(const std::string& domains);
    // The table reports a typed change of one row.
    Writes edit(int row, std::string text);
    Writes add();
    Writes remove();
    void select(std::set<int> rows) { selected_ = std::move(rows); }

    const std::vector<std::string>& rows() const { return rows_; }
    const std::set<int>& selected() const { return selected_; }
    const std::optional<VPNTableReveal>& reveal() const { return reveal_; }

    // Indices of rows that are not valid match domains or that repeat another row in any letter case.
    static std::set<int> invalidRows(const std::vector<std::string>& rows);

private:
    Writes setRows(std::vector<std::string> rows);
    std::vector<std::string> nonEmptyRows() const;
    std::string joinedRows() const;

    Splitter list_;
    std::string domains_;
    std::vector<std::string> rows_;
    std::set<int> selected_;
    std::optional<VPNTableReveal> reveal_;
};

class DomainList : public QWidget {
    Q_OBJECT
public:
    DomainList(Binding<std::string> domains, Binding<bool> hasInvalidEntry, QWidget* parent = nullptr);

    // The owner changed the bound text.
    void domainsChanged();

    const DomainListState& state() const { return state_; }
    VPNStringTable* table() const { return table_; }
    QToolButton* addButton() const { return add_; }
    QToolButton* removeButton() const { return remove_; }
    QLabel* hint() const { return hint_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void write(const DomainListState::Writes& writes);
    void render();

    Binding<std::string> domains_;
    Binding<bool> hasInvalidEntry_;
    DomainListState state_;
    VPNStringTable* table_ = nullptr;
    QToolButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
    QLabel* hint_ = nullptr;
};

} // namespace tarnvik
