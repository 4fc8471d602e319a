/*
 * Sorts the command line into a launch event and absolute file paths, and hides the main window
 * only for a login-item launch.
 */
#include "app/shell/ApplicationLaunch.h"

#include <QFileInfo>

namespace tarnvik {

bool ApplicationLaunch::showsMainWindow(const std::optional<LaunchEvent>& event) {
    if (!event || event->eventClass != fourCharCode("aevt") || event->eventID != fourCharCode("oapp") ||
        !event->propertyData)
        return true;
    return *event->propertyData != fourCharCode("lgit");
}

ApplicationLaunch::Arguments ApplicationLaunch::parse(const QStringList& arguments) {
    Arguments out;
    for (const QString& argument : arguments) {
        // The login argument marks the event; other arguments starting with a dash are ignored, so
        // "-x a.txt" yields one file.
        if (argument == QLatin1String(loginItemArgument))
            out.event.propertyData = fourCharCode("lgit");
        else if (!argument.startsWith(QLatin1String("-")))
            out.files << QFileInfo(argument).absoluteFilePath();
    }
    return out;
}

} // namespace tarnvik
