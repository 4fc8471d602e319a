/*
 * Finds the window a save panel belongs on and shows a file dialog over it without blocking.
 * keyWindow() goes from the active window down through the sheets stacked on it, and begin()
 * answers through the completion once the dialog finishes.
 */
#include "app/settings/VPNSavePanel.h"

#include "app/settings/PanelFolder.h"

#include <QApplication>
#include <QFileDialog>

namespace tarnvik {

namespace {

// A window-modal window shown over parent: the way a sheet is attached here.
QWidget* attachedSheet(QWidget* parent) {
    // Looks one level down only; keyWindow() repeats the search, so a sheet on a sheet is reached
    // too.
    for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible() && child->windowModality() == Qt::WindowModal) return child;
    return nullptr;
}

} // namespace

QWidget* QtSavePanel::keyWindow() {
    QWidget* window = QApplication::activeWindow();
    while (window)
        if (QWidget* sheet = attachedSheet(window)) window = sheet;
        else break;
    return window;
}

void QtSavePanel::begin(QWidget* window, const Request& request, Completion completion) {
    auto* dialog = new QFileDialog(window);
    // Qt wants this option set before the other dialog properties.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QString extension = QString::fromStdString(request.extension);
    dialog->setNameFilter(QStringLiteral("*.") + extension);
    dialog->setDefaultSuffix(extension);
    dialog->setDirectory(PanelFolder::start());
    dialog->selectFile(QString::fromStdString(request.fileName));
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // Deletion is deferred, so the finished handler can still read the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        const QStringList files = dialog->selectedFiles();
        // selectedFiles() can name a file even after a cancel, so the result counts too.
        if (result == QDialog::Accepted && !files.isEmpty()) {
            PanelFolder::chose(files.front());
            completion(std::filesystem::path(files.front().toStdString()));
        } else {
            completion(std::nullopt);
        }
    });
    dialog->open();
}

} // namespace tarnvik
