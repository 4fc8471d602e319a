/*
 * Keeps one folder path in memory for the life of the process; chose() overwrites it and start()
 * checks the disk anew on each call, so a folder deleted meanwhile falls through to the next
 * choice.
 */
#include "app/settings/PanelFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnvik::PanelFolder {

namespace {

// Main thread only, as the panels are.
QString& last() {
    static QString folder;
    return folder;
}

} // namespace

QString start() {
    if (!last().isEmpty() && QFileInfo(last()).isDir()) return last();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

void chose(const QString& file) { last() = QFileInfo(file).absolutePath(); }

} // namespace tarnvik::PanelFolder
