#pragma once
// The model behind the WLAN picker sheet: it reads the saved WLAN names off the main thread, offers
// those not yet excluded, keeps the search, the selection and the typed name, asks for location
// authorization when the names are withheld, and hands the chosen names back. One model per opening
// of the sheet; after discard() it is not used again.

#include "app/editor/WLANNames.h"
#include "app/support/Executor.h"
#include "platform/Location.h"

#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvik {

class WLANPickerModel : public QObject {
    Q_OBJECT
public:
    using Reader = std::function<std::vector<std::string>()>;
    using LocationManagerFactory = std::function<std::unique_ptr<platform::location::Manager>()>;

    // The standard reader: the machine's saved names through WLANNames::known().
    static Reader defaultReader();
    // The standard location manager: the user's status, requests through the system services.
    static LocationManagerFactory defaultLocationManager();

    WLANPickerModel(Executor& executor, Reader reader, LocationManagerFactory makeLocationManager,
                    QObject* parent = nullptr);
    ~WLANPickerModel() override;

    // Published state.
    const std::vector<WLANName>& names() const { return names_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    bool needsPermission() const { return needsPermission_; }
    bool permissionDenied() const { return permissionDenied_; }
    const std::string& search() const { return search_; }
    const std::set<std::string>& selected() const { return selected_; }
    bool manual() const { return manual_; }
    const std::string& manualName() const { return manualName_; }

    // What the sheet writes through its bindings.
    void setSearch(std::string search);
    void setSelected(std::set<std::string> selected);
    void setManual(bool manual);
    void setManualName(std::string name);

    void load(const std::vector<std::string>& excluding);
    void requestAccess();
    // The location manager's report that its status is known or changed; acts later, on the main thread.
    void locationManagerDidChangeAuthorization();

    std::vector<WLANName> filtered() const;
    bool canAdd() const;
    std::vector<std::string> chosen() const;
    void discard();

    bool hasLocationManager() const { return static_cast<bool>(locationManager_); }

signals:
    void changed();

private:
    void authorizationChanged();
    // A refusal shows the permission text, a grant reloads; false for any other status.
    bool follow(int status, bool clearsRefusal);
    void permissionRefused();

    Executor& executor_;
    Reader reader_;
    LocationManagerFactory makeLocationManager_;
    QUuid generation_ = QUuid::createUuid();
    std::vector<std::string> excluded_;
    std::unique_ptr<platform::location::Manager> locationManager_;

    std::vector<WLANName> names_;
    bool busy_ = false;
    std::optional<std::string> error_;
    bool needsPermission_ = false;
    bool permissionDenied_ = false;
    std::string search_;
    std::set<std::string> selected_;
    bool manual_ = false;
    std::string manualName_;
};

} // namespace tarnvik
