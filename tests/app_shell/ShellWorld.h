#pragma once
// The shell over a model that runs nothing until the test settles it: a scripted backend, a memory
// store, manual queues, and connections whose phases the test sets.

#include "app_model/ScriptedBackend.h"

#include "app/model/AppModel.h"
#include "platform/AppBundle.h"
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"

#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnvik::test {

// Requests are only written down. Asking for a connection does not change a phase; the test does
// that through the phases map.
class PhasedConnections final : public VPNConnectionManaging {
public:
    VPNConnectionState state(const std::string& serviceID) override {
        std::lock_guard lock(mutex_);
        const auto found = phases.find(serviceID);
        return {found == phases.end() ? VPNPhase::unavailable : found->second, std::nullopt};
    }
    void setConnected(bool connected, const std::string& serviceID) override {
        std::lock_guard lock(mutex_);
        requests.emplace_back(connected, serviceID);
    }
    // No observation is handed out, so Changed is never called and a new phase is seen only when
    // state() is asked again.
    std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>&,
                                                      VPNConnectionObservation::Changed) override {
        return nullptr;
    }

    std::map<std::string, VPNPhase> phases;
    std::vector<std::pair<bool, std::string>> requests;

private:
    std::mutex mutex_;
};

// The record's id and its service differ: vpn("Office", "S1") has the id "service:S1" and the
// serviceID "S1". Connections are keyed by the latter.
inline VPNRecord vpn(const std::string& name, const std::string& service, bool supported = true) {
    VPNRecord r;
    r.id = "service:" + service;
    r.name = name;
    r.serviceID = service;
    r.supported = supported;
    r.protocol = supported ? "Cisco IPsec" : "Other VPN";
    r.server = "vpn.example.net";
    r.binding.serviceIdentifier = service;
    return r;
}

// Messages are read through the staged bundle's English table.
struct StagedBundle {
    // The main bundle is a process-wide setting, so the destructor takes it back for the tests
    // that follow.
    StagedBundle() { platform::AppBundle::setMainForTesting(std::string(TARNVIK_BIN_DIR) + "/Tarnvik.app"); }
    ~StagedBundle() { platform::AppBundle::setMainForTesting(std::nullopt); }
};

struct ShellWorld {
    // Declared first, so the bundle is in place before the other members are built and is reset
    // after they are gone.
    StagedBundle bundle;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::create("main");
    std::shared_ptr<platform::DynamicStore> store = platform::makeMemoryDynamicStore();
    std::shared_ptr<PhasedConnections> connections = std::make_shared<PhasedConnections>();

    std::unique_ptr<AppModel> makeModel() {
        AppModel::Environment environment;
        environment.backend = backend;
        environment.executor = executor;
        environment.store = store;
        environment.mainQueue = queue;
        // The clock holds its own reference to the queue and reads the queue's time, not the
        // machine's.
        environment.clock = [queue = queue] { return queue->now(); };
        return std::make_unique<AppModel>(
            std::make_unique<VPNConnectionController>(connections, VPNConnectionController::defaultTimeout, executor),
            environment);
    }

    void settle() {
        // Work on one side can post work to the other, so passes repeat until one runs nothing.
        // The sum makes both sides run in each pass; with a logical or, the second would be
        // skipped whenever the first had work.
        while (executor->runAll() + queue->runPending() > 0) {
        }
    }
};

// Runs a task to its end, keeping its value.
template <class T>
struct Result {
    bool done = false;
    // There is no optional of void, so a void task gets a bool, which stays empty even on success;
    // done and error tell how it went.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::optional<std::string> error;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Result<T>> into) {
    // The parameters are taken by value because the coroutine outlives the call to start();
    // references would dangle after the first suspension.
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            into->value = co_await task;
    } catch (const std::exception& e) {
        into->error = e.what();
    }
    // Set after a failure too, so a test waiting for done goes on and can read the error.
    into->done = true;
}

template <class T>
std::shared_ptr<Result<T>> start(QCoro::Task<T> task) {
    auto into = std::make_shared<Result<T>>();
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and runs on
    // without its task object, and the shared result keeps the outcome.
    collect(std::move(task), into);
    return into;
}

} // namespace tarnvik::test
