/*
 * Keeps authorization settings in plist files and turns changes of those files into delegate
 * calls. write() replaces a file, the inotify watch wakes the background thread of FileManager,
 * and that thread rereads the setting through read() and calls the delegate when the status
 * differs. A request goes through the manager's Requester, while answerRequest() makes the
 * resulting change on disk with read() and write(). MemoryManager does without files and threads:
 * its delegate runs inside the call that sets the status.
 */
#include "platform/Location.h"

#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlatformServices.h"
#include "platform/PlistCodec.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarnvik::platform::location {

namespace {

// Gives nullopt for a missing file, a broken plist or a Status that is not an integer, so read()
// falls back to the default as if the file were absent.
std::optional<Setting> readFileSetting(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    try {
        PlistValue document = plist::parse(readFile(path));
        Setting setting;
        const PlistValue* status = document.find("Status");
        if (!status || !status->asInteger()) return std::nullopt;
        setting.status = static_cast<int>(*status->asInteger());
        if (const PlistValue* next = document.find("OnRequest"); next && next->asInteger())
            setting.onRequest = static_cast<int>(*next->asInteger());
        return setting;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Watches the status directory (and its parent, until the directory exists) on a thread of its own.
class FileManager final : public Manager {
public:
    explicit FileManager(std::shared_ptr<Requester> requester)
        : requester_(std::move(requester)), uid_(::getuid()), last_(read(uid_).status) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotify_ < 0 || wake_ < 0) throw PlatformError("Cannot watch the location status");
        addWatches();
        thread_ = startBackgroundThread([this] { run(); });
    }

    ~FileManager() override {
        // Set before the wake-up so that the thread sees it when poll() returns. The descriptors
        // are closed after the join because the thread uses them until it ends.
        stopping_ = true;
        signal();
        thread_.join();
        ::close(inotify_);
        ::close(wake_);
    }

    int authorizationStatus() override { return read(uid_).status; }

    void requestWhenInUseAuthorization() override {
        if (authorizationStatus() == notDetermined && requester_) requester_->request();
    }

    void setDelegate(std::function<void()> delegate) override {
        // run() holds this mutex while it calls the delegate, so a caller on another thread waits
        // here until a running call of the old delegate has ended.
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(delegate);
        if (delegate_) {
            // Makes the next pass of run() call the new delegate even when the status equals
            // last_.
            initial_ = true;
            signal();
        }
    }

private:
    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    // Repeated on each pass of run(): adding an existing watch just updates it. While the
    // directory is missing its watch fails, and the parent's watch reports the creation.
    // IN_MOVED_TO catches files renamed into place.
    void addWatches() {
        constexpr std::uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM;
        ::inotify_add_watch(inotify_, directory().parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        ::inotify_add_watch(inotify_, directory().c_str(), mask);
    }

    void drain(int fd) {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    void run() {
        while (!stopping_) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (stopping_) return;
            // Draining comes before the read, so a later change leaves a new event and causes
            // another pass. Watches are renewed before the read too, so a file created before its
            // directory was watched is still found.
            drain(inotify_);
            drain(wake_);
            addWatches();
            const int now = read(uid_).status;
            std::lock_guard lock(delegateMutex_);
            const bool changed = now != last_;
            last_ = now;
            if (delegate_ && (changed || initial_)) {
                initial_ = false;
                delegate_();
            }
        }
    }

    std::shared_ptr<Requester> requester_;
    const uid_t uid_;
    int last_;
    int inotify_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::recursive_mutex delegateMutex_;
    std::function<void()> delegate_;
    bool initial_ = false;
    std::thread thread_;
};

class SystemServicesRequester final : public Requester {
public:
    void request() override { services::send(PlistDict{{"op", "location.request"}}); }
};

} // namespace

std::shared_ptr<Requester> systemServicesRequester() { return std::make_shared<SystemServicesRequester>(); }

std::filesystem::path directory() { return path("/var/db/platform/location"); }

std::filesystem::path file(std::optional<uid_t> uid) {
    return directory() / ((uid ? std::to_string(*uid) : std::string("default")) + ".plist");
}

Setting read(uid_t uid) {
    // The user's file wins as a whole: an OnRequest missing there is not filled in from the
    // default.
    if (auto own = readFileSetting(file(uid))) return *own;
    if (auto fallback = readFileSetting(file(std::nullopt))) return *fallback;
    return {};
}

void write(std::optional<uid_t> uid, const Setting& setting) {
    if (::geteuid() != 0) throw PlatformError("The location status is changed by root only");
    if (::mkdir(directory().c_str(), 0755) != 0 && errno != EEXIST)
        throw PlatformError("Cannot create " + directory().string());
    PlistDict document{{"Status", setting.status}};
    if (setting.onRequest) document["OnRequest"] = *setting.onRequest;
    writeFileAtomically(file(uid), plist::toBinary(document), 0644);
}

bool answerRequest(uid_t uid) {
    // The setting may come from the default, but the answer goes to the user's own file. With a
    // default of status 0 and OnRequest 4, user 501 without a file gets 501.plist with 4 and 4,
    // and a second request returns false.
    Setting setting = read(uid);
    if (setting.status != notDetermined || !setting.onRequest) return false;
    setting.status = *setting.onRequest;
    write(uid, setting);
    return true;
}

std::unique_ptr<Manager> makeManager(std::shared_ptr<Requester> requester) {
    return std::make_unique<FileManager>(std::move(requester));
}

int MemoryManager::authorizationStatus() { return status_; }

void MemoryManager::requestWhenInUseAuthorization() {
    ++requests_;
    if (status_ == notDetermined && onRequest_) setStatus(*onRequest_);
}

void MemoryManager::setDelegate(std::function<void()> delegate) {
    delegate_ = std::move(delegate);
    if (delegate_) delegate_();
}

void MemoryManager::setStatus(int status) {
    // Stored before the call, so a delegate that asks for the status gets the new one.
    status_ = status;
    if (delegate_) delegate_();
}

} // namespace tarnvik::platform::location
