/*
 * Stores Boolean settings by domain, either in one INI file per domain through QSettings or in
 * nested maps held in memory. Reads and writes go to the domain given at construction, while
 * removal names its domain as an argument. The four overridden operations lock the object's mutex
 * for their whole run; file() takes no lock, which lets the locked INI methods call it without
 * deadlock. Failures to write or remove a file, and domain names unfit for a file name, surface as
 * PlatformError.
 */
#include "app/shell/UserDefaults.h"

#include "platform/LoginItem.h"
#include "platform/PlatformError.h"

#include <QSettings>
#include <QString>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarnvik {
namespace {

QString qText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    // Built on the first call, once even if threads race for it; callers share the object and so
    // its mutex.
    static const auto defaults = std::make_shared<IniUserDefaults>("net.morvell.util.tarnvik");
    return defaults;
}

// The domain is not checked here: an unfit name throws from file() at the first read or write.
IniUserDefaults::IniUserDefaults(std::string domain, std::filesystem::path directory)
    : domain_(std::move(domain)), directory_(directory.empty() ? platform::userConfigDirectory() : std::move(directory)) {}

std::filesystem::path IniUserDefaults::file(const std::string& domain) const {
    // The domain becomes a file name, so a slash or a leading dot, as in "a/b" or "..", could lead
    // out of the directory. The empty test must come first, since front() needs a character.
    if (domain.empty() || domain.find('/') != std::string::npos || domain.front() == '.') {
        throw PlatformError("Invalid defaults domain \"" + domain + "\".");
    }
    return directory_ / (domain + ".conf");
}

// A QSettings per call: one object is not to be shared between threads, and Qt keeps the objects
// of one file in step within the process.
bool IniUserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return QSettings(qText(file(domain_)), QSettings::IniFormat).contains(QString::fromStdString(key));
}

bool IniUserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // An absent key and a stored false both give false; contains() tells them apart.
    return QSettings(qText(file(domain_)), QSettings::IniFormat).value(QString::fromStdString(key), false).toBool();
}

void IniUserDefaults::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    QSettings settings(qText(file(domain_)), QSettings::IniFormat);
    settings.setValue(QString::fromStdString(key), value);
    // setValue only changes the copy in memory. Writing it out here makes status() report a failed
    // write to this caller.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw PlatformError("The file \"" + file(domain_).string() + "\" could not be written.");
    }
}

void IniUserDefaults::removePersistentDomain(const std::string& domain) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path path = file(domain);
    {
        // Empties what this process may hold of the domain, so it does not write it back.
        QSettings settings(qText(path), QSettings::IniFormat);
        settings.clear();
        settings.sync();
    }
    // ENOENT counts as success: a domain without a file is already removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw PlatformError("Could not remove \"" + path.string() + "\": " + std::strerror(errno));
    }
}

bool MemoryUserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // find() rather than operator[], which would add an empty domain on a mere read.
    auto domain = domains.find(domain_);
    return domain != domains.end() && domain->second.count(key);
}

bool MemoryUserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto domain = domains.find(domain_);
    if (domain == domains.end()) return false;
    auto value = domain->second.find(key);
    return value != domain->second.end() && value->second;
}

void MemoryUserDefaults::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    if (!writeFailure.empty()) throw PlatformError(writeFailure);
    domains[domain_][key] = value;
}

void MemoryUserDefaults::removePersistentDomain(const std::string& domain) {
    std::lock_guard lock(mutex_);
    domains.erase(domain);
}

} // namespace tarnvik
