#include "app/shell/QuitCoordinator.h"

#include "app/client/AppBackend.h"
#include "app/client/Inventory.h"
#include "app/client/L10n.h"
#include "app/client/NativeControl.h"
#include "app/model/AppModel.h"
#include "app/support/Async.h"
#include "routing/HelperError.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QCoroSignal>

namespace tarnvik {

namespace {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return L10n::error(e);
    } catch (...) {
        return L10n::error(HelperError("Unknown error"));
    }
}

} // namespace

QuitCoordinator::QuitCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {}

void QuitCoordinator::setBusy(bool busy) {
    busy_ = busy;
    emit changed();
}

QCoro::Task<bool> QuitCoordinator::request(Confirm confirm, MayQuit mayQuit, Stop stop) {
    if (busy_) co_return false;
    error_.reset();
    setBusy(true);
    QPointer<QuitCoordinator> self(this);

    bool suppress = false;
    if (!defaults_->boolValue(suppressionKey)) {
        const QuitDecision decision = co_await confirm();
        if (!self) co_return false;
        if (!decision.quit) {
            setBusy(false);
            co_return false;
        }
        suppress = decision.suppress;
    }
    const bool allowed = co_await mayQuit();
    if (!self) co_return false;
    if (!allowed) {
        setBusy(false);
        co_return false;
    }
    std::exception_ptr failure;
    try {
        co_await stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (failure) {
        error_ = L10n::format("Tarnvik could not stop the helper: %@", {describe(failure)});
        setBusy(false);
        co_return false;
    }
    if (suppress) defaults_->setBool(suppressionKey, true);
    setBusy(false);
    co_return true;
}

QMessageBox* QuitDialog::make(QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Tarnvik"));
    box->setText(QString::fromStdString(L10n::text("Quit Tarnvik?")));
    box->setInformativeText(QString::fromStdString(L10n::text(
        "Quitting stops split tunneling and restores the original routing and DNS settings. Your VPN "
        "connection stays connected.")));
    box->setTextFormat(Qt::PlainText);
    QPushButton* quit = box->addButton(QString::fromStdString(L10n::text("Quit")), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QString::fromStdString(L10n::text("Cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(quit);
    box->setEscapeButton(cancel);
    box->setCheckBox(new QCheckBox(QString::fromStdString(L10n::text("Do not ask again")), box));
    if (parent)
        box->setWindowModality(Qt::WindowModal);
    else
        box->setWindowModality(Qt::ApplicationModal);
    return box;
}

QCoro::Task<QuitDecision> QuitDialog::ask(QWidget* parent) {
    QPointer<QMessageBox> box = make(parent);
    auto* quit = box->defaultButton();
    box->open();
    co_await qCoro(box.data(), &QDialog::finished);
    // The alert deletes itself once this turn of the event loop is over.
    if (!box || box->clickedButton() != quit) co_return QuitDecision::cancel();
    co_return QuitDecision::quitting(box->checkBox()->isChecked());
}

QuitStop QuitStop::standard() {
    return {[] { return AppBackend::inventory(); }, [] { NativeControl::stopDaemon(); }};
}

QCoro::Task<> QuitStop::run(AppModel& model, Executor& executor) const {
    QPointer<AppModel> guard(&model);
    std::exception_ptr failure;
    try {
        co_await model.suspendForQuit();
        const Inventory inventory = co_await Async::detached(executor, &model, this->inventory);
        if (inventory.installed && inventory.running) {
            if (!inventory.canConfigure()) throw HelperError("Update the helper before quitting Tarnvik.");
            co_await Async::detached(executor, &model, this->stopDaemon);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (guard) guard->resumeAfterCancelledQuit();
        std::rethrow_exception(failure);
    }
}

} // namespace tarnvik
