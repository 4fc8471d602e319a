#pragma once
// The settings an application delegate makes in tests: over a recording workspace, a login item
// and dock of the test's own, with the real Dock policy applied to that dock.

#include "app/shell/AppSettings.h"
#include "app/shell/Dock.h"
#include "platform/Workspace.h"

#include <functional>
#include <memory>

namespace tarnvik::test {

inline std::function<std::unique_ptr<AppSettings>(Executor&, std::shared_ptr<UserDefaults>)>
memorySettings(std::shared_ptr<LoginItemManaging> item, MemoryDock& dock) {
    return [item = std::move(item), &dock](Executor& executor, std::shared_ptr<UserDefaults> defaults) {
        return std::make_unique<AppSettings>(executor, std::make_shared<RecordingWorkspace>(), std::move(defaults), item,
                                             [&dock](bool hide) { return AppSettings::applyDockPolicy(hide, dock); },
                                             AppSettings::PresentationOperation{}, &dock);
    };
}

} // namespace tarnvik::test
