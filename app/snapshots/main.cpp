// tarnvik-snapshots DIR: renders the application's windows into PNG files in DIR.
#include "app/snapshots/Snapshots.h"
#include "platform/AppBundle.h"

#include "platform/AppBundle.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: tarnvik-snapshots DIR\n");
        return 1;
    }
    // Pictures need no display: the offscreen platform renders the same widgets.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The texts as the application shows them: the staged bundle's string table beside this program.
    const std::filesystem::path bundle =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "Tarnvik.app";
    if (std::filesystem::exists(bundle)) tarnvik::platform::AppBundle::setMainForTesting(bundle);
    try {
        for (const auto& file : tarnvik::snapshots::render(argv[1])) std::printf("%s\n", file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
