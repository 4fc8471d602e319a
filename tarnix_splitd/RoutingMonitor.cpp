#include "tarnix_splitd/RoutingMonitor.h"

namespace tarnvik {

void RoutingMonitor::start() {
    engine->restoreAll();
    engine->start();
}

void RoutingMonitor::stop() {
    auto e = engine;
    // Whatever notifications are queued ahead of the stop are skipped, not worked off.
    e->beginStop();
    e->queue()->sync([e] { e->stop(); });
}

void RoutingMonitor::refresh() {
    std::weak_ptr<MultiEngine> weak = engine;
    engine->queue()->async([weak] {
        if (auto e = weak.lock()) e->refreshOverrides();
    });
}

} // namespace tarnvik
