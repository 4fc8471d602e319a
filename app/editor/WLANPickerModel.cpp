/*
 * Runs the choice of WLANs from reading the saved names to handing back the chosen ones. A load
 * reads on the executor, removes the excluded names and publishes the rest; withheld names set
 * needsPermission_ instead. Asking for access then leads through the location manager's status to
 * follow, where a grant loads again with the same exclusions. Changes of state are announced
 * through changed.
 */
#include "app/editor/WLANPickerModel.h"

#include "app/client/L10n.h"

#include <QPointer>

namespace tarnvik {

namespace {
constexpr const char* kWithheld =
    "macOS requires Location Services permission to show saved WLAN names. Tarnvik does not request position updates.";
constexpr const char* kRefused =
    "Allow Tarnvik in System Settings \u2192 Privacy & Security \u2192 Location Services, or enter a WLAN using Other\u2026.";
} // namespace

WLANPickerModel::Reader WLANPickerModel::defaultReader() {
    return [] { return WLANNames::known(); };
}

WLANPickerModel::LocationManagerFactory WLANPickerModel::defaultLocationManager() {
    return [] { return platform::location::makeManager(platform::location::systemServicesRequester()); };
}

WLANPickerModel::WLANPickerModel(Executor& executor, Reader reader, LocationManagerFactory makeLocationManager,
                                 QObject* parent)
    : QObject(parent), executor_(executor), reader_(std::move(reader)),
      makeLocationManager_(std::move(makeLocationManager)) {}

WLANPickerModel::~WLANPickerModel() {
    // Detach the delegate before the manager goes, since it holds a plain pointer to the executor.
    if (locationManager_) locationManager_->setDelegate({});
}

void WLANPickerModel::setSearch(std::string search) {
    search_ = std::move(search);
    emit changed();
}

void WLANPickerModel::setSelected(std::set<std::string> selected) {
    selected_ = std::move(selected);
    emit changed();
}

void WLANPickerModel::setManual(bool manual) {
    manual_ = manual;
    emit changed();
}

void WLANPickerModel::setManualName(std::string name) {
    manualName_ = std::move(name);
    emit changed();
}

void WLANPickerModel::load(const std::vector<std::string>& excluding) {
    // One read at a time: a call during a running read is dropped, along with its exclusion list.
    if (busy_) return;
    excluded_ = excluding;
    busy_ = true;
    error_.reset();
    names_.clear();
    selected_.clear();
    needsPermission_ = false;
    emit changed();
    // The result is accepted only if this value is still current; discard replaces it, so a late
    // result cannot refill the cleared model.
    const QUuid generation = generation_;
    std::set<std::string> excluded(excluding.begin(), excluding.end());
    executor_.run(this, reader_, [this, generation, excluded = std::move(excluded)](Outcome<std::vector<std::string>> outcome) {
        if (generation_ != generation) return;
        try {
            std::vector<WLANName> offered;
            for (WLANName& name : WLANNames::unique(outcome.value()))
                if (!excluded.count(name.id())) offered.push_back(std::move(name));
            names_ = std::move(offered);
        } catch (const WLANReadError&) {
            needsPermission_ = true;
            error_ = L10n::text(kWithheld);
        } catch (const std::exception& e) {
            error_ = L10n::error(e);
        }
        busy_ = false;
        emit changed();
    });
}

void WLANPickerModel::requestAccess() {
    if (!locationManager_) {
        locationManager_ = makeLocationManager_();
        // The manager reports on a thread of its own; the model acts on the main thread, if it still exists.
        Executor* executor = &executor_;
        QPointer<WLANPickerModel> self = this;
        locationManager_->setDelegate([executor, self] {
            executor->toMain([self] {
                if (self) self->authorizationChanged();
            });
        });
    }
    // A status already decided is followed at once; the system is asked only while it is
    // undetermined. Later answers arrive through the delegate.
    const int status = locationManager_->authorizationStatus();
    if (!follow(status, false) && status == platform::location::notDetermined)
        locationManager_->requestWhenInUseAuthorization();
}

bool WLANPickerModel::follow(int status, bool clearsRefusal) {
    if (status == platform::location::restricted || status == platform::location::denied) {
        permissionRefused();
        return true;
    }
    if (!platform::location::authorized(status)) return false;
    // Loading resets the error text but not permissionDenied_, so a reported grant has to clear
    // the flag here.
    if (clearsRefusal) {
        permissionDenied_ = false;
        emit changed();
    }
    load(excluded_);
    return true;
}

void WLANPickerModel::locationManagerDidChangeAuthorization() {
    executor_.post(this, [this] { authorizationChanged(); });
}

void WLANPickerModel::authorizationChanged() {
    if (locationManager_) follow(locationManager_->authorizationStatus(), true);
}

void WLANPickerModel::permissionRefused() {
    permissionDenied_ = true;
    error_ = L10n::text(kRefused);
    emit changed();
}

std::vector<WLANName> WLANPickerModel::filtered() const {
    if (search_.empty()) return names_;
    std::vector<WLANName> out;
    for (const WLANName& name : names_)
        if (WLANNames::matches(name.name, search_)) out.push_back(name);
    return out;
}

bool WLANPickerModel::canAdd() const {
    if (manual_) return WLANNames::valid(manualName_);
    // Walks all loaded names, not the filtered ones: a selected name hidden by the search still
    // counts, while a selected id that is not loaded does not.
    for (const WLANName& name : names_)
        if (selected_.count(name.id())) return true;
    return false;
}

std::vector<std::string> WLANPickerModel::chosen() const {
    // The typed name is returned unchecked; canAdd tells whether it is valid. Otherwise the names
    // come in display order, not in the order of selection.
    if (manual_) return {manualName_};
    std::vector<std::string> out;
    for (const WLANName& name : names_)
        if (selected_.count(name.id())) out.push_back(name.name);
    return out;
}

void WLANPickerModel::discard() {
    // The new generation makes a running read's callback return before it touches anything. That
    // callback would have cleared busy_, so it is cleared below.
    generation_ = QUuid::createUuid();
    if (locationManager_) {
        locationManager_->setDelegate({});
        locationManager_.reset();
    }
    names_.clear();
    selected_.clear();
    manualName_.clear();
    busy_ = false;
    emit changed();
}

} // namespace tarnvik
