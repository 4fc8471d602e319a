#pragma once
// Opening URLs through the workspace. The System Settings deep links go to the system services,
// which record them; the call may block, so it is made off the main thread.

#include <mutex>
#include <string>
#include <vector>

namespace tarnvik {

// The Login Items pane of System Settings.
inline constexpr const char* loginItemsSettingsURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

class Workspace {
public:
    virtual ~Workspace() = default;
    // Whether the URL was opened. Blocking; never throws.
    virtual bool open(const std::string& url) = 0;
};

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
