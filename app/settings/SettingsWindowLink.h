#pragma once
// The shell's settings window over the navigation and its root view: the navigation vetoes the
// window's close, and the window follows the root view's size, keeping its top edge.

#include "app/settings/SettingsNavigation.h"
#include "app/shell/ApplicationDelegate.h"
#include "app/shell/SettingsLink.h"

namespace tarnvik {

class AppSettings;

class SettingsWindowLink final : public SettingsLink {
public:
    SettingsWindowLink(AppModel& model, AppSettings& appSettings, SettingsNavigation::Environment environment);

    QWidget* makeRootView(QWidget* window) override;
    QCoro::Task<bool> mayQuit() override { return navigation_.mayQuit(); }
    void openImport(const std::filesystem::path& file) override { navigation_.openImport(file); }
    void discardCurrent() override { navigation_.discardCurrent(); }

    SettingsNavigation& navigation() { return navigation_; }

    // The application's settings window, with the standard dialogs and installers.
    static ApplicationDelegate::SettingsFactory factory();

private:
    AppModel& model_;
    AppSettings& appSettings_;
    SettingsNavigation navigation_;
};

} // namespace tarnvik
