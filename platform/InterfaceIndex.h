#pragma once
// The kernel's name-to-index lookup of network interfaces (if_nametoindex). A simulated VPN's
// tunnel interface does not exist on Linux: the platform keeps those in
// <root>/var/run/platform/interfaces.plist (a dictionary: name -> index), which is asked first.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tarnvik::platform {

class InterfaceIndex {
public:
    virtual ~InterfaceIndex() = default;
    // The interface's index; 0 when no such interface exists.
    virtual std::uint32_t index(const std::string& name) const = 0;

    // The lookup every caller uses; the system one unless a test replaced it.
    static std::shared_ptr<const InterfaceIndex> current();
    // Tests only: replace the lookup (nullptr restores the system one).
    static void setCurrentForTesting(std::shared_ptr<const InterfaceIndex> lookup);
};

// Simulated interfaces first, then the kernel's. The simulated table is read again only when its
// file changed (another file, size or time stamp), and its file is looked at only after an event of
// its directory named it.
class SystemInterfaceIndex : public InterfaceIndex {
public:
    explicit SystemInterfaceIndex(std::filesystem::path simulated = simulatedInterfacesPath());
    ~SystemInterfaceIndex() override;
    std::uint32_t index(const std::string& name) const override;

    static std::filesystem::path simulatedInterfacesPath();

    // Record or forget a simulated interface (what a connecting or disconnecting VPN does).
    // Throws PlatformError when the file cannot be written.
    static void addSimulated(const std::string& name, std::uint32_t index,
                             const std::filesystem::path& file = simulatedInterfacesPath());
    static void removeSimulated(const std::string& name, const std::filesystem::path& file = simulatedInterfacesPath());

private:
    struct Cache;
    std::filesystem::path simulated_;
    std::unique_ptr<Cache> cache_;
};

// A fixed table, for tests.
class FixedInterfaceIndex : public InterfaceIndex {
public:
    explicit FixedInterfaceIndex(std::map<std::string, std::uint32_t> table) : table_(std::move(table)) {}
    std::uint32_t index(const std::string& name) const override {
        auto it = table_.find(name);
        return it == table_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, std::uint32_t> table_;
};

} // namespace tarnvik::platform
