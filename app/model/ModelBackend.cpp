/*
 * Forwards the model's backend calls to the application's clients: inventory and helper operations
 * go to AppBackend, temporary status and control requests to NativeControl. It keeps no state and
 * lets failures pass through.
 */
#include "app/model/ModelBackend.h"

#include "app/client/AppBackend.h"
#include "app/client/NativeControl.h"

namespace tarnvik {

Inventory SystemModelBackend::inventory() { return AppBackend::inventory(); }

std::map<std::string, bool> SystemModelBackend::temporaryStatus() { return NativeControl::temporaryStatus(); }

void SystemModelBackend::operate(const std::string& operation, const std::optional<Preferences>& settings) {
    AppBackend::operate(operation, settings);
}

void SystemModelBackend::execute(const ControlRequest& request) { NativeControl::execute(request); }

} // namespace tarnvik
