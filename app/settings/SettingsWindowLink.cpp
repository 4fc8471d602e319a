/*
 * Joins the settings navigation to its window: it creates the root view, refits the window
 * whenever the view's layout changes, and supplies the factory that builds such a link.
 */
#include "app/settings/SettingsWindowLink.h"

#include "app/settings/SettingsRootView.h"

#include <QPointer>

namespace tarnvik {

SettingsWindowLink::SettingsWindowLink(AppModel& model, AppSettings& appSettings,
                                       SettingsNavigation::Environment environment)
    : model_(model), appSettings_(appSettings), navigation_(model, std::move(environment)) {}

QWidget* SettingsWindowLink::makeRootView(QWidget* window) {
    navigation_.setWindow(window);
    auto* root = new SettingsRootView(navigation_, model_, appSettings_, window);
    QPointer<QWidget> target(window);
    // With the window as context, the connection ends when either side is destroyed.
    QObject::connect(root, &SettingsRootView::layoutChanged, window, [target, root] {
        if (!target) return;
        // Read before resizing and restored afterwards, so the window grows or shrinks downwards.
        const QPoint topLeft = target->pos();
        target->setFixedSize(root->sizeHint());
        root->resize(root->sizeHint());
        target->move(topLeft);
    });
    return root;
}

ApplicationDelegate::SettingsFactory SettingsWindowLink::factory() {
    return [](AppModel& model, AppSettings& appSettings, std::shared_ptr<Executor> executor) {
        SettingsNavigation::Environment environment;
        // Only the executor is set; the other environment fields keep their defaults.
        environment.executor = std::move(executor);
        return std::shared_ptr<SettingsLink>(std::make_shared<SettingsWindowLink>(model, appSettings, std::move(environment)));
    };
}

} // namespace tarnvik
