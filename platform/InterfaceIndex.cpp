#include "platform/InterfaceIndex.h"

#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/RootLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <net/if.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

std::mutex lookupMutex;
std::shared_ptr<const InterfaceIndex>& lookup() {
    static std::shared_ptr<const InterfaceIndex> l;
    return l;
}

// The simulated table; empty when the file is missing or unreadable.
PlistDict readTable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        auto value = plist::parse(bytes);
        if (auto* dict = value.asDictionary()) return std::move(*dict);
    } catch (const PlatformError&) {
    }
    return {};
}

[[noreturn]] void writeError(const std::filesystem::path& file, int error) {
    throw PlatformError("Cannot update \"" + file.string() + "\": " + std::strerror(error));
}

// Read-modify-write of the table under a lock beside it, replaced through a temporary file.
template <class Change>
void changeTable(const std::filesystem::path& file, Change&& change) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const auto lockPath = file.string() + ".lock";
    RootLock held;
    if (std::string reason; !held.acquire(lockPath, reason))
        throw PlatformError("Cannot update \"" + file.string() + "\": " + reason);
    auto table = readTable(file);
    change(table);
    const auto temporary = file.string() + ".tmp";
    try {
        const auto bytes = plist::toXML(table);
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (!out) writeError(temporary, errno);
        if (::rename(temporary.c_str(), file.c_str()) != 0) writeError(file, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace

std::shared_ptr<const InterfaceIndex> InterfaceIndex::current() {
    std::lock_guard guard(lookupMutex);
    if (!lookup()) lookup() = std::make_shared<SystemInterfaceIndex>();
    return lookup();
}

void InterfaceIndex::setCurrentForTesting(std::shared_ptr<const InterfaceIndex> replacement) {
    std::lock_guard guard(lookupMutex);
    lookup() = std::move(replacement);
}

std::filesystem::path SystemInterfaceIndex::simulatedInterfacesPath() {
    return path("/var/run/platform/interfaces.plist");
}

std::uint32_t SystemInterfaceIndex::index(const std::string& name) const {
    // A C string would end at the NUL and name another interface.
    if (name.empty() || name.find('\0') != std::string::npos) return 0;
    const auto table = readTable(simulated_);
    if (auto it = table.find(name); it != table.end()) {
        if (const auto* i = it->second.asInteger(); i && *i > 0 && *i <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(*i);
    }
    return ::if_nametoindex(name.c_str());
}

void SystemInterfaceIndex::addSimulated(const std::string& name, std::uint32_t index, const std::filesystem::path& file) {
    changeTable(file, [&](PlistDict& table) { table[name] = PlistValue(static_cast<std::int64_t>(index)); });
}

void SystemInterfaceIndex::removeSimulated(const std::string& name, const std::filesystem::path& file) {
    changeTable(file, [&](PlistDict& table) { table.erase(name); });
}

} // namespace tarnvik::platform
