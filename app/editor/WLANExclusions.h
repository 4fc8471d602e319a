#pragma once
// The editor's list of WLANs excluded from automatic connection, and the sheet that picks them from
// the machine's saved networks or takes a typed name. The draft keeps the names as one text, one
// name per line; the list shows it read-only and edits it only by adding and removing.

#include "app/editor/Binding.h"
#include "app/editor/VPNStringTable.h"
#include "app/editor/WLANPickerModel.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik {

class WLANPickerView : public QDialog {
    Q_OBJECT
public:
    using Add = std::function<void(const std::vector<std::string>&)>;
    using Close = std::function<void()>;

    WLANPickerView(WLANPickerModel* picker, Add add, Close close, QWidget* parent = nullptr);

    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 400;

    QLabel* title() const { return title_; }
    QLineEdit* searchField() const { return search_; }
    QListWidget* list() const { return list_; }
    QWidget* spinner() const { return spinner_; }
    QLabel* status() const { return status_; }
    QPushButton* permissionButton() const { return permission_; }
    QLineEdit* nameField() const { return name_; }
    QPushButton* modeButton() const { return mode_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* addButton() const { return add_; }

    // Escape and the Cancel button end the sheet without adding.
    void reject() override;

private:
    void render();
    void listSelectionChanged();

    QPointer<WLANPickerModel> picker_;
    Add addAction_;
    Close closeAction_;
    bool rendering_ = false;
    QLabel* title_ = nullptr;
    QWidget* known_ = nullptr;
    QWidget* typed_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* permission_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* mode_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
};

class WLANExclusionList : public QWidget {
    Q_OBJECT
public:
    // Makes the model of one opening of the sheet (the standard reader and location manager).
    using PickerFactory = std::function<std::unique_ptr<WLANPickerModel>()>;
    // A model with the standard reader and location manager, on the given executor.
    static PickerFactory standardPicker(Executor& executor);

    WLANExclusionList(Binding<std::string> excludedSSIDs, PickerFactory makePicker, QWidget* parent = nullptr);
    ~WLANExclusionList() override;

    // The owner changed the text.
    void excludedSSIDsChanged();

    std::vector<std::string> names() const;
    const std::set<int>& selected() const { return selected_; }
    WLANPickerModel* picker() const { return picker_.get(); }
    WLANPickerView* sheet() const { return sheet_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<VPNTableReveal>& reveal() const { return reveal_; }
    VPNStringTable* table() const { return table_; }
    QToolButton* addButton() const { return addButton_; }
    QToolButton* removeButton() const { return removeButton_; }
    QLabel* errorLine() const { return errorLine_; }

private:
    void openPicker();
    void add(const std::vector<std::string>& chosen);
    void close();
    void dismissed();
    void endPicker();
    void remove();
    void write(const std::string& text);
    void render();

    Binding<std::string> excludedSSIDs_;
    PickerFactory makePicker_;
    std::set<int> selected_;
    std::vector<std::string> shownNames_;
    std::unique_ptr<WLANPickerModel> picker_;
    QPointer<WLANPickerView> sheet_;
    std::optional<std::string> error_;
    std::optional<VPNTableReveal> reveal_;
    VPNStringTable* table_ = nullptr;
    QToolButton* addButton_ = nullptr;
    QToolButton* removeButton_ = nullptr;
    QLabel* errorLine_ = nullptr;
};

} // namespace tarnvik
