/*
 * Removes a login item when the one argument is "remove", and reduces the outcome to an exit
 * status and one line. The helper that does the work throws on failure, and run() turns exceptions
 * into output.
 */
#include "deregistrar/Deregistrar.h"

namespace tarnvik::deregistrar {
namespace {

using platform::LoginItemStatus;

// An item awaiting approval is still registered, so it has to be removed too.
bool registered(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

void remove(const std::vector<std::string>& arguments, platform::LoginItemService& service) {
    if (arguments.size() != 2 || arguments[1] != "remove") throw DeregistrarError{1};
    // An item that is not registered needs no call and counts as success. Otherwise the status is
    // asked again afterwards.
    if (registered(service.status())) service.unregisterItem();
    if (registered(service.status())) throw DeregistrarError{2};
}

// Whatever went wrong, the caller learns only that it did.
int failed(std::ostream& err) {
    err << failureSentence << '\n' << std::flush;
    return 1;
}

} // namespace

int run(const std::vector<std::string>& arguments, platform::LoginItemService& service, std::ostream& out,
        std::ostream& err) {
    try {
        remove(arguments, service);
    } catch (...) {
        return failed(err);
    }
    out << "removed\n" << std::flush;
    return 0;
}

int run(const std::vector<std::string>& arguments,
        const std::function<std::shared_ptr<platform::LoginItemService>()>& service, std::ostream& out,
        std::ostream& err) {
    std::shared_ptr<platform::LoginItemService> taken;
    try {
        taken = service();
    } catch (...) {
        return failed(err);
    }
    return run(arguments, *taken, out, err);
}

} // namespace tarnvik::deregistrar
