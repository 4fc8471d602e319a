#pragma once
// The registry of pictures that tarnvik-snapshots renders: one entry per window, panel, sheet or
// state, each a factory of the widget in that state.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik::snapshots {

// The service IDs of the pictures' VPNs.
inline constexpr const char* office = "0A000000-0000-4000-8000-00000000000A";
inline constexpr const char* home = "0B000000-0000-4000-8000-00000000000B";
inline constexpr const char* lab = "0C000000-0000-4000-8000-00000000000C";

struct Snapshot {
    std::string name; // the file is <name>.png
    std::function<std::unique_ptr<QWidget>()> make;
};

// The menu-bar icon's states and the status panel's.
std::vector<Snapshot> statusPictures();
// The editor's list controls in their states.
std::vector<Snapshot> editorListSnapshots();
// The main window in its states, the About panel and the quit alert.
std::vector<Snapshot> shellSnapshots();
// The import page and the export sheet in their states.
std::vector<Snapshot> transferSnapshots();

// The settings window in its states.
std::vector<Snapshot> settingsPictures();
// The editor page: new and installed VPNs, the save's messages, the installation's phases.
std::vector<Snapshot> editorPageSnapshots();

// Shows window as the active window with the keyboard on control, as Tab leaves it there.
void focusOn(QWidget& window, QWidget* control);

// Every registered picture, in order.
const std::vector<Snapshot>& all();

// Renders every picture into dir (created when missing) with QWidget::grab(); returns the files
// written. Throws std::runtime_error naming the file that could not be written.
std::vector<std::filesystem::path> render(const std::filesystem::path& dir);

} // namespace tarnvik::snapshots
