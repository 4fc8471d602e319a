#pragma once
// User defaults: one store per defaults domain, on Linux a QSettings file in INI format at
// "$XDG_CONFIG_HOME/<domain>.conf". Safe from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarnvik {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // Whether the key holds any value at all.
    virtual bool contains(const std::string& key) const = 0;
    // The key as a Boolean; false when absent.
    virtual bool boolValue(const std::string& key) const = 0;
    // Throws PlatformError when the value cannot be stored.
    virtual void setBool(const std::string& key, bool value) = 0;
    // Removes every key of another domain (its whole file).
    virtual void removePersistentDomain(const std::string& domain) = 0;

    // The application's own domain, "net.morvell.util.tarnvik".
    static std::shared_ptr<UserDefaults> standard();
};

class IniUserDefaults final : public UserDefaults {
public:
    // directory: where the domains' files live; empty: the user's configuration directory.
    explicit IniUserDefaults(std::string domain, std::filesystem::path directory = {});

    // The file of a domain.
    std::filesystem::path file(const std::string& domain) const;

    bool contains(const std::string& key) const override;
    bool boolValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    void removePersistentDomain(const std::string& domain) override;

private:
    std::string domain_;
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
};

// The double: domains in memory.
class MemoryUserDefaults final : public UserDefaults {
public:
    explicit MemoryUserDefaults(std::string domain = "net.morvell.util.tarnvik") : domain_(std::move(domain)) {}

    bool contains(const std::string& key) const override;
    bool boolValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    void removePersistentDomain(const std::string& domain) override;

    // Every domain's keys; tests may fill other domains.
    std::map<std::string, std::map<std::string, bool>> domains;
    // Non-empty: setBool throws PlatformError with this text and stores nothing (a file that cannot
    // be written).
    std::string writeFailure;

private:
    std::string domain_;
    mutable std::mutex mutex_;
};

} // namespace tarnvik
