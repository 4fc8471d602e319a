// Tarnvik, the menu-bar application.
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarnvik");
    return 0;
}
