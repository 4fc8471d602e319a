#pragma once
// The unified log on the simulated platform: syslog, with the subsystem as the ident and the
// category at the start of each line. RecordingLog keeps the lines instead, for tests.

#include <mutex>
#include <string>
#include <vector>

namespace tarnvik::platform {

class UnifiedLog {
public:
    UnifiedLog(std::string subsystem, std::string category);
    virtual ~UnifiedLog() = default;

    // Logs at the default level; the message is public.
    virtual void log(const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Keeps every message in order, from any thread; writes nothing to syslog.
class RecordingLog final : public UnifiedLog {
public:
    using UnifiedLog::UnifiedLog;

    void log(const std::string& message) const override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> lines_;
};

} // namespace tarnvik::platform
