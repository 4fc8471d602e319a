#pragma once
// Where the open and save panels of the settings window start: the folder of the file last chosen in
// either, while it still exists, else the user's documents folder (or home when there is none).

#include <QString>

namespace tarnvik::PanelFolder {

QString start();
// Remembers the folder of a chosen file for the next panel.
void chose(const QString& file);

} // namespace tarnvik::PanelFolder
