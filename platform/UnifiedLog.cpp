/*
 * Sends messages to syslog or, in the recording subclass, to a vector that lines() copies out;
 * each log call holds a mutex, one for the whole process or one per recorder.
 */
#include "platform/UnifiedLog.h"

#include <mutex>
#include <syslog.h>

namespace tarnvik::platform {

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void UnifiedLog::log(const std::string& message) const {
    // openlog keeps the ident pointer: it must outlive every later syslog call.
    static std::mutex mutex;
    static std::string ident;
    std::lock_guard lock(mutex);
    // Loggers share one ident, so the log is reopened whenever the subsystem differs from that of
    // the previous message.
    if (ident != subsystem_) {
        ident = subsystem_;
        ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    ::syslog(LOG_NOTICE, "[%s] %s", category_.c_str(), message.c_str());
}

} // namespace tarnvik::platform

namespace tarnvik::platform {

void RecordingLog::log(const std::string& message) const {
    std::lock_guard lock(mutex_);
    lines_.push_back(message);
}

std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

} // namespace tarnvik::platform
