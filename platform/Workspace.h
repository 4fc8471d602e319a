#pragma once
// Opening URLs through the workspace. The System Settings deep links go to the system services,
// which record them; a file URL of a configuration profile is read as the calling user and its
// bytes handed to the system services for the user's approval. The call may block.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

// The Login Items and Profiles panes of System Settings.
inline constexpr const char* loginItemsSettingsURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
inline constexpr const char* profilesSettingsURL = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

class Workspace {
public:
    virtual ~Workspace() = default;
    // Whether the URL was opened. Blocking; never throws.
    virtual bool open(const std::string& url) = 0;
};

// The system's workspace: true when the system services accepted the URL (a deep link they
// record, or an unsigned profile they put to the user), false otherwise, also when they cannot be
// reached or a file URL cannot be read.
class SystemWorkspace final : public Workspace {
public:
    bool open(const std::string& url) override;
};

// The local path of a "file:" URL (percent escapes decoded); nullopt for another URL, a host other
// than none or "localhost", or an escape that is malformed or decodes to NUL.
std::optional<std::string> filePath(const std::string& url);

// The "file://" URL of an absolute path, every byte but unreserved ones and "/" percent-escaped.
std::string fileURL(const std::string& path);

// The double: records every URL and answers `answer`.
class RecordingWorkspace final : public Workspace {
public:
    bool open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        return answer;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    bool answer = true;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

} // namespace tarnvik
