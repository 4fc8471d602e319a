// The model's helper operations, serialised by `busy`, and the quit suspension.

#include "app/model/AppModel.h"

#include "app/client/L10n.h"
#include "app/support/Async.h"
#include "platform/PlatformError.h"
#include "routing/ConnectionSession.h"
#include "routing/HelperError.h"
#include "routing/SplitEngine.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tarnvik {

namespace {
const char* const kWaitForChange = "Wait for the current settings change to finish.";
} // namespace

// Returns silently while another operation runs or a quit is under way, so callers need no check
// of their own. `busy_` is set here, before any work is handed off, so a second call on the main
// thread already sees it. The task from viewOperation is dropped: a QCoro task starts at once and
// runs on by itself, and its outcome reaches the views only through `message_` and `error_`.
void AppModel::perform(const std::string& operation, std::optional<Preferences> configuration) {
    if (busy_ || quitting_) return;
    // The three fields are assigned directly so that one changed() covers them, and views never
    // see busy paired with the previous operation's error.
    busy_ = true;
    message_ = L10n::text("Waiting for macOS authorization…");
    error_.reset();
    emit changed();
    const std::optional<std::string> success =
        L10n::text(operation == "uninstall" ? "Helper removed. VPN settings and credentials were retained."
                                            : "Settings applied.");
    viewOperation(
        [backend = environment_.backend, operation, configuration] {
            // Without given settings the helper's own, read now: a failed refresh leaves an old
            // snapshot behind, and the helper replaces its whole file with what it gets.
            const Preferences settings =
                configuration ? *configuration : backend->inventory().configuration.value_or(Preferences{});
            backend->operate(operation, settings);
        },
        success);
}

// The reason query doubles as the guard: it also answers for `busy_` and `quitting_`, so no
// separate test is needed. The request is built synchronously on the main thread and only its
// execution is detached. A failure while building it is shown through setError and leaves `busy_`
// untouched.
void AppModel::toggleTemporary(const VPNRecord& record) {
    if (temporaryUnavailableReason(record)) return;
    const std::optional<VPNSetting> saved = setting(record);
    if (!saved) return;
    std::optional<ControlRequest> request;
    try {
        std::shared_ptr<SplitEngine> engine = SplitEngine::readOnly(saved->configuration, {environment_.store, nullptr});
        // The captured session ties the request to the connection as it is now; an empty result
        // means the VPN dropped since the last refresh.
        std::optional<ConnectionSession> session = ConnectionSession::capture(*engine);
        if (!session) throw HelperError("The VPN is no longer connected");
        // The new value is the opposite of what is in effect, not of what is saved. A VPN that is
        // enabled but still pending is not active, so the request asks for true; an active one
        // asks for false.
        request.emplace("temporary", std::nullopt,
                        TemporaryRequest{record.id, std::move(*session), !routingState(record).isActive()});
    } catch (...) {
        setError(localised(std::current_exception()));
        return;
    }
    busy_ = true;
    error_.reset();
    message_ = L10n::text("Applying change…");
    emit changed();
    viewOperation([backend = environment_.backend, request = *request] { backend->execute(request); }, std::nullopt);
}

// Expects the caller to have set `busy_` already and clears it on every outcome. Nothing is
// rethrown from the work, since no one awaits this task.
QCoro::Task<> AppModel::viewOperation(std::function<void()> work, std::optional<std::string> success) {
    try {
        auto working = Async::detached(*environment_.executor, this, work);
        co_await working;
        setMessage(success);
    } catch (const CancellationError&) {
        // The user cancelled a prompt: nothing to report.
        error_.reset();
        message_.reset();
        emit changed();
    } catch (...) {
        error_ = localised(std::current_exception());
        message_.reset();
        emit changed();
    }
    // Busy has to end before the refresh, because a refresh asked for during an operation is only
    // noted for later. Both steps stand after the handlers since C++ forbids co_await inside a
    // catch block, and so they run after success, cancellation and failure alike.
    setBusy(false);
    QCoro::Task<> refreshed = refresh();
    co_await refreshed;
}

