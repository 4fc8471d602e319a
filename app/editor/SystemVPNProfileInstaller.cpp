/*
 * Forwards staging and removal to VPNProfileFiles and opening to the shared workspace, and keeps
 * no record of staged files, so the caller must hold on to the path from stage() to open or remove
 * the file later.
 */
#include "app/editor/SystemVPNProfileInstaller.h"

#include "app/authoring/VPNProfileGeneration.h"

namespace tarnvik {

SystemVPNProfileInstaller::SystemVPNProfileInstaller(std::shared_ptr<Workspace> workspace)
    : workspace_(std::move(workspace)) {}

std::filesystem::path SystemVPNProfileInstaller::stage(const std::string& profile) {
    return VPNProfileFiles::stage(profile);
}

bool SystemVPNProfileInstaller::openInstaller(const std::filesystem::path& file) {
    if (!workspace_->open(fileURL(file.string()))) return false;
    workspace_->open(profilesSettingsURL);
    return true;
}

void SystemVPNProfileInstaller::openSettings() { workspace_->open(profilesSettingsURL); }

void SystemVPNProfileInstaller::remove(const std::filesystem::path& file) { VPNProfileFiles::remove(file); }

} // namespace tarnvik
