#include "control/InstallationPaths.h"

#include "platform/PlatformRoot.h"

namespace tarnvik {

std::filesystem::path InstallationPaths::defaultPath(const char* systemPath) { return platform::path(systemPath); }

InstallationPaths InstallationPaths::under(const std::filesystem::path& root) {
    const auto at = [&](const char* p) { return root / std::filesystem::path(p).relative_path(); };
    namespace d = InstallationDefaults;
    return InstallationPaths{at(d::destination), at(d::oldDestination), at(d::jobs), at(d::runtime),
                             at(d::oldRuntime), at(d::controlRuntime), at(d::temporary)};
}

std::vector<InstallationPaths::Service> InstallationPaths::services() const {
    std::vector<Service> list;
    for (const std::string& label : {ControlConstants::service(), std::string(InstallationLabels::earlier),
                                     std::string(InstallationLabels::oldHelper),
                                     std::string(InstallationLabels::oldControl)}) {
        list.push_back({label, jobs / (label + ".plist")});
    }
    return list;
}

std::filesystem::path InstallationPaths::job() const { return services().front().job; }

} // namespace tarnvik
