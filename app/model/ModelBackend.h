#pragma once
// What the application model asks of the helper client: the inventory, the helper's temporary
// overrides, the backend's helper operations and control requests. Every call blocks its thread;
// the model makes them only from detached work.

#include "app/client/Inventory.h"
#include "control/ControlRequest.h"

#include <map>
#include <optional>
#include <string>

namespace tarnvik {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // A fresh inventory from the system's stores.
    virtual Inventory inventory() = 0;
    // Binding -> enabled of the temporary overrides in force.
    virtual std::map<std::string, bool> temporaryStatus() = 0;
    // "apply", "configure" or "uninstall" with the settings to install or send.
    virtual void operate(const std::string& operation, const std::optional<Preferences>& settings) = 0;
    // One control request ("temporary", "profile").
    virtual void execute(const ControlRequest& request) = 0;
};

// The application's backend and control client.
class SystemModelBackend final : public ModelBackend {
public:
    Inventory inventory() override;
    std::map<std::string, bool> temporaryStatus() override;
    void operate(const std::string& operation, const std::optional<Preferences>& settings) override;
    void execute(const ControlRequest& request) override;
};

} // namespace tarnvik
