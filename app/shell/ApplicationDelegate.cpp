/*
 * Builds the main window, menu and tray controller at launch, then passes each later event (file
 * opens, key presses, quit requests) to the settings, the model or the quit coordinator. Launch
 * creates the widgets first, then starts observation and the start-up coroutine, which lets the
 * settings initialise only once the blocking clean-up has succeeded. Windows are made once, held
 * through QPointer and shown again after closing. The two coroutines check after suspending that
 * the delegate still exists before they touch its members. One pending flag lets a single quit run
 * at a time, and teardown precedes the terminate signal.
 */
#include "app/shell/ApplicationDelegate.h"

#include "app/client/AppBackend.h"
#include "app/client/BuildInfo.h"
#include "app/client/L10n.h"
#include "app/model/AppModel.h"
#include "app/shell/AppSettings.h"
#include "app/shell/ControllerView.h"
#include "app/shell/MainWindowRules.h"
#include "app/shell/SettingsLink.h"
#include "app/shell/StatusItem.h"
#include "app/shell/StatusItemController.h"
#include "app/shell/UserDefaults.h"
#include "platform/Workspace.h"
#include "app/support/Async.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

namespace tarnvik {

namespace {

QString localised(const std::string& key) { return QString::fromStdString(L10n::text(key)); }

// Fits the window to its content, keeping its origin inside the screen's available area: a window
// that grows past the bottom of the screen moves up.
void fit(QWidget* window) {
    if (QLayout* layout = window->layout()) {
        // A window that has not been shown yet has never laid out what its content became.
        for (QLayout* inner : window->findChildren<QLayout*>()) inner->invalidate();
        layout->activate();
    }
    // A fixed size keeps the user from resizing, so the size has to be set anew whenever the
    // content changes.
    window->setFixedSize(window->sizeHint());
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    const int top = MainWindowPlacement::top(frame.top(), frame.height(), area.top(), area.height());
    if (top != frame.top()) window->move(frame.left(), top);
}

// Closing only orders the window out; the same window is shown again later, fitted to what it
// shows then.
class MainWindow final : public QMainWindow {
protected:
    void closeEvent(QCloseEvent* event) override {
        // Ignoring the event keeps Qt from carrying out the close itself; window_ stays valid and
        // showMain() can present the same object again.
        event->ignore();
        hide();
    }
    void showEvent(QShowEvent* event) override {
        QMainWindow::showEvent(event);
        // A spontaneous show comes from the window system, for example on restoring from
        // minimised, and keeps the size it had.
        if (!event->spontaneous()) fit(this);
    }
};

void centre(QWidget* window) {
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // Takes the size without the window frame, so the size must be final before the call. A
    // 400x300 window in an area of 1440x900 at the origin has the centre (719, 449) and moves to
    // (519, 299).
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

} // namespace

// Leaves confirm empty, which makes quitFlow() ask with QuitDialog. The model, settings and tray
// entry are factories, so nothing of theirs is built until the delegate calls them.
ApplicationDelegate::Environment ApplicationDelegate::Environment::standard(SettingsFactory settings) {
    Environment environment;
    environment.executor = std::make_shared<QtExecutor>();
    environment.defaults = UserDefaults::standard();
    environment.model = [] { return std::make_unique<AppModel>(); };
    environment.settings = [](Executor& executor, std::shared_ptr<UserDefaults> defaults) {
        return std::make_unique<AppSettings>(executor, std::make_shared<SystemWorkspace>(), std::move(defaults));
    };
    environment.settingsNavigation = std::move(settings);
    environment.removeLoginRegistration = [](UserDefaults& defaults) {
        PreviousInstallation::removeLoginRegistration(defaults);
    };
    environment.stop = QuitStop::standard();
    environment.statusItem = [] { return SystemTrayStatusItem::make(); };
    return environment;
}

// The settings receive the executor by reference. environment_ is declared before the other
// members and so is destroyed after them, which keeps that reference valid.
ApplicationDelegate::ApplicationDelegate(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    model_ = environment_.model();
    appSettings_ = environment_.settings(*environment_.executor, environment_.defaults);
    quitCoordinator_ = std::make_unique<QuitCoordinator>(environment_.defaults);
}

// The status controller and the windows go first because they refer to the model and settings,
// which are still alive here. Deleting through a QPointer is harmless when the widget is already
// gone, as the pointer is then null.
ApplicationDelegate::~ApplicationDelegate() {
    if (monitorInstalled_ && qApp) qApp->removeEventFilter(this);
    statusController_.reset();
    delete window_.data();
    delete settingsWindow_.data();
    delete about_.data();
}

// Also reached from the quit flow and from termination, so the link is made there even if the
// settings window was never opened. Later calls return the same object.
SettingsLink& ApplicationDelegate::settingsNavigation() {
    if (!settingsNavigation_) settingsNavigation_ = environment_.settingsNavigation(*model_, *appSettings_, environment_.executor);
    return *settingsNavigation_;
}

QMenuBar* ApplicationDelegate::buildMenu(QWidget* parent) {
    auto* bar = new QMenuBar(parent);
    QMenu* app = bar->addMenu(QStringLiteral("Tarnvik"));
    app->addAction(localised("About Tarnvik"), this, &ApplicationDelegate::showAbout);
    app->addSeparator();
    QAction* settings = app->addAction(localised("Settings…"), this, &ApplicationDelegate::showSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    app->addSeparator();
    QAction* quit = app->addAction(localised("Quit Tarnvik"), this, &ApplicationDelegate::requestQuit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* edit = bar->addMenu(localised("Edit"));
    // The standard actions go to the focused editor.
    const std::pair<const char*, QKeySequence::StandardKey> items[] = {
        {"Cut", QKeySequence::Cut}, {"Copy", QKeySequence::Copy},
        {"Paste", QKeySequence::Paste}, {"Select All", QKeySequence::SelectAll}};
    for (const auto& [title, key] : items) {
        // Chosen by the untranslated title, so the slot does not depend on the language. "Select
        // All" matches none of the three comparisons and falls through to selectAll.
        const QByteArray slot = title == std::string("Cut")     ? "cut"
                                : title == std::string("Copy")  ? "copy"
                                : title == std::string("Paste") ? "paste"
                                                                : "selectAll";
        QAction* action = edit->addAction(localised(title));
        action->setShortcut(QKeySequence(key));
        // Widget context keeps these shortcuts from competing with the focused editor, which
        // handles the same keys itself.
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, [slot] {
            // The slot is looked up by name at run time; a focused widget without it does nothing.
            if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot.constData());
        });
    }
    return bar;
}

void ApplicationDelegate::applicationDidFinishLaunching(const std::optional<LaunchEvent>& event) {
    const bool show = ApplicationLaunch::showsMainWindow(event);

    const QIcon icon(QString::fromStdString((AppBackend::resources() / "AppIcon.icns").string()));
    // The .icns counts only if Qt reports at least one size for it. Otherwise the PNG is tried,
    // and if that is null too the window icon is left alone.
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) QApplication::setWindowIcon(icon);
    else if (const QIcon png(QString::fromStdString((AppBackend::resources() / "AppIcon.png").string())); !png.isNull())
        QApplication::setWindowIcon(png);

