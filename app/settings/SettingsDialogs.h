#pragma once
// The settings window's two dialogs: the open panel of an import and the confirmation before
// unsaved changes are discarded. The system ones are Qt's own, window-modal over the settings
// window (a free panel without one), opened with open() and answered through their completion.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

namespace tarnvik {

class SettingsDialogs {
public:
    // Return codes of the discard confirmation.
    static constexpr int keepEditing = 1000;
    static constexpr int discardChanges = 1001;

    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;
    using Answered = std::function<void(int)>;

    virtual ~SettingsDialogs() = default;
    // One exchange file or configuration profile; none when the panel was cancelled.
    virtual void chooseImportFile(QWidget* window, Chosen completion) = 0;
    // "Discard unsaved changes?" as a sheet on window.
    virtual void confirmDiscard(QWidget* window, Answered completion) = 0;
};

class QtSettingsDialogs final : public SettingsDialogs {
public:
    void chooseImportFile(QWidget* window, Chosen completion) override;
    void confirmDiscard(QWidget* window, Answered completion) override;
};

} // namespace tarnvik
