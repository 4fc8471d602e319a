#pragma once
// What the shell asks of the settings window: its root view, the quit veto, the import of a file
// opened with the application and the clean-up at termination.

#include <QCoroTask>

#include <filesystem>

class QWidget;

namespace tarnvik {

class SettingsLink {
public:
    virtual ~SettingsLink() = default;
    // The content of the settings window, made once; the link may veto the window's close and keep
    // it fitted to the content.
    virtual QWidget* makeRootView(QWidget* window) = 0;
    // False vetoes the quit (unsaved or running work).
    virtual QCoro::Task<bool> mayQuit() = 0;
    virtual void openImport(const std::filesystem::path& file) = 0;
    virtual void discardCurrent() = 0;
};

} // namespace tarnvik
