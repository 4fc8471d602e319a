#include "app/shell/Application.h"

#include "app/shell/ApplicationDelegate.h"
#include "app/shell/Dock.h"
#include "app/shell/ProcessServices.h"
#include "app/support/Executor.h"
#include "platform/Authorization.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace tarnvik {

namespace {

constexpr int detachedWorkGrace = 2000; // milliseconds

} // namespace

int Application::main(int argc, char** argv, ApplicationDelegate::SettingsFactory settings) {
    // Blocked before Qt starts its threads, so that they inherit it: a signal that comes while the
    // application starts waits for the signal pipe instead of killing it half-started.
    SignalPipe::blockUntilHandled();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnvik"));
    // The application lives on in the menu bar when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    const auto launch = ApplicationLaunch::parse(QApplication::arguments().mid(1));
    SingleInstance instance;
    if (!instance.claim(launch.files)) return 0;

    SignalPipe termination;
    platform::setAuthorizationAgent(std::make_shared<DialogAuthorizationAgent>());

    ApplicationDelegate delegate(ApplicationDelegate::Environment::standard(std::move(settings)));
    Dock::shared().setActivationPolicy(ActivationPolicy::regular);

    QObject::connect(&delegate, &ApplicationDelegate::terminate, &app, [] { QApplication::exit(0); });
    // Killed: end at once, as the system ends a killed application; the helper keeps routing. A
    // start from now on finds no instance and becomes the next one.
    QObject::connect(&termination, &SignalPipe::received, &app, [&delegate, &instance](int) {
        instance.release();
        delegate.applicationWillTerminate();
        QApplication::exit(0);
    });
    QObject::connect(&instance, &SingleInstance::filesOpened, &delegate, &ApplicationDelegate::openFiles);
    QObject::connect(&instance, &SingleInstance::reopened, &delegate, &ApplicationDelegate::reopen);
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &delegate, [&delegate](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) delegate.applicationDidBecomeActive();
    });
    // The session's end asks like any other quit; the session waits for no answer.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate, [&delegate](QSessionManager& manager) {
        if (manager.allowsInteraction()) manager.release();
        delegate.requestQuit();
    });

    QTimer::singleShot(0, &delegate, [&delegate, launch] {
        delegate.applicationDidFinishLaunching(launch.event);
        delegate.openFiles(launch.files);
    });
    app.exec();
    instance.release();
    // Detached work may block for minutes (a program, a control call); its results are not
    // wanted any more. Work about to finish gets a moment, the rest ends with the process.
    if (!QtExecutor::waitForAllDetached(detachedWorkGrace)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace tarnvik
