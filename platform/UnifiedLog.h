#pragma once
// The unified log on the simulated platform: syslog, with the subsystem as the ident and the
// category at the start of each line.

#include <string>

namespace tarnvik::platform {

class UnifiedLog {
public:
    UnifiedLog(std::string subsystem, std::string category);

    // Logs at the default level; the message is public.
    void log(const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace tarnvik::platform
