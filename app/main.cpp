// Tarnvik, the menu-bar application.
#include "app/shell/Application.h"

int main(int argc, char** argv) {
    tarnvik::Application::main(argc, argv);
    return 0;
}