    auto* window = new MainWindow;
    window->setWindowTitle(QStringLiteral("Tarnvik"));
    window->setMenuBar(buildMenu(window));
    view_ = new ControllerView(*model_, [this] { showSettings(); });
    window->setCentralWidget(view_);
    // CustomizeWindowHint drops the default decorations, leaving out a maximise button that would
    // not suit a fixed-size window. The flags are set before the first show because changing them
    // hides a visible window.
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
    window->setFixedSize(window->sizeHint());
    window_ = window;

    // The callbacks read window_ and the settings window when they run, so they also work for
    // windows made later.
    statusController_ = std::make_unique<StatusItemController>(
        *model_, *appSettings_, [this] { showMain(); }, [this] { showSettings(); },
        environment_.statusItem ? environment_.statusItem() : nullptr, nullptr, [this] { requestQuit(); });

    qApp->installEventFilter(this);
    monitorInstalled_ = true;

    // Each change fits the window to its content 50 ms later; the window keeps its origin unless the
    // screen's bottom would cut it.
    auto resize = [this] {
        // The delay lets the views take up the change first. Changes are not merged: three in
        // quick succession cause three fits. With this as context, the timer does not fire after
        // the delegate is destroyed.
        QTimer::singleShot(50, this, [this] {
            if (window_ && window_->centralWidget()) {
                window_->centralWidget()->updateGeometry();
                fit(window_);
            }
        });
    };
    connect(model_.get(), &AppModel::changed, this, resize);
    connect(&model_->vpnControl(), &VPNConnectionController::changed, this, resize);

