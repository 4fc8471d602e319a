/*
 * Moves the settings window between its pages by creating and dropping the editor, import and
 * export controllers; the page follows from which of them exist and from the loading flags.
 * Actions that start at the list require isAtList() and an idle model. Departures run through
 * leaveCurrent(), which asks about unsaved edits, and end in discardNow(), which tears the state
 * down and renews the generation. setError() only stores the text, so its callers announce once
 * their other changes are made.
 */
#include "app/settings/SettingsNavigation.h"

#include "app/authoring/VPNDefinitionReader.h"
#include "app/client/L10n.h"
#include "app/editor/SystemVPNProfileInstaller.h"
#include "app/settings/TransferText.h"
#include "app/support/Async.h"

#include <QCloseEvent>
#include <QEvent>

#include <exception>
#include <utility>

namespace tarnvik {

namespace {

constexpr const char* waitSentence = "Wait for the current settings change to finish.";

// Import and export controllers may be dropped from inside a call of their own view.
template <class T>
std::shared_ptr<T> laterDeleted(T* object) {
    // deleteLater() leaves the object alive until control is back in the event loop, so a view's
    // call that led to the drop can still return through it.
    return std::shared_ptr<T>(object, [](T* gone) { gone->deleteLater(); });
}

} // namespace

SettingsNavigation::SettingsNavigation(AppModel& model, Environment environment, QObject* parent)
    : QObject(parent), model_(model), environment_(std::move(environment)) {
    // Empty hooks are filled in once here, so later code calls them unchecked. The executor gets
    // no fallback and is dereferenced later, so the caller must supply it.
    if (!environment_.readSource) environment_.readSource = VPNDefinitionReader::read;
    if (!environment_.installer)
        environment_.installer = [] { return std::make_shared<SystemVPNProfileInstaller>(); };
    if (!environment_.dialogs) environment_.dialogs = std::make_shared<QtSettingsDialogs>();
    if (!environment_.savePanel) environment_.savePanel = [] { return std::make_shared<QtSavePanel>(); };
}

SettingsNavigation::~SettingsNavigation() {
    // The editor is shared with its page and may outlive this object, so its signal is cut before
    // the members are destroyed.
    disconnect(childObservation_);
    if (window_) window_->removeEventFilter(this);
}

// An editor with a target changes an existing VPN; one made by add() or continueImport() has none
// and reads "Add VPN". openingEditor_ gives the edit title already while the VPN is still being
// read.
std::string SettingsNavigation::title() const {
    if (creation_) return L10n::text(creation_->target() ? "Edit VPN" : "Add VPN");
    if (importer_) return L10n::text("Import VPN");
    if (openingEditor_) return L10n::text("Edit VPN");
    return L10n::text("Settings");
}

void SettingsNavigation::setWindow(QWidget* window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
}

bool SettingsNavigation::eventFilter(QObject* watched, QEvent* event) {
    // A refused close is both ignored and swallowed, so the window never handles it. An accepted
    // one discards the state first and then travels on to the window.
    if (watched == window_ && event->type() == QEvent::Close) {
        if (!windowShouldClose(window_)) {
            event->ignore();
            return true;
        }
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

// An export sheet blocks departures even when idle, whereas discardNow() refuses only a busy
// export and closes an idle one itself.
bool SettingsNavigation::blocked() const {
    return (creation_ && creation_->phase() == VPNCreationPhase::registering) || exporter_ || confirmingDiscard_;
}

void SettingsNavigation::setError(std::optional<std::string> error) {
    error_ = std::move(error);
}

void SettingsNavigation::makeEditor(std::optional<VPNDefinition> definition, std::optional<VPNRecord> target,
                                    std::optional<VPNDefinitionSource> source) {
    std::shared_ptr<VPNProfileInstalling> installer = environment_.installer();
    // The callbacks capture the model and not this object, because the editor can be held by its
    // page as well. The model must therefore outlive every editor made here.
    AppModel& model = model_;
    creation_ = VPNCreationController::create(
        *environment_.executor, std::move(installer), std::move(definition), std::move(target), std::move(source),
        environment_.editorReadSource, environment_.readInventory,
        [&model](VPNRecord record) { return model.removeCreatedVPNSetting(std::move(record)); },
        environment_.credentialReader,
        [&model](VPNRecord record, std::optional<VPNSetting> setting, std::string revision) {
            return model.applyInstalledProfile(std::move(record), std::move(setting), std::move(revision));
        },
        [&model](VPNSetting setting) { return model.addCreatedVPNSetting(std::move(setting)); });
    // Only the newest editor is observed; each of its changes is passed on as a change of the
    // navigation.
    disconnect(childObservation_);
    childObservation_ = connect(creation_.get(), &VPNCreationController::changed, this, &SettingsNavigation::announce);
}

void SettingsNavigation::add() {
    if (!isAtList() || model_.busy()) return;
    setError(std::nullopt);
    makeEditor(std::nullopt, std::nullopt, std::nullopt);
    announce();
}

void SettingsNavigation::edit(const VPNRecord& record) {
    if (!isAtList() || model_.busy() || !record.supported) return;
    // loading_ makes isAtList() false, so a second edit, add or import choice is refused while the
    // read runs.
    openingEditor_ = true;
    loading_ = true;
    setError(std::nullopt);
    announce();
    const Generation::Token token = generation_.token();
    ReadSource read = environment_.readSource;
    // The saved setting is looked up here and copied into the task, so the detached read doesn't
    // touch the model.
    std::optional<VPNSetting> setting = model_.setting(record);
    environment_.executor->run(
        this, [read, record, setting] { return read(record, setting); },
        [this, token, record](Outcome<VPNDefinitionSource> outcome) {
            // A discard during the read has renewed the generation and already reset both flags,
            // so a late outcome must change nothing, not even loading_.
            if (!generation_.isCurrent(token)) return;
            if (outcome.ok()) {
                const VPNDefinitionSource& source = outcome.value();
                makeEditor(source.definition, record, source);
            } else {
                setError(TransferText::failure(outcome.error()));
            }
            // Cleared on success and failure alike, before the one announcement: listeners go
            // straight from the progress page to the editor, or back to the list with an error.
            loading_ = false;
            openingEditor_ = false;
            announce();
        });
}

void SettingsNavigation::chooseImport() {
    if (!isAtList() || model_.busy()) return;
    QPointer<SettingsNavigation> self(this);
    environment_.dialogs->chooseImportFile(window_, [self](std::optional<std::filesystem::path> file) {
        if (!file || !self) return;
        self->openImport(*file);
    });
}

void SettingsNavigation::openImport(const std::filesystem::path& url) {
    QPointer<SettingsNavigation> self(this);
    leaveCurrent([self, url] {
        // The editor may have started registering while the confirmation was up: then nothing was
        // discarded and the file is ignored, as while blocked.
        if (self && self->discardNow()) self->startImport(url);
    });
}

void SettingsNavigation::startImport(const std::filesystem::path& url) {
    importer_ = laterDeleted(new VPNImportController(*environment_.executor, url));
    announce();
}

// Without unsaved edits the action runs before this returns; otherwise it waits for the answer.
// With unsaved edits but no window there is nobody to ask, so the request is dropped.
void SettingsNavigation::leaveCurrent(std::function<void()> action) {
    if (blocked()) return;
    if (!unsavedEditor()) {
        action();
        return;
    }
    if (!window_) return;
    // Makes blocked() true while the sheet is up, so a second departure can't put another sheet on
    // top.
    confirmingDiscard_ = true;
    QPointer<SettingsNavigation> self(this);
    environment_.dialogs->confirmDiscard(window_, [self, action = std::move(action)](int code) {
        // Must be cleared before the action runs: the action of windowShouldClose() closes the
        // window again, and that close would be refused if blocked() still held.
        if (self) self->confirmingDiscard_ = false;
        if (code == SettingsDialogs::discardChanges) action();
    });
}

void SettingsNavigation::discardCurrent() { discardNow(); }

bool SettingsNavigation::discardNow() {
    // Both guards come before the first change, so a refusal leaves everything as it was and the
    // caller learns of it through false.
    if (creation_ && creation_->phase() == VPNCreationPhase::registering) return false;
    if (exporter_ && exporter_->busy()) return false;
    generation_.renew();
    // Cut before the controllers are discarded, so that changes the editor signals while going
    // down aren't passed on.
    disconnect(childObservation_);
    closeExport();
    if (creation_) creation_->discard();
    if (importer_) importer_->discard();
    creation_.reset();
    importer_.reset();
    loading_ = false;
    openingEditor_ = false;
    setError(std::nullopt);
    announce();
    return true;
}

void SettingsNavigation::continueImport(const VPNDefinition& chosen) {
    if (!importer_ || importer_->busy() || loading_ || model_.busy()) return;
    // The definition may live in the importer, which goes now.
    VPNDefinition definition = chosen;
    // The editor exists before the importer is dropped, and listeners hear of it only after both
    // steps, so they don't see a moment with both or neither.
    setError(std::nullopt);
    makeEditor(std::move(definition), std::nullopt, std::nullopt);
    importer_->discard();
    importer_.reset();
    announce();
}

void SettingsNavigation::exportCurrent() {
    if (!creation_ || creation_->phase() != VPNCreationPhase::editing || creation_->preparing() || loading_ ||
        exporter_)
        return;
    // An editor without a source exports no note and an empty set of credential references.
    const std::optional<VPNDefinitionSource>& source = creation_->source();
    exporter_ = laterDeleted(new VPNExportController(
        *environment_.executor, environment_.savePanel(), creation_->definitionForExport(),
        source ? source->note : std::nullopt, creation_->unavailableCredentials(),
        source ? source->credentialReferences : VPNCredentialReferences{},
        environment_.credentialReader ? environment_.credentialReader : VPNExportController::keychainReader()));
    announce();
}

void SettingsNavigation::closeExport() {
    // A repeated call finds no exporter and returns, so the sheet may report its closing more than
    // once. A busy export keeps its controller.
    if (!exporter_ || exporter_->busy()) return;
    exporter_->discard();
    exporter_.reset();
    announce();
}

void SettingsNavigation::back() {
    QPointer<SettingsNavigation> self(this);
    leaveCurrent([self] {
        if (self) self->discardCurrent();
    });
}

// Work in progress refuses with a visible sentence, unsaved edits ask, and otherwise the answer is
// yes at once. Nothing is discarded here; only the answer is returned.
QCoro::Task<bool> SettingsNavigation::mayQuit() {
    if ((exporter_ && exporter_->busy()) ||
        (creation_ && (creation_->preparing() || creation_->phase() == VPNCreationPhase::registering))) {
        setError(L10n::text(waitSentence));
        announce();
        co_return false;
    }
    if (!unsavedEditor()) co_return true;
    if (!window_) co_return false;
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Shared with the dialog's completion, which may outlast this coroutine, and preset so that
    // anything but an explicit discard means no.
    auto code = std::make_shared<int>(SettingsDialogs::keepEditing);
    std::shared_ptr<SettingsDialogs> dialogs = environment_.dialogs;
    QPointer<QWidget> window = window_;
    // Named: a temporary awaiter inside the co_await may be released twice by the compiler.
    auto answer = Async::callback(this, [dialogs, window, code](std::function<void()> done) {
        // The code is stored before done() ends the wait, because the coroutine reads it right
        // after.
        dialogs->confirmDiscard(window, [code, done](int answered) {
            *code = answered;
            done();
        });
    });
    co_await answer;
    co_return *code == SettingsDialogs::discardChanges;
}

// With unsaved edits the first close returns false and opens the sheet. On "Discard Changes" the
// action drops the editor and calls close() again; that second close finds nothing unsaved,
// returns true, and windowWillClose() follows.
bool SettingsNavigation::windowShouldClose(QWidget* sender) {
    if (blocked()) return false;
    if (!unsavedEditor()) return true;
    QPointer<SettingsNavigation> self(this);
    QPointer<QWidget> closing(sender);
    leaveCurrent([self, closing] {
        if (!self) return;
        self->discardCurrent();
        if (closing) closing->close();
    });
    return false;
}

void SettingsNavigation::windowWillClose() { discardCurrent(); }

} // namespace tarnvik
