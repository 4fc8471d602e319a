#pragma once
// The export sheet: the export's options (template, file format, encryption with a file password),
// the note, the error and the success line, and "Export…". The view couples its three switches;
// everything else is the controller's.

#include "app/settings/VPNExportController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <functional>

namespace tarnvik {

class VPNExportView : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 700;

    VPNExportView(VPNExportController* transfer, std::function<void()> close, QWidget* parent = nullptr);

    // The bindings of the template toggle and the format picker, with their effect on encryption.
    void chooseTemplate(bool value);
    void chooseNativeProfile(bool value);

    QLabel* nameLine() const { return name_; }
    QLabel* noteLine() const { return note_; }
    QCheckBox* templateToggle() const { return template_; }
    QComboBox* formatPicker() const { return format_; }
    QLabel* profileNote() const { return profileNote_; }
    QPushButton* backButton() const { return back_; }
    QCheckBox* encryptToggle() const { return encrypt_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* confirmationField() const { return confirmation_; }
    QLabel* plainTextWarning() const { return plainText_; }
    QLabel* errorLine() const { return error_; }
    QWidget* savedLine() const { return saved_; }
    QWidget* spinner() const { return spinner_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* exportButton() const { return export_; }
    QWidget* content() const { return content_; }

    // Escape and "Close" end the export, except while it runs.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void render();

    QPointer<VPNExportController> transfer_;
    std::function<void()> closeAction_;
    bool rendering_ = false;

    QWidget* content_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* note_ = nullptr;
    QCheckBox* template_ = nullptr;
    QComboBox* format_ = nullptr;
    QLabel* profileNote_ = nullptr;
    QPushButton* back_ = nullptr;
    QCheckBox* encrypt_ = nullptr;
    QWidget* passwords_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirmation_ = nullptr;
    QLabel* plainText_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* saved_ = nullptr;
    QWidget* spinner_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* export_ = nullptr;
};

} // namespace tarnvik
