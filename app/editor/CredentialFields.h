#pragma once
// The credential rows of the VPN editor: a secure field for a secret that may already be saved (it
// stays empty and shows a hint; every user edit, and a delete key in the empty field, is reported so
// the owner can tell a kept secret from a replaced or cleared one), the group-name field, and the
// colour of the editor's placeholders and prompts.

#include "app/editor/Binding.h"

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace tarnvik {

// The width of the label column of the editor's form rows, so that their fields line up.
inline constexpr int formLabelWidth = 130;

namespace EditorHint {
// The palette's placeholder colour at 60 % of its own opacity laid over the text background, opaque.
QColor color(const QPalette& palette);
QColor color();
} // namespace EditorHint

class SavedCredentialField : public QWidget {
    Q_OBJECT
public:
    SavedCredentialField(const QString& title, Binding<std::string> text, std::optional<QString> hint,
                         std::function<void()> edited, QWidget* parent = nullptr);

    // The update: the bound text (only when it differs from the field's), the hint and the action.
    void apply(std::optional<QString> hint, std::function<void()> edited);

    QLineEdit* field() const { return field_; }
    QLabel* label() const { return label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showHint();

    Binding<std::string> text_;
    std::optional<QString> hint_;
    std::function<void()> edited_;
    QLabel* label_ = nullptr;
    QLineEdit* field_ = nullptr;
};

class GroupNameField : public QWidget {
    Q_OBJECT
public:
    explicit GroupNameField(Binding<std::string> text, QWidget* parent = nullptr);

    // The update: the bound text, only when it differs from the field's.
    void apply();

    QLineEdit* field() const { return field_; }
    QLabel* label() const { return label_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    Binding<std::string> text_;
    QLabel* label_ = nullptr;
    QLineEdit* field_ = nullptr;
};

} // namespace tarnvik
