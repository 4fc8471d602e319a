#pragma once
// The settings page of one open import: the file's name, the password prompt of a protected file,
// the decoded definitions with the choice among them and a summary of the chosen one, the notices,
// the error, and "Continue", which hands the chosen definition on to the editor.

#include "app/settings/VPNImportController.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <vector>

namespace tarnvik {

class VPNImportView : public QWidget {
    Q_OBJECT
public:
    using Proceed = std::function<void(const VPNDefinition&)>;

    // modelBusy tells whether the application model is busy; call modelChanged() when it changes.
    VPNImportView(VPNImportController* transfer, std::function<bool()> modelBusy, Proceed proceed,
                  QWidget* parent = nullptr);

    // The summary lines of a definition, in order (the credential note last).
    static std::vector<QString> summary(const VPNCreationDraft& draft);

    void modelChanged();

    QLabel* fileName() const { return fileName_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* unlockButton() const { return unlock_; }
    QLabel* nameLine() const { return name_; }
    QComboBox* picker() const { return picker_; }
    QWidget* pickerRow() const { return pickerRow_; }
    QGroupBox* summaryBox() const { return summaryBox_; }
    const std::vector<QLabel*>& summaryLines() const { return summaryLines_; }
    const std::vector<QLabel*>& noticeLines() const { return noticeLines_; }
    QLabel* footer() const { return footer_; }
    QLabel* errorLine() const { return error_; }
    QWidget* spinner() const { return spinner_; }
    QPushButton* continueButton() const { return continue_; }

private:
    void render();
    void renderDefinitions();
    void pressReturn();

    QPointer<VPNImportController> transfer_;
    std::function<bool()> modelBusy_;
    Proceed proceed_;
    bool rendering_ = false;

    QLabel* fileName_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QPushButton* unlock_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* name_ = nullptr;
    QWidget* pickerRow_ = nullptr;
    QComboBox* picker_ = nullptr;
    QGroupBox* summaryBox_ = nullptr;
    std::vector<QLabel*> summaryLines_;
    QWidget* noticeBox_ = nullptr;
    std::vector<QLabel*> noticeLines_;
    QLabel* footer_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* spinner_ = nullptr;
    QPushButton* continue_ = nullptr;
};

} // namespace tarnvik