// Both guards and the validation throw before registration sets busy, so rejected input changes no
// state. A record without a profile identifier or payload UUID passes empty strings on to
// validate().
QCoro::Task<> AppModel::applyInstalledProfile(VPNRecord record, std::optional<VPNSetting> setting, std::string revision) {
    if (busy_) throw HelperError(kWaitForChange);
    if (!snapshot_ || !snapshot_->canConfigure()) throw HelperError("Update the helper before changing its settings");
    InstalledProfileRouting routing{record.binding.profileIdentifier.value_or(""),
                                    record.binding.vpnPayloadUUID.value_or(""), std::move(revision), std::move(setting)};
    routing.validate();
    QCoro::Task<> registered = registration([backend = environment_.backend, routing] {
        backend->execute(ControlRequest("profile", std::nullopt, std::nullopt, routing));
    });
    co_await registered;
}

// The edit runs twice: here on a copy of the snapshot's settings, to reject a bad setting before
// any detached work, and again in configure on freshly read ones. It must therefore depend on
// nothing but its argument.
QCoro::Task<> AppModel::addCreatedVPNSetting(VPNSetting setting) {
    if (busy_) throw HelperError(kWaitForChange);
    const std::function<void(Preferences&)> edit = [setting](Preferences& preferences) { preferences.set(setting); };
    Preferences checked = preferences();
    edit(checked);
    checked.validate();
    QCoro::Task<> configured = configure(edit);
    co_await configured;
}

// A VPN without a saved setting is finished at once, even while busy. Otherwise entries are
// matched by binding, so every entry sharing the found one's binding goes.
QCoro::Task<> AppModel::removeCreatedVPNSetting(VPNRecord record) {
    const std::optional<VPNSetting> found = setting(record);
    if (!found) co_return;
    if (busy_) throw HelperError(kWaitForChange);
    const std::function<void(Preferences&)> edit = [binding = found->configuration.binding()](Preferences& preferences) {
        std::erase_if(preferences.connections,
                      [&binding](const VPNSetting& entry) { return entry.configuration.binding() == binding; });
    };
    Preferences checked = preferences();
    edit(checked);
    checked.validate();
    QCoro::Task<> configured = configure(edit);
    co_await configured;
}

QCoro::Task<> AppModel::configure(std::function<void(Preferences&)> edit) {
    QCoro::Task<> registered = registration([backend = environment_.backend, edit] {
        // "configure" replaces the helper's whole file: start from its settings as they are now,
        // not from the last snapshot, which a failed refresh may have left behind.
        Preferences settings = backend->inventory().configuration.value_or(Preferences{});
        edit(settings);
        settings.validate();
        backend->operate("configure", settings);
    });
    co_await registered;
}

// Unlike viewOperation it sets busy itself and leaves `message_` and `error_` alone. A failure
// clears busy and is rethrown without a refresh; success refreshes before the caller resumes.
QCoro::Task<> AppModel::registration(std::function<void()> work) {
    setBusy(true);
    try {
        auto working = Async::detached(*environment_.executor, this, work);
        co_await working;
    } catch (...) {
        setBusy(false);
        throw;
    }
    setBusy(false);
    QCoro::Task<> refreshed = refresh();
    co_await refreshed;
}

// Quitting is set first so that perform and toggleTemporary refuse new work, then both sources of
// refreshes are cut off, the observer and the scheduled item. On timeout it throws with
// `quitting_` still set and the observer gone, and resumeAfterCancelledQuit restores both. With
// the defaults, 58 s in pauses of 0.05 s, the loop tests at most about 1160 times.
QCoro::Task<> AppModel::suspendForQuit() {
    setQuitting(true);
    observer_.reset();
    if (scheduled_) {
        scheduled_->cancel();
        scheduled_.reset();
    }
    refreshAgain_ = false;
    const Deadline deadline(environment_.quitWait, environment_.clock);
    while (refreshing_ || busy_) {
        if (deadline.expired()) throw HelperError(kWaitForChange);
        auto paused = Async::pause(*environment_.mainQueue, this, environment_.quitPoll);
        co_await paused;
    }
}

// The flag is cleared before observing restarts; the scheduled refresh then picks up store changes
// missed while no observer existed.
void AppModel::resumeAfterCancelledQuit() {
    setQuitting(false);
    startObserving();
    scheduleRefresh();
}

} // namespace tarnvik