    centre(window);
    if (show) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    // Starts after the resize connections are made, so that changes from the first observation
    // already fit the window.
    model_->startObserving();
    // The coroutine runs at once up to its first suspension and then continues from the event
    // loop; its task is deliberately not awaited.
    startup();
}

QCoro::Task<> ApplicationDelegate::startup() {
    QPointer<ApplicationDelegate> self(this);
    // Temporaries in a co_await expression are kept out of it: the compiler may destroy them twice.
    auto removal = environment_.removeLoginRegistration;
    auto defaults = environment_.defaults;
    // Captures copies instead of this, since the work runs detached and may outlast the delegate.
    std::function<void()> work = [removal, defaults] { removal(*defaults); };
    std::exception_ptr failure;
    try {
        auto cleanUp = Async::detached(*environment_.executor, this, std::move(work));
        co_await cleanUp;
    } catch (...) {
        // Kept for later so that the check on self comes before either outcome is handled.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        // Skipped after a failed clean-up: the first-run login default must not be set while the
        // old registration may remain. The clean-up is then not marked done, so the next start
        // tries it again.
        appSettings_->initialize();
    } else {
        std::string description;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
        }
        model_->setError(L10n::format("Autostart could not be changed: %@", {description}));
    }
    // Runs after success and failure alike. No member is used after this suspension, so no further
    // check on self is needed.
    co_await model_->refresh();
}

void ApplicationDelegate::closePanel() {
    if (statusController_) statusController_->close();
}

void ApplicationDelegate::showMain() {
    closePanel();
    // Must come before the window is shown, so that the Dock policy does not hide the application
    // while the window comes up.
    appSettings_->prepareForWindowPresentation();
    if (!window_) return;
    appSettings_->showWindow(window_);
}

void ApplicationDelegate::showSettings() {
    closePanel();
    appSettings_->prepareForWindowPresentation();
    if (!settingsWindow_) {
        auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                Qt::CustomizeWindowHint);
        window->setWindowTitle(localised("Tarnvik Settings"));
        QWidget* root = settingsNavigation().makeRootView(window);
        // Takes the larger value in each dimension: a hint of 500x300 with a minimum of 480x340
        // gives 500x340.
        window->setFixedSize(root->sizeHint().expandedTo(root->minimumSize()));
        centre(window);
        settingsWindow_ = window;
    }
    appSettings_->showWindow(settingsWindow_);
}

void ApplicationDelegate::showAbout() {
    appSettings_->prepareForWindowPresentation();
    if (!about_) {
        auto* box = new QMessageBox;
        box->setWindowTitle(localised("About Tarnvik"));
        const QPixmap icon(QString::fromStdString((AppBackend::resources() / "AppIcon.png").string()));
        if (!icon.isNull()) box->setIconPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        box->setTextFormat(Qt::RichText);
        const QString version = QString::fromStdString(BuildInfo::version()).toHtmlEscaped();
        const QString number = QString::fromStdString(BuildInfo::number()).toHtmlEscaped();
        const QString built =
            QString::fromStdString(L10n::format("Built on %@", {BuildInfo::date()})).toHtmlEscaped();
        const QString credits = localised("Split tunneling for your existing VPN connections.").toHtmlEscaped();
        // The texts are escaped above because the box renders rich text. The multi-argument arg()
        // replaces all places in one pass, so a percent sign in a value is not taken for a
        // placeholder.
        box->setText(QStringLiteral("<p align=center><b style='font-size:15pt'>Tarnvik</b></p>"
                                    "<p align=center>%1 (%2)</p>"
                                    "<p align=center style='font-size:12pt'>%3<br><br>%4</p>")
                         .arg(QStringLiteral("Version %1").arg(version), number,
                              built, credits));
        box->setStandardButtons(QMessageBox::Ok);
        box->setModal(false);
        about_ = box;
    }
    about_->show();
}

