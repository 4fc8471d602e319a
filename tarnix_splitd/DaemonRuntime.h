#pragma once
// The daemon's one live routing monitor, changed only on the lifecycle queue. A configuration change
// replaces the settings file and the monitor; when writing or starting fails, the old file, the
// overrides saved before the change and a monitor for the old settings are put back.

#include "platform/Dispatch.h"
#include "routing/Preferences.h"
#include "routing/SessionOverrideStore.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnvik {

// The runtime can no longer vouch that settings file, overrides and live routing agree.
class DaemonRecoveryFailure : public std::runtime_error {
public:
    DaemonRecoveryFailure() : std::runtime_error("Routing configuration recovery failed; recovery files were retained.") {}
    const char* description() const noexcept { return what(); }
};

// Where the settings bytes live.
class DaemonPreferenceStorage {
public:
    virtual ~DaemonPreferenceStorage() = default;
    virtual std::string read() = 0;
    virtual void write(const std::string& bytes) = 0;
    // The file the bytes live in, for the sentence of a parse failure; empty when there is none.
    virtual std::string name() const { return {}; }
};

// The root-owned settings file at `path`.
class RootPreferenceStorage final : public DaemonPreferenceStorage {
public:
    explicit RootPreferenceStorage(std::string path) : path(std::move(path)) {}
    // The directory and the file must be root-owned; errors pass through.
    std::string read() override;
    // The file must already exist and pass the check; replaced atomically, then made 0644.
    void write(const std::string& bytes) override;
    // Whether a directory entry is one of the temporary files write() makes beside the file.
    bool isTemporaryName(const std::string& name) const;
    std::string name() const override { return path; }

    std::string path;
};

// A startable, stoppable, refreshable monitor.
class DaemonRouting {
public:
    virtual ~DaemonRouting() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Returns at once.
    virtual void refresh() = 0;
};

class DaemonRuntime : public std::enable_shared_from_this<DaemonRuntime> {
public:
    using MakeMonitor = std::function<std::shared_ptr<DaemonRouting>(const Preferences&)>;

    static constexpr const char* kQueueLabel = "net.morvell.util.tarnvik.splitd.lifecycle";

    static std::shared_ptr<DaemonRuntime> create(std::shared_ptr<DaemonPreferenceStorage> storage,
                                                 std::shared_ptr<SessionOverrideStore> sessions,
                                                 MakeMonitor makeMonitor);

    // Reads, decodes and validates the settings, then builds and starts a monitor; blocks the caller.
    void start();
    // The configuration change with rollback; blocks the caller. Throws DaemonRecoveryFailure when
    // even the rollback failed.
    void configure(const Preferences& preferences);
    // Asks the live monitor to refresh; returns at once.
    void refresh();
    // Stops the live monitor; it stays set when its stop fails.
    void stop();

    // Whether a monitor runs (read on the lifecycle queue).
    bool running();

private:
    DaemonRuntime(std::shared_ptr<DaemonPreferenceStorage> storage, std::shared_ptr<SessionOverrideStore> sessions,
                  MakeMonitor makeMonitor);

    void rollback(const std::string& oldBytes, const std::optional<SessionOverrides>& savedOverrides,
                  const Preferences& oldPreferences, const std::shared_ptr<DaemonRouting>& failedMonitor);

    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<DaemonPreferenceStorage> storage_;
    MakeMonitor makeMonitor_;
    std::shared_ptr<SessionOverrideStore> sessions_;
    std::shared_ptr<DaemonRouting> monitor_; // lifecycle queue only
};

} // namespace tarnvik
