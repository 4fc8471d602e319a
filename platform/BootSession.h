#pragma once
// The boot-session identifier ("kern.bootsessionuuid"): a UUID that changes with every boot.
// On Linux it comes from /proc/sys/kernel/random/boot_id, upper-cased.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnvik::platform {

class BootSession {
public:
    virtual ~BootSession() = default;
    // The system value as the sysctl call hands it over: its bytes including the terminating zero.
    // nullopt when the value cannot be read.
    virtual std::optional<std::string> value() const = 0;

    // The source every caller uses; the system one unless a test replaced it.
    static std::shared_ptr<const BootSession> current();
    // Tests only: replace the source (nullptr restores the system one).
    static void setCurrentForTesting(std::shared_ptr<const BootSession> source);
};

// Reads a boot_id file (the kernel's by default), once: the value lasts as long as the boot. A read
// that fails is tried again next time.
class LinuxBootSession : public BootSession {
public:
    explicit LinuxBootSession(std::string path = "/proc/sys/kernel/random/boot_id") : path_(std::move(path)) {}
    std::optional<std::string> value() const override;

private:
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::optional<std::string> value_;
};

// A fixed value, or an unreadable one, for tests.
class FixedBootSession : public BootSession {
public:
    explicit FixedBootSession(std::optional<std::string> bytes) : bytes_(std::move(bytes)) {}
    std::optional<std::string> value() const override { return bytes_; }

private:
    std::optional<std::string> bytes_;
};

} // namespace tarnvik::platform
