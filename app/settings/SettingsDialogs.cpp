/*
 * Builds each dialog on the heap, opens it without blocking and answers through its finished
 * signal, so both calls return before the user has decided. The dialog deletes itself on close.
 * The completion sits in a shared pointer held by the connected lambda, which goes away with the
 * dialog.
 */
#include "app/settings/SettingsDialogs.h"

#include "app/authoring/VPNExchange.h"
#include "app/client/L10n.h"
#include "app/settings/PanelFolder.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace tarnvik {

namespace {
QString localised(const char* key) { return QString::fromStdString(L10n::text(key)); }
} // namespace

void QtSettingsDialogs::chooseImportFile(QWidget* window, Chosen completion) {
    auto* panel = new QFileDialog(window);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setNameFilter(QStringLiteral("*.%1 *.mobileconfig").arg(QString::fromStdString(VPNExchange::fileExtension)));
    panel->setWindowModality(window ? Qt::WindowModal : Qt::NonModal);
    panel->setDirectory(PanelFolder::start());
    auto done = std::make_shared<Chosen>(std::move(completion));
    QObject::connect(panel, &QFileDialog::finished, panel, [panel, done](int result) {
        const QStringList files = panel->selectedFiles();
        // Cancelling still calls the completion, with no value, and leaves the remembered folder
        // as it was.
        if (result == QDialog::Accepted && !files.isEmpty()) {
            PanelFolder::chose(files.front());
            (*done)(std::filesystem::path(files.front().toStdString()));
        } else {
            (*done)(std::nullopt);
        }
    });
    panel->open();
}

void QtSettingsDialogs::confirmDiscard(QWidget* window, Answered completion) {
    auto* alert = new QMessageBox(window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setText(localised("Discard unsaved changes?"));
    alert->setInformativeText(localised("Your changes to this VPN have not been saved."));
    QPushButton* keep = alert->addButton(localised("Keep Editing"), QMessageBox::RejectRole);
    QPushButton* discard = alert->addButton(localised("Discard Changes"), QMessageBox::DestructiveRole);
    // Return and Escape both land on keeping the edits, so unsaved work is lost only through a
    // deliberate choice of the other button.
    alert->setDefaultButton(keep);
    alert->setEscapeButton(keep);
    alert->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto done = std::make_shared<Answered>(std::move(completion));
    // The result code of finished is ignored, since it doesn't name a custom button; the clicked
    // button is compared instead, and whatever isn't the discard button counts as keepEditing.
    QObject::connect(alert, &QMessageBox::finished, alert, [alert, discard, done](int) {
        (*done)(alert->clickedButton() == discard ? discardChanges : keepEditing);
    });
    alert->open();
}

} // namespace tarnvik
