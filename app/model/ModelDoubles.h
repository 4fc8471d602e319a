#pragma once
// Doubles of the model's outer edges for pictures, tests and benchmarks: a backend that answers one
// inventory, connections that stay disconnected, and a model made of them on the Qt event loop.

#include "app/model/AppModel.h"
#include "app/support/MainQueue.h"
#include "platform/DynamicStore.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class FixedInventoryBackend final : public ModelBackend {
public:
    Inventory answer;
    Inventory inventory() override { return answer; }
    std::map<std::string, bool> temporaryStatus() override { return {}; }
    void operate(const std::string&, const std::optional<Preferences>&) override {}
    void execute(const ControlRequest&) override {}
};

class DisconnectedConnections final : public VPNConnectionManaging {
public:
    VPNConnectionState state(const std::string&) override { return {VPNPhase::disconnected, std::nullopt}; }
    void setConnected(bool, const std::string&) override {}
    std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>&,
                                                      VPNConnectionObservation::Changed) override {
        return nullptr;
    }
};

// A model over the backend, with a memory store; create it on the main thread.
inline std::unique_ptr<AppModel> fixedModel(std::shared_ptr<ModelBackend> backend) {
    AppModel::Environment environment;
    environment.backend = std::move(backend);
    environment.executor = std::make_shared<QtExecutor>();
    environment.store = platform::makeMemoryDynamicStore();
    environment.mainQueue = QtMainQueue::create();
    return std::make_unique<AppModel>(
        std::make_unique<VPNConnectionController>(std::make_shared<DisconnectedConnections>(),
                                                  VPNConnectionController::defaultTimeout, environment.executor),
        environment);
}

} // namespace tarnvik
