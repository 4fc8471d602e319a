#pragma once
// The profile installer the editor's controller uses: staged files under the user's temporary
// directory, opened through the workspace, which hands a profile to the system's installer, with the
// Profiles pane of System Settings opened after it.

#include "app/authoring/VPNCreation.h"
#include "platform/Workspace.h"

#include <memory>

namespace tarnvik {

class SystemVPNProfileInstaller final : public VPNProfileInstalling {
public:
    explicit SystemVPNProfileInstaller(std::shared_ptr<Workspace> workspace = std::make_shared<SystemWorkspace>());

    std::filesystem::path stage(const std::string& profile) override;
    // Opens the file; only when that worked also the Profiles pane, whose answer is ignored.
    bool openInstaller(const std::filesystem::path& file) override;
    void openSettings() override;
    void remove(const std::filesystem::path& file) override;

private:
    std::shared_ptr<Workspace> workspace_;
};

} // namespace tarnvik
