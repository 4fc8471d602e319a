/*
 * Runs a quit as one coroutine that asks, checks for a veto, stops the helper and then stores the
 * wish not to be asked again. request() gets the first three steps as functions and ends with
 * false at the first one that refuses or fails; a failed stop also leaves a message in error().
 * QuitDialog turns the closing of a message box into a QuitDecision. QuitStop suspends the model
 * before it looks at the helper, and resumes it if something goes wrong.
 */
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

namespace tarnvik {

namespace {

// error must hold an exception, as rethrowing a null pointer is undefined. What does not derive
// from std::exception is reported as "Unknown error".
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
    // The coordinator may be destroyed while a step is awaited, so self is tested after each
    // co_await before a member is touched.
    QPointer<QuitCoordinator> self(this);

    bool suppress = false;
    if (!defaults_->boolValue(suppressionKey)) {
        auto asking = confirm();
        const QuitDecision decision = co_await asking;
        if (!self) co_return false;
        if (!decision.quit) {
            setBusy(false);
            co_return false;
        }
        // Only remembered here and stored after the stop has succeeded: after a veto or a failure
        // the next request asks again.
        suppress = decision.suppress;
    }
    auto veto = mayQuit();
    const bool allowed = co_await veto;
    if (!self) co_return false;
    if (!allowed) {
        setBusy(false);
        co_return false;
    }
    std::exception_ptr failure;
    try {
        auto stopping = stop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (failure) {
        // Set before setBusy(), so that a listener to changed() finds the message and the idle
        // state together.
        error_ = L10n::format("Tarnvik could not stop the helper: %@", {describe(failure)});
        setBusy(false);
        co_return false;
    }
    // The helper is stopped: a choice that cannot be stored only means the next quit asks again.
    if (suppress) {
        try {
            defaults_->setBool(suppressionKey, true);
        } catch (const std::exception&) {
        }
    }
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
    // Wide enough that the explanation reads as two or three lines, as an alert does.
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 340px; }"));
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
    QMessageBox* box = make(parent);
    // Starts as a cancel and is replaced only when the default button, Quit, closed the box.
    // Ticking "Do not ask again" and then cancelling is therefore not remembered.
    auto decision = std::make_shared<QuitDecision>();
    // The alert's context outlives the call: it deletes itself only after it has answered.
    auto answered = Async::callback(box, [box, decision](std::function<void()> done) {
        QObject::connect(box, &QDialog::finished, box, [box, decision, done] {
            if (box->clickedButton() == box->defaultButton())
                *decision = QuitDecision::quitting(box->checkBox()->isChecked());
            done();
        });
        box->open();
    });
    co_await answered;
    co_return *decision;
}

QuitStop QuitStop::standard() {
    return {[] { return AppBackend::inventory(); }, [] { NativeControl::stopDaemon(); }};
}

QCoro::Task<> QuitStop::run(AppModel& model, Executor& executor) const {
    // Copied into the coroutine before its first suspension, so the later steps do not depend on
    // this object still existing.
    const auto inventory = this->inventory;
    const auto stopDaemon = this->stopDaemon;
    QPointer<AppModel> guard(&model);
    std::exception_ptr failure;
    try {
        auto suspend = model.suspendForQuit();
        co_await suspend;
        auto read = Async::detached(executor, &model, inventory);
        const Inventory current = co_await read;
        // With no helper installed or running there is nothing to stop, and the run succeeds. The
        // refusal is thrown inside the try block, so it resumes the model like the other failures.
        if (current.installed && current.running) {
            if (!current.canConfigure()) throw HelperError("Update the helper before quitting Tarnvik.");
            auto stopping = Async::detached(executor, &model, stopDaemon);
            co_await stopping;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The model may be gone by now; the failure still reaches the caller. After a success the
        // model is left suspended.
        if (guard) guard->resumeAfterCancelledQuit();
        std::rethrow_exception(failure);
    }
}

} // namespace tarnvik
