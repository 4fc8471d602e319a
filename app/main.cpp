// Tarnvik, the menu-bar application.
#include "app/settings/SettingsWindowLink.h"
#include "app/shell/Application.h"

int main(int argc, char** argv) {
    // The value returned here becomes the exit status of the process.
    return tarnvik::Application::main(argc, argv, tarnvik::SettingsWindowLink::factory());
}
