/*
 * Keeps one monitor running for the stored preferences and replaces file and monitor together,
 * going back to the old pair when a step fails. Access to the monitor goes through one serial
 * queue: start, configure, stop and running wait for it, while refresh only queues work. The
 * waiting calls must not be made from that queue, where they would deadlock. The storage part
 * replaces the settings file by renaming a finished temporary file over it.
 */
#include "tarnix_splitd/DaemonRuntime.h"

#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik {

namespace {

// A bare file name has an empty parent path: "config.plist" gives ".", "/a/config.plist" gives
// "/a".
std::string directoryOf(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

Preferences decodePreferences(const std::string& bytes, const DaemonPreferenceStorage& storage) {
    const std::string name = storage.name();
    auto preferences = Preferences::fromPlist(name.empty() ? plist::parse(bytes) : plist::parse(bytes, name));
    preferences.validate();
    return preferences;
}

// Reads errno, so callers that clean up first must save it and set it again, as close() and
// unlink() can overwrite it.
[[noreturn]] void failWithErrno(const std::string& what, const std::string& path) {
    throw PlatformError(what + " " + path + ": " + std::strerror(errno));
}

} // namespace

std::string RootPreferenceStorage::read() {
    // The directory is checked too, since write access to it is enough to replace the file.
    requireRootOwned(directoryOf(path));
    requireRootOwned(path);
    return readFileChecked(path, true);
}

bool RootPreferenceStorage::isTemporaryName(const std::string& name) const {
    // mkstemp's six characters after ".<file name>.".
    const std::string prefix = "." + std::filesystem::path(path).filename().string() + ".";
    // For "config.plist" the prefix has 14 characters, so ".config.plist.Ab3x9Z" with its 20
    // matches. The length is tested first, which keeps the iterator offset in range.
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void RootPreferenceStorage::write(const std::string& bytes) {
    const std::string dir = directoryOf(path);
    requireRootOwned(dir);
    requireRootOwned(path);
    // Created in the target's own directory, so the rename stays within one file system and
    // replaces the file in one step.
    std::string temp = dir + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) failWithErrno("Cannot write", path);
    std::size_t done = 0;
    // write() may take fewer bytes than asked: if 4096 of 5000 go out, the next round offers the
    // remaining 904.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = err;
            failWithErrno("Cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Syncing first keeps the final name from pointing at contents that a crash could lose. A
    // failed sync skips the rename, so the old file stays in place.
    if (::fsync(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        failWithErrno("Cannot replace", path);
    }
    // The new contents stay even when the mode cannot be set.
    int rc = ::fchmod(fd, 0644);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        errno = err;
        failWithErrno("Cannot set the permissions of", path);
    }
}

std::shared_ptr<DaemonRuntime> DaemonRuntime::create(std::shared_ptr<DaemonPreferenceStorage> storage,
                                                     std::shared_ptr<SessionOverrideStore> sessions,
                                                     MakeMonitor makeMonitor) {
    return std::shared_ptr<DaemonRuntime>(
        new DaemonRuntime(std::move(storage), std::move(sessions), std::move(makeMonitor)));
}

DaemonRuntime::DaemonRuntime(std::shared_ptr<DaemonPreferenceStorage> storage,
                             std::shared_ptr<SessionOverrideStore> sessions, MakeMonitor makeMonitor)
    : queue_(platform::SerialQueue::create(kQueueLabel)),
      storage_(std::move(storage)),
      makeMonitor_(std::move(makeMonitor)),
      sessions_(std::move(sessions)) {}

void DaemonRuntime::start() {
    queue_->sync([this] {
        auto preferences = decodePreferences(storage_->read(), *storage_);
        auto monitor = makeMonitor_(preferences);
        // A monitor whose start failed has already stopped what it started.
        monitor->start();
        // Kept only after a successful start, so running() stays false when an earlier step
        // throws.
        monitor_ = std::move(monitor);
    });
}

void DaemonRuntime::configure(const Preferences& preferences) {
    preferences.validate();
    const std::string newBytes = plist::toXML(preferences.toPlist());
    queue_->sync([&] {
        // Reading, decoding and building the next monitor come before the stop, so a failure in
        // any of them leaves the current monitor running.
        const std::string oldBytes = storage_->read();
        std::optional<SessionOverrides> saved;
        if (sessions_) saved = sessions_->read();
        const Preferences oldPreferences = decodePreferences(oldBytes, *storage_);
        auto next = makeMonitor_(preferences);

        if (monitor_) {
            try {
                monitor_->stop();
            } catch (...) {
                // No rollback here: a second monitor must not start while the old one may still be
                // partly active.
                throw DaemonRecoveryFailure();
            }
        }
        monitor_.reset();

        try {
            storage_->write(newBytes);
        } catch (...) {
            // Held across the rollback so the caller learns the first cause, unless the rollback
            // fails and throws its own error.
            auto error = std::current_exception();
            // The next monitor has not been started yet, so there is none to stop.
            rollback(oldBytes, saved, oldPreferences, nullptr);
            std::rethrow_exception(error);
        }
        try {
            next->start();
        } catch (...) {
            auto error = std::current_exception();
            rollback(oldBytes, saved, oldPreferences, next);
            std::rethrow_exception(error);
        }
        monitor_ = std::move(next);
    });
}

// Puts back the file, then the overrides, then a new monitor, which thus starts from the old
// state. Any failure becomes a DaemonRecoveryFailure, on which the control service ends the
// process.
void DaemonRuntime::rollback(const std::string& oldBytes, const std::optional<SessionOverrides>& savedOverrides,
                             const Preferences& oldPreferences, const std::shared_ptr<DaemonRouting>& failedMonitor) {
    bool stopFailed = false;
    if (failedMonitor) {
        try {
            failedMonitor->stop();
        } catch (...) {
            // Only noted for now, so that the old settings still reach the disk before the
            // recovery is given up.
            stopFailed = true;
        }
    }
    try {
        storage_->write(oldBytes);
        if (sessions_ && savedOverrides) {
            sessions_->update([&](SessionOverrides& set) { set = *savedOverrides; });
        }
        if (stopFailed) throw DaemonRecoveryFailure();
        auto restored = makeMonitor_(oldPreferences);
        restored->start();
        monitor_ = std::move(restored);
    } catch (...) {
        throw DaemonRecoveryFailure();
    }
}

void DaemonRuntime::refresh() {
    // The weak pointer lets the runtime go away while a refresh is queued; the refresh then does
    // nothing, as it does without a monitor.
    std::weak_ptr<DaemonRuntime> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (self && self->monitor_) self->monitor_->refresh();
    });
}

void DaemonRuntime::stop() {
    queue_->sync([this] {
        // If this throws, the monitor is kept and stop() can be called again. Without a monitor,
        // stopping does nothing.
        if (monitor_) monitor_->stop();
        monitor_.reset();
    });
}

bool DaemonRuntime::running() {
    bool result = false;
    // Waits for work already queued, so a configure in progress is not seen halfway, between its
    // two monitors.
    queue_->sync([&] { result = monitor_ != nullptr; });
    return result;
}

} // namespace tarnvik
