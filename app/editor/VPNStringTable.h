#pragma once
// The editor's one-column table of strings: editable in place (every change of the row being edited
// is reported as row and whole text) or read-only and selectable. The embedding view owns the
// strings, the selection and the validity of the rows and hands them over at every update; the
// table keeps its own copy of the strings, so that the owner passing back what was just typed does
// not reload it and the caret stays where it is.

#include "app/editor/VPNTableLayout.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <optional>

namespace tarnvik {

class VPNStringTable : public QWidget {
    Q_OBJECT
public:
    using Edit = std::function<void(int row, const QString& text)>;

    // What the embedding view passes at every update.
    struct Value {
        QString title; // localisation key; read once, when the table is made
        QStringList values;
        QSet<int> selection;
        std::optional<VPNTableReveal> reveal;
        QSet<int> invalidRows;
        Edit edit; // empty: read-only
    };

    explicit VPNStringTable(Value value, QWidget* parent = nullptr);
    ~VPNStringTable() override;

    // The update step: takes the owner's current state.
    void apply(Value value);

    QTableView* table() const;
    // The row being edited, or -1.
    int editingRow() const { return editingRow_; }

signals:
    // The selection binding's write: the user's selection, or exactly the row opened for editing.
    void selectionChanged(const QSet<int>& rows);

protected:
    void changeEvent(QEvent* event) override;
    // While a row is edited: a press outside the table's visible area, or the window going inactive, ends it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class ContentTable;
    class Model;
    class Delegate;
    friend class ContentTable;
    friend class Model;
    friend class Delegate;

    bool editable() const { return static_cast<bool>(parent_.edit); }
    void focus(int row);
    void endFocus();
    void textChanged(int row, const QString& text);
    void userSelectionChanged();
    void revealStep(const VPNTableReveal& request);
    QSet<int> tableSelection() const;

    Value parent_;
    QStringList values_;
    ContentTable* table_ = nullptr;
    Model* model_ = nullptr;
    Delegate* delegate_ = nullptr;
    bool updating_ = false;
    bool enabled_ = true;
    bool wasEnabled_ = true;
    std::optional<QUuid> lastReveal_;
    int editingRow_ = -1;
};

} // namespace tarnvik
