#pragma once
// Login items of the service management stand-in. A program's own login item is the XDG autostart
// entry "$XDG_CONFIG_HOME/autostart/<identity>.desktop", the identity being fixed when the program is
// built. No entry: not registered. An entry the desktop has switched off
// ("X-GNOME-Autostart-enabled=false"): waiting for the user's approval. An entry whose program no
// longer exists: not found. Any other entry: enabled.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik::platform {

// The numbers of the service status.
enum class LoginItemStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Read anew on every call.
    virtual LoginItemStatus status() const = 0;
    // Both throw PlatformError with the reason.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path userConfigDirectory();

// How desktops list a login item: its program's name, icon and a line about it. An empty name lists
// it by its identity; an empty icon or comment is left out.
struct LoginItemPresentation {
    std::string name;
    std::filesystem::path icon;
    std::string comment;
};

class AutostartLoginItem final : public LoginItemService {
public:
    // program (absolute) and arguments are what a registration starts.
    AutostartLoginItem(std::string identity, std::filesystem::path program, std::vector<std::string> arguments,
                       std::filesystem::path directory = userConfigDirectory() / "autostart");

    const std::filesystem::path& entry() const { return entry_; }
    // What a registration writes for the desktops' lists.
    void setPresentation(LoginItemPresentation presentation) { presentation_ = std::move(presentation); }

    LoginItemStatus status() const override;
    // Writes the entry atomically; a program that does not exist is never registered. An entry the
    // desktop switched off stays switched off: that decision is the user's.
    void registerItem() override;
    void unregisterItem() override;

private:
    std::string identity_;
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    std::filesystem::path directory_;
    std::filesystem::path entry_;
    LoginItemPresentation presentation_;
};

// The running program's own login item under identity; a registration starts this executable with
// arguments and lists it as presentation says.
std::shared_ptr<LoginItemService> mainAppService(const std::string& identity,
                                                 std::vector<std::string> arguments = {},
                                                 LoginItemPresentation presentation = {});

// The desktop's Exec line for a command (program first), and back. Unreadable lines give nothing.
std::string desktopExec(const std::vector<std::string>& command);
std::vector<std::string> parseDesktopExec(const std::string& exec);

// The double: a status the test sets, calls counted, failures on demand.
class MemoryLoginItem final : public LoginItemService {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // What a successful register or unregister leaves.
    LoginItemStatus afterRegister = LoginItemStatus::enabled;
    LoginItemStatus afterUnregister = LoginItemStatus::notRegistered;
    // Non-empty: the call throws PlatformError with this text and changes nothing.
    std::string registerFailure;
    std::string unregisterFailure;
    mutable int statusReads = 0;
    int registers = 0;
    int unregisters = 0;

    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;
};

} // namespace tarnvik::platform
