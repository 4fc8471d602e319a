// One main for the application's tests: an offscreen QApplication exists before any test runs.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

// The leak checker's suppressions for these programs (read only by sanitized builds): the system's
// D-Bus library, which Qt loads for a tray, keeps allocations it never frees before exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