void ApplicationDelegate::openFiles(const QStringList& files) {
    if (files.isEmpty()) return;
    showSettings();
    // Only the first file is imported; the others are dropped. The settings window is opened
    // beforehand so that the import has somewhere to appear.
    settingsNavigation().openImport(files.first().toStdString());
}

void ApplicationDelegate::reopen() { showMain(); }

void ApplicationDelegate::applicationDidBecomeActive() {
    appSettings_->refresh();
    model_->refresh();
}

// Can be called more than once: the flag prevents a second removal of the event filter, here and
// in the destructor.
void ApplicationDelegate::applicationWillTerminate() {
    settingsNavigation().discardCurrent();
    closePanel();
    if (monitorInstalled_) {
        qApp->removeEventFilter(this);
        monitorInstalled_ = false;
    }
}

bool ApplicationDelegate::monitorKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    // The keypad flag is ignored, but any other extra modifier rules the key out: Ctrl+Shift+Q
    // returns false.
    const Qt::KeyboardModifiers others = modifiers & ~Qt::KeypadModifier;
    if (others != Qt::ControlModifier) return false;
    const QString lower = text.toLower();
    if (key == Qt::Key_Comma || lower == QLatin1String(",")) {
        showSettings();
        return true;
    }
    // The text is compared as well as the key code, for layouts where they differ. With Ctrl held,
    // Q may arrive as the control character 0x11, the 17th, as Q is the 17th letter.
    if (key == Qt::Key_Q || lower == QLatin1String("q") || lower == QChar(0x11)) {
        requestQuit();
        return true;
    }
    return false;
}

bool ApplicationDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Shortcut overrides come first: consuming them keeps the key from the menu's shortcut.
    if (event->type() == QEvent::ShortcutOverride && watched->isWidgetType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Once the override is accepted, Qt delivers the key as an ordinary press, which this
        // filter does not examine, so the action runs once.
        if (monitorKey(key->key(), key->modifiers(), key->text())) {
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ApplicationDelegate::requestQuit() {
    if (terminationPending_) return;
    quitFlow();
}

QCoro::Task<bool> ApplicationDelegate::quitFlow() {
    if (terminationPending_) co_return false;
    // Set before the first suspension, so a second request made while the dialog is open or the
    // stop is running returns false.
    terminationPending_ = true;
    closePanel();
    appSettings_->prepareForWindowPresentation();
    if (window_ && window_->isVisible()) window_->activateWindow();

    QPointer<ApplicationDelegate> self(this);
    QuitCoordinator::Confirm confirm = environment_.confirm;
    if (!confirm)
        confirm = [this]() {
            // Evaluated when the question is asked; a hidden main window is not used as parent.
            QWidget* parent = window_ && window_->isVisible() ? window_.data() : nullptr;
            return QuitDialog::ask(parent);
        };
    SettingsLink& navigation = settingsNavigation();
    QuitCoordinator::MayQuit mayQuit = [&navigation] { return navigation.mayQuit(); };
    QuitCoordinator::Stop stop = [this] { return environment_.stop.run(*model_, *environment_.executor); };
    // The request is a named local, keeping temporaries out of the co_await expression as in
    // startup().
    auto request = quitCoordinator_->request(std::move(confirm), std::move(mayQuit), std::move(stop));
    const bool ok = co_await request;
    if (!self) co_return false;
    // A refusal without an error means the quit was called off and needs no message. Only an error
    // brings up the main window to show it.
    if (!ok && quitCoordinator_->error()) {
        model_->setError(*quitCoordinator_->error());
        showMain();
    }
    // Cleared on every outcome, so a cancelled or failed quit can be requested again.
    terminationPending_ = false;
    if (ok) {
        applicationWillTerminate();
        emit terminate();
    }
    co_return ok;
}

} // namespace tarnvik
