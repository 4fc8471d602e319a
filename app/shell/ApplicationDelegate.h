#pragma once
// The running application: the model, the settings, the main window, the settings window, the key
// monitor and the quit. Every way to quit (the menu, Ctrl+Q, the tray, the session's end) is one
// requestQuit(); terminate() is emitted only when the quit went through.

#include "app/shell/ApplicationLaunch.h"
#include "app/shell/QuitCoordinator.h"

#include <QCoroTask>
#include <QObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

class QMenuBar;
class QWidget;

namespace tarnvik {

class AppModel;
class AppSettings;
class ControllerView;
class Executor;
class SettingsLink;
class StatusItem;
class StatusItemController;
class UserDefaults;

class ApplicationDelegate final : public QObject {
    Q_OBJECT

public:
    // The settings window's link, made on first use.
    using SettingsFactory =
        std::function<std::shared_ptr<SettingsLink>(AppModel&, AppSettings&, std::shared_ptr<Executor>)>;

    struct Environment {
        std::shared_ptr<Executor> executor;
        std::shared_ptr<UserDefaults> defaults;
        std::function<std::unique_ptr<AppModel>()> model;
        std::function<std::unique_ptr<AppSettings>(Executor&, std::shared_ptr<UserDefaults>)> settings;
        SettingsFactory settingsNavigation;
        // The clean-up of the previous generation (blocking).
        std::function<void(UserDefaults&)> removeLoginRegistration;
        QuitStop stop;
        // The tray entry; nothing where the desktop has none.
        std::function<std::unique_ptr<StatusItem>()> statusItem;
        // The confirmation step; empty: the alert over the main window.
        QuitCoordinator::Confirm confirm;

        // The system's services, with the given settings window.
        static Environment standard(SettingsFactory settings);
    };

    explicit ApplicationDelegate(Environment environment, QObject* parent = nullptr);
    ~ApplicationDelegate() override;

    AppModel& model() const { return *model_; }
    AppSettings& appSettings() const { return *appSettings_; }
    QuitCoordinator& quitCoordinator() const { return *quitCoordinator_; }
    QMainWindow* window() const { return window_; }
    ControllerView* controllerView() const { return view_; }
    QWidget* settingsWindow() const { return settingsWindow_; }
    StatusItemController* statusController() const { return statusController_.get(); }
    QMessageBox* aboutPanel() const { return about_; }
    bool terminationPending() const { return terminationPending_; }
    SettingsLink& settingsNavigation();

    // Menus, the main window (shown unless the launch hides it), the key monitor, observation and
    // the start-up task.
    void applicationDidFinishLaunching(const std::optional<LaunchEvent>& event);
    void showMain();
    void showSettings();
    void showAbout();
    void openFiles(const QStringList& files);
    void reopen();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    // The one quit request.
    void requestQuit();

    // The start-up task: the previous generation's clean-up, then the settings' first-run work, then
    // the first refresh. Awaited by tests.
    QCoro::Task<> startup();
    // The quit flow; true when the application terminates.
    QCoro::Task<bool> quitFlow();

    // The key monitor: Ctrl+, and Ctrl+Q with no other modifier.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether the monitor consumes this key press (and acts on it).
    bool monitorKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

signals:
    // The quit went through: end the event loop.
    void terminate();

private:
    QMenuBar* buildMenu(QWidget* parent);
    void closePanel();

    Environment environment_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<AppSettings> appSettings_;
    QPointer<QMainWindow> window_;
    ControllerView* view_ = nullptr;
    QPointer<QWidget> settingsWindow_;
    std::shared_ptr<SettingsLink> settingsNavigation_;
    QPointer<QMessageBox> about_;
    std::unique_ptr<StatusItemController> statusController_;
    std::unique_ptr<QuitCoordinator> quitCoordinator_;
    bool monitorInstalled_ = false;
    bool terminationPending_ = false;
};

} // namespace tarnvik
