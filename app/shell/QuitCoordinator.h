#pragma once
// Quitting never happens on the spot: the user confirms (unless that was switched off), the settings
// window may veto, and the helper is stopped so that it restores the original routing. Any failure
// of the stop cancels the quit with one message. Main thread only.

#include "app/shell/UserDefaults.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMessageBox;
class QWidget;

namespace tarnvik {

class AppModel;
class Executor;
struct Inventory;

struct QuitDecision {
    bool quit = false;
    // With quit: future confirmations are skipped.
    bool suppress = false;

    static QuitDecision cancel() { return {}; }
    static QuitDecision quitting(bool suppress) { return {true, suppress}; }
};

class QuitCoordinator final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* suppressionKey = "SkipQuitConfirmation";

    using Confirm = std::function<QCoro::Task<QuitDecision>()>;
    using MayQuit = std::function<QCoro::Task<bool>()>;
    using Stop = std::function<QCoro::Task<>()>;

    explicit QuitCoordinator(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }

    // True when the application may terminate; false at once while another request runs.
    QCoro::Task<bool> request(Confirm confirm, MayQuit mayQuit, Stop stop);

signals:
    void changed();

private:
    void setBusy(bool busy);

    bool busy_ = false;
    std::optional<std::string> error_;
    std::shared_ptr<UserDefaults> defaults_;
};

// The confirmation alert: "Quit" (default, Return) and "Cancel" (Escape) with the "Do not ask
// again" box; window-modal over parent, or a top-level modal alert without one.
namespace QuitDialog {
QMessageBox* make(QWidget* parent);
// Opens the alert and answers when it is closed.
QCoro::Task<QuitDecision> ask(QWidget* parent);
} // namespace QuitDialog

// The stop step: suspend the model, read the inventory detached, stop an installed and running
// helper (refused for an outdated one); any failure resumes the model and is rethrown.
struct QuitStop {
    std::function<Inventory()> inventory;
    std::function<void()> stopDaemon;

    // The system's: AppBackend::inventory and NativeControl::stopDaemon.
    static QuitStop standard();
    QCoro::Task<> run(AppModel& model, Executor& executor) const;
};

} // namespace tarnvik
