#pragma once
// Location authorization of the calling user. The application never asks for positions; it only
// needs the authorization, because network names are given to authorized users alone.
//
// The simulated machine keeps one status per user in <root>/var/db/platform/location/<uid>.plist
// ({"Status": n, "OnRequest": m}); a user without a file has the machine's default from
// "default.plist" (both written by `platformctl location`), else not determined. A request while
// not determined is the system services' call "location.request", which moves the caller's status
// to its "OnRequest" status (none: the request stays unanswered). Changes reach a manager through a
// watch of the directory.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace tarnvik::platform::location {

enum Status : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

inline bool authorized(int status) { return status == authorizedAlways || status == authorizedWhenInUse; }

struct Setting {
    int status = notDetermined;
    std::optional<int> onRequest;
};

std::filesystem::path directory();
// The file of one user, or of the default when uid is nullopt.
std::filesystem::path file(std::optional<uid_t> uid);

// The user's effective setting: their own file, else the default, else not determined.
Setting read(uid_t uid);
// Root only: writes the setting of one user (or the default).
void write(std::optional<uid_t> uid, const Setting& setting);
// What the system services do for a request of uid: a not-determined status moves to the
// "OnRequest" status. Returns whether the status changed.
bool answerRequest(uid_t uid);

// Sends a request for authorization on the caller's behalf.
class Requester {
public:
    virtual ~Requester() = default;
    virtual void request() = 0;
};

// The request as the system services' call "location.request", sent without waiting; nothing
// happens while they are not running.
std::shared_ptr<Requester> systemServicesRequester();

// One manager per user of the location services. The delegate runs on a thread of the manager,
// once when the status is first known and after every change of it.
class Manager {
public:
    virtual ~Manager() = default;
    virtual int authorizationStatus() = 0;
    virtual void requestWhenInUseAuthorization() = 0;
    // Replaces the delegate (empty: none). Returns when no call of the old one runs any more.
    virtual void setDelegate(std::function<void()> delegate) = 0;
};

// The manager of the simulated machine for the current user: reads the status files, watches their
// directory and sends requests through `requester`.
std::unique_ptr<Manager> makeManager(std::shared_ptr<Requester> requester);

// The test double: the status is what the test sets; a request while not determined moves it to
// `onRequest` when that is set. Changes call the delegate on the caller's thread.
class MemoryManager final : public Manager {
public:
    explicit MemoryManager(int status = notDetermined, std::optional<int> onRequest = std::nullopt)
        : status_(status), onRequest_(onRequest) {}

    int authorizationStatus() override;
    void requestWhenInUseAuthorization() override;
    void setDelegate(std::function<void()> delegate) override;

    // What the test plays: the user's answer or a change in the settings.
    void setStatus(int status);
    int requests() const { return requests_; }
    bool hasDelegate() const { return static_cast<bool>(delegate_); }

private:
    int status_;
    std::optional<int> onRequest_;
    int requests_ = 0;
    std::function<void()> delegate_;
};

} // namespace tarnvik::platform::location
