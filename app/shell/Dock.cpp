/*
 * Puts window ordering, activation and their notifications behind one interface with two
 * implementations. QtDock acts on real windows and turns application-wide Qt events into
 * notifications, while MemoryDock only records what was asked in its own fields and leaves the
 * widgets alone. Both keep a front-to-back list of windows that restack() updates on each ordering
 * call, since Qt has no query for the stacking order of top-level windows.
 */
#include "app/shell/Dock.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QWindowStateChangeEvent>

namespace tarnvik {
namespace {

// Moves window to the front (or back) of a stacking list, dropping windows that are gone.
void restack(QList<QPointer<QWidget>>& stacking, QWidget* window, bool front) {
    // The window's old entry goes too, so it appears once afterwards: bringing C to the front of
    // A, B, C gives C, A, B.
    stacking.removeIf([window](const QPointer<QWidget>& w) { return !w || w == window; });
    if (front) {
        stacking.prepend(window);
    } else {
        stacking.append(window);
    }
}

} // namespace

Dock& Dock::shared() {
    // Created on the first call, which must come after the QApplication exists because the
    // constructor installs a filter on it.
    static QtDock* dock = new QtDock; // lives as long as the process
    return *dock;
}

// A refusal returns false and keeps the old policy. Asking for the current policy succeeds without
// calling policyChanged(), which otherwise runs with the new value already stored.
bool Dock::setActivationPolicy(ActivationPolicy policy) {
    if (refuses_) return false;
    if (policy != policy_) {
        policy_ = policy;
        policyChanged();
    }
    return true;
}

QtDock::QtDock() {
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        emit notified(state == Qt::ApplicationActive ? DockNotification::applicationDidBecomeActive
                                                     : DockNotification::applicationDidResignActive,
                      nullptr);
    });
}

bool QtDock::eventFilter(QObject* object, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(object);
    // A filter on the application sees the events of every object, so buttons, layouts and other
    // non-windows are dropped here.
    if (!widget || !widget->isWindow()) return false;
    switch (event->type()) {
    case QEvent::WindowActivate: emit notified(DockNotification::windowDidBecomeKey, widget); break;
    case QEvent::WindowDeactivate: emit notified(DockNotification::windowDidResignKey, widget); break;
    // Sent before the window handles the event itself, so the window may still refuse to close.
    case QEvent::Close: emit notified(DockNotification::windowWillClose, widget); break;
    case QEvent::WindowStateChange: {
        const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
        const bool is = widget->windowState() & Qt::WindowMinimized;
        // This event also reports maximising and full screen. Going from maximised to normal
        // leaves both flags false and sends nothing.
        if (was != is) {
            emit notified(is ? DockNotification::windowDidMiniaturize : DockNotification::windowDidDeminiaturize, widget);
        }
        break;
    }
    default: break;
    }
    // The filter only watches; returning true would keep the event from its window.
    return false;
}

bool QtDock::isActive() const { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

void QtDock::activate() {
    if (QWidget* window = keyWindow() ? keyWindow() : (windows().isEmpty() ? nullptr : windows().front())) {
        window->activateWindow();
    }
}

QList<QWidget*> QtDock::windows() const {
    QList<QWidget*> ordered;
    for (const QPointer<QWidget>& w : stacking_) {
        if (w) ordered.append(w);
    }
    // Windows missing from the stacking list follow after the known ones, so their place says
    // nothing about their real order.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isWindow() && !ordered.contains(w)) ordered.append(w);
    }
    return ordered;
}

WindowPresentation QtDock::presentation(QWidget* window) const {
    const Qt::WindowType type = window->windowType();
    const Qt::WindowFlags flags = window->windowFlags();
    WindowPresentation p;
    p.miniaturized = window->isMinimized();
    // Qt still calls a minimised window visible, so that case is taken out here.
    p.visible = window->isVisible() && !p.miniaturized;
    p.level = (flags & Qt::WindowStaysOnTopHint) || type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen
                  ? 3
                  : 0;
    p.canBecomeMain = type == Qt::Window;
    p.titled = !(flags & Qt::FramelessWindowHint) && (type == Qt::Window || type == Qt::Dialog);
    return p;
}

QWidget* QtDock::keyWindow() const { return QApplication::activeWindow(); }

void QtDock::makeKeyAndOrderFront(QWidget* window) {
    orderFront(window);
    window->activateWindow();
}

void QtDock::orderFront(QWidget* window) {
    window->show();
    window->raise();
    raised(window, true);
}

void QtDock::orderBack(QWidget* window) {
    window->show();
    window->lower();
    raised(window, false);
}

void QtDock::deminiaturize(QWidget* window) {
    // Clears just the minimised bit, so a window that was maximised before comes back maximised.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
}

void QtDock::setApplicationIcon(const QIcon& icon) { QApplication::setWindowIcon(icon); }

void QtDock::raised(QWidget* window, bool front) { restack(stacking_, window, front); }

// Adds the window at the back of the list. It should not be in the list yet, as no duplicate check
// is made.
void MemoryDock::add(QWidget* window, WindowPresentation presentation) {
    presentations_[window] = presentation;
    stacking_.append(window);
}

void MemoryDock::set(QWidget* window, WindowPresentation presentation) { presentations_[window] = presentation; }

void MemoryDock::activate() {
    ++activations;
    active = true;
}

QList<QWidget*> MemoryDock::windows() const {
    QList<QWidget*> ordered;
    for (const QPointer<QWidget>& w : stacking_) {
        if (w) ordered.append(w);
    }
    return ordered;
}

WindowPresentation MemoryDock::presentation(QWidget* window) const {
    auto found = presentations_.find(window);
    // An unknown window gets default values, and the lookup adds no entry for it.
    return found == presentations_.end() ? WindowPresentation{} : found->second;
}

void MemoryDock::makeKeyAndOrderFront(QWidget* window) {
    orderFront(window);
    key = window;
}

void MemoryDock::orderFront(QWidget* window) {
    presentations_[window].visible = true;
    restack(stacking_, window, true);
}

void MemoryDock::orderBack(QWidget* window) {
    presentations_[window].visible = true;
    restack(stacking_, window, false);
}

void MemoryDock::deminiaturize(QWidget* window) { presentations_[window].miniaturized = false; }

void MemoryDock::setApplicationIcon(const QIcon&) { ++iconsSet; }

void MemoryDock::policyChanged() {
    // When the flag is set, a real change of policy marks all recorded windows as not visible and
    // leaves no key window.
    if (!hidesWindowsOnPolicyChange) return;
    for (auto& [window, p] : presentations_) p.visible = false;
    key = nullptr;
}

} // namespace tarnvik
