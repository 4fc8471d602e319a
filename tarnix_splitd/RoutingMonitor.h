#pragma once
// The runtime's monitor over the engines of all configured VPNs.

#include "routing/MultiEngine.h"
#include "tarnix_splitd/DaemonRuntime.h"

#include <memory>

namespace tarnvik {

class RoutingMonitor final : public DaemonRouting {
public:
    explicit RoutingMonitor(std::shared_ptr<MultiEngine> engine) : engine(std::move(engine)) {}

    // Restores what earlier runs left in the journals, then starts every engine.
    void start() override;
    // Stops every engine on the routing queue.
    void stop() override;
    // Re-evaluates the temporary overrides on the routing queue, later.
    void refresh() override;

    const std::shared_ptr<MultiEngine> engine;
};

} // namespace tarnvik
