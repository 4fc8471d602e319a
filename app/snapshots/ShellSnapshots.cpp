// The main window in its states, the About panel and the quit alert, over a model fed by fixed
// answers.
#include "app/fixtures/EmptySettings.h"
#include "app/fixtures/FixtureModel.h"
#include "app/snapshots/Snapshots.h"

#include "app/model/AppModel.h"
#include "app/shell/ApplicationDelegate.h"
#include "app/shell/AppSettings.h"
#include "app/shell/ControllerView.h"
#include "app/shell/QuitCoordinator.h"
#include "app/shell/SettingsLink.h"
#include "platform/Workspace.h"
#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "platform/LoginItem.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QVBoxLayout>

namespace tarnvik::snapshots {
namespace {

// Service identifiers shared by three() and phases(): a record gets its phase only when both use
// the same string.
const std::string A = "1A000000-0000-4000-8000-000000000001";
const std::string B = "2B000000-0000-4000-8000-000000000002";
const std::string C = "3C000000-0000-4000-8000-000000000003";

// Answers each inventory request with a copy of current and ignores operations and control
// requests, so nothing the model asks for changes the picture.
class FixedBackend final : public ModelBackend {
public:
    Inventory inventory() override { return current; }
    std::map<std::string, bool> temporaryStatus() override { return {}; }
    void operate(const std::string&, const std::optional<Preferences>&) override {}
    void execute(const ControlRequest&) override {}
    Inventory current;
};

// Reports phases from a fixed table. Requests to connect are ignored, so a VPN asked to connect
// keeps the phase it had, which the connecting picture relies on.
class FixedConnections final : public VPNConnectionManaging {
public:
    VPNConnectionState state(const std::string& serviceID) override {
        // A service without an entry is reported as unavailable, not as disconnected, so a picture
        // has to list each VPN it wants shown as disconnected.
        const auto found = phases.find(serviceID);
        return {found == phases.end() ? VPNPhase::unavailable : found->second, std::nullopt};
    }
    void setConnected(bool, const std::string&) override {}
    std::unique_ptr<VPNConnectionObservation> observe(const std::vector<std::string>&,
                                                      VPNConnectionObservation::Changed) override {
        // No observation is made and the callback is dropped, so no change of phase is ever
        // announced from here.
        return nullptr;
    }
    std::map<std::string, VPNPhase> phases;
};

// Builds a record whose id and binding both come from the service identifier. An unsupported one
// gets another protocol label and no server.
VPNRecord vpn(const std::string& name, const std::string& service, bool supported = true) {
    VPNRecord r;
    r.id = "service:" + service;
    r.name = name;
    r.serviceID = service;
    r.supported = supported;
    r.protocol = supported ? "Cisco IPsec" : "Other VPN";
    // The server uses the name up to its first space: "Office VPN" has it at 6, which gives
    // "vpn.Office.example". Without a space find returns npos and substr takes the whole name.
    r.server = supported ? "vpn." + name.substr(0, name.find(' ')) + ".example" : "";
    r.binding.serviceIdentifier = service;
    return r;
}

// A model settled on fixed answers, and the main window's content over it.
class MainWindowPicture final : public QWidget {
public:
    // No inventory means the model is never refreshed and stays as it is before its first answer.
    // An empty Inventory is different: it is refreshed and settles on an answer without VPNs.
    explicit MainWindowPicture(std::optional<Inventory> inventory, std::map<std::string, VPNPhase> phases = {}) {
        backend_->current = inventory.value_or(Inventory{});
        // The answers are put in place before the refresh below, which is the point at which the
        // model asks for them.
        connections_->phases = std::move(phases);
        AppModel::Environment environment;
        environment.backend = backend_;
        environment.executor = executor_;
        environment.store = platform::makeMemoryDynamicStore();
        environment.mainQueue = queue_;
        // The clock takes its time from the manual queue, not from the system, so time in a
        // picture does not depend on how long rendering takes. The lambda holds its own share of
        // the queue.
        environment.clock = [queue = queue_] { return queue->now(); };
        // The connection controller and the model share one executor, so settle() runs the work of
        // both.
        model = std::make_unique<AppModel>(
            std::make_unique<VPNConnectionController>(connections_, VPNConnectionController::defaultTimeout, executor_),
            environment);
        if (inventory) {
            // Done before the view is created, so the view is built over a model that has already
            // settled.
            model->refresh();
            settle();
        }
        setWindowTitle("Tarnvik");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ControllerView(*model, [] {}, true, this);
        layout->addWidget(view);
    }
    // Runs both queues until a whole pass finds nothing, because work on one may add work to the
    // other. A pass that runs 2 and 1 gives 3 and is repeated; 0 + 0 ends it. The sum always runs
    // both, whereas || would skip the second when the first had work. Work that keeps queueing
    // itself would keep this from ending.
    void settle() {
        while (executor_->runAll() + queue_->runPending() > 0) {
        }
    }

    // Public, together with settle(), so that a snapshot can drive the model after the window is
    // built and then let the queued work run.
    std::unique_ptr<AppModel> model;
    ControllerView* view = nullptr;

private:
    std::shared_ptr<FixedBackend> backend_ = std::make_shared<FixedBackend>();
    std::shared_ptr<FixedConnections> connections_ = std::make_shared<FixedConnections>();
    std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::ManualQueue> queue_ = platform::ManualQueue::create("main");
};

// The main window with the keyboard on one of its controls: a connected VPN whose split routing can
// be switched for this connection, and one that is not connected.
class FocusedMainWindow final : public QWidget {
public:
    // The fixture is filled and refreshed first, then the view is built, and only then can pick
    // choose among its controls. focusOn shows the window, so this constructor already puts it on
    // the screen.
    explicit FocusedMainWindow(const std::function<QWidget*(ControllerView&)>& pick) {
        fixture_.add("Office VPN", office);
        fixture_.add("Lab VPN", home, true, "10.40.0.0/16");
        // The start is given relative to the fixture's uptime, so the connection's age stays the
        // same whatever that uptime is.
        fixture_.connect(office, fixture_.uptime() - 600);
        fixture_.split(office);
        fixture_.refresh();
        setWindowTitle("Tarnvik");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new ControllerView(fixture_.model(), [] {}, true, this);
        layout->addWidget(view_);
        focusOn(*this, pick(*view_));
    }
    // The view goes before the model it reads.
    ~FocusedMainWindow() override { delete view_; }

private:
    fixtures::FixtureModel fixture_;
    // Also a child of this widget, but QWidget deletes its children only after fixture_ is gone,
    // hence the delete in the destructor. Deleting a child takes it off its parent's list, so it
    // is not deleted twice.
    ControllerView* view_;
};

// The helper counts as running exactly when it is installed; no picture here needs the two to
// differ.
Inventory helper(std::vector<VPNRecord> vpns, bool installed = true, bool needsUpdate = false) {
    Inventory inventory;
    inventory.vpns = std::move(vpns);
    inventory.installed = installed;
    inventory.running = installed;
    inventory.needsUpdate = needsUpdate;
    return inventory;
}

std::vector<VPNRecord> three() { return {vpn("Office VPN", A), vpn("Lab VPN", B), vpn("Partner VPN", C, false)}; }
std::map<std::string, VPNPhase> phases() {
    return {{A, VPNPhase::connected}, {B, VPNPhase::disconnected}, {C, VPNPhase::disconnected}};
}

// Makes the panel through the application delegate, then returns a copy of it. The delegate is
// static and is built on the first call only; a later call fills a new environment but does not
// use it.
std::unique_ptr<QWidget> about() {
    // The delegate's own panel, over doubles that touch nothing.
    static auto executor = std::make_shared<ManualExecutor>();
    ApplicationDelegate::Environment environment;
    environment.executor = executor;
    environment.defaults = std::make_shared<MemoryUserDefaults>();
    environment.model = [] { return std::make_unique<AppModel>(nullptr, AppModel::Environment{
        std::make_shared<FixedBackend>(), executor, platform::makeMemoryDynamicStore(),
        platform::ManualQueue::create("main")}); };
    environment.settings = [](Executor& e, std::shared_ptr<UserDefaults> d) {
        // The settings keep a pointer to the dock, so it must outlive this lambda.
        static MemoryDock dock;
        return std::make_unique<AppSettings>(e, std::make_shared<RecordingWorkspace>(), std::move(d),
                                             std::make_shared<platform::MemoryLoginItem>(),
                                             [](bool) { return true; }, AppSettings::PresentationOperation{}, &dock);
    };
    environment.settingsNavigation = EmptySettings::factory();
    static auto delegate = std::make_unique<ApplicationDelegate>(std::move(environment));
    // Has to come before aboutPanel(), whose result is read straight away.
    delegate->showAbout();
    QMessageBox* panel = delegate->aboutPanel();
    // The caller owns and destroys the widget it receives, while the panel belongs to the
    // delegate, so the title, icon and text are copied into a new box.
    auto copy = std::make_unique<QMessageBox>();
    copy->setWindowTitle(panel->windowTitle());
    copy->setIconPixmap(panel->iconPixmap());
    // Makes the copied text be read as markup rather than leaving Qt to guess the format.
    copy->setTextFormat(Qt::RichText);
    copy->setText(panel->text());
    copy->setStandardButtons(QMessageBox::Ok);
    panel->hide();
    return copy;
}

std::unique_ptr<QWidget> quitDialog(bool checked) {
    std::unique_ptr<QMessageBox> box(QuitDialog::make(nullptr));
    // The unique_ptr owns the box. Were it also deleted on close, closing it would leave the
    // pointer dangling.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->checkBox()->setChecked(checked);
    return box;
}

} // namespace

std::vector<Snapshot> shellSnapshots() {
    return {
        {"main-window-checking", [] { return std::make_unique<MainWindowPicture>(std::nullopt); }},
        {"main-window-error",
         [] {
             auto w = std::make_unique<MainWindowPicture>(std::nullopt);
             // Set after the view exists, so the message reaches the view as a change in the
             // model.
             w->model->setError("Autostart could not be changed: Previous login registration could not be removed.");
             return w;
         }},
        {"main-window-no-vpns-install-helper", [] { return std::make_unique<MainWindowPicture>(helper({}, false)); }},
        {"main-window-list", [] { return std::make_unique<MainWindowPicture>(helper(three()), phases()); }},
        {"main-window-update-helper",
         [] { return std::make_unique<MainWindowPicture>(helper(three(), true, true), phases()); }},
        {"main-window-five-vpns",
         [] {
             auto vpns = three();
             vpns.push_back(vpn("Home VPN", "4D000000-0000-4000-8000-000000000004"));
             vpns.push_back(vpn("Backup VPN", "5E000000-0000-4000-8000-000000000005"));
             auto p = phases();
             // The identifiers repeat those given to vpn() above; without these entries both VPNs
             // would show as unavailable.
             p["4D000000-0000-4000-8000-000000000004"] = VPNPhase::disconnected;
             return std::make_unique<MainWindowPicture>(helper(vpns), p);
         }},
        {"main-window-long-names",
         [] {
             // Names that strain the layout: a long sentence, 100000 letters with no place to
             // break, and markup with a right-to-left override, after which "gnp.exe" can read as
             // "exe.png". The second has no space, so its server holds the whole name too: 4 +
             // 100000 + 8 = 100012 characters.
             std::vector<VPNRecord> vpns{vpn("Branch office of the northern region, second floor, building C", A),
                                         vpn(std::string(100000, 'W'), B), vpn("<b>Office</b> \u202Egnp.exe", C)};
             return std::make_unique<MainWindowPicture>(
                 helper(vpns), std::map<std::string, VPNPhase>{{A, VPNPhase::connected}, {B, VPNPhase::connected},
                                                               {C, VPNPhase::disconnected}});
         }},
        {"main-window-connecting",
         [] {
             auto w = std::make_unique<MainWindowPicture>(helper(three()), phases());
             // FixedConnections ignores the request and goes on reporting B as disconnected, so
             // the attempt is still pending when the picture is taken.
             w->model->vpnControl().setConnected(true, B);
             w->settle();
             return w;
         }},
        {"main-window-quitting",
         [] {
             auto w = std::make_unique<MainWindowPicture>(helper(three()), phases());
             w->model->suspendForQuit();
             // Runs the work queued by the suspension, so the picture shows its result.
             w->settle();
             return w;
         }},
        {"main-window-focus-row",
         [] { return std::make_unique<FocusedMainWindow>([](ControllerView& v) { return v.rowButtons().at(1); }); }},
        {"main-window-focus-switch",
         [] { return std::make_unique<FocusedMainWindow>([](ControllerView& v) { return v.switches().at(0); }); }},
        {"about-panel", about},
        {"quit-dialog", [] { return quitDialog(false); }},
        {"quit-dialog-do-not-ask", [] { return quitDialog(true); }},
    };
}

} // namespace tarnvik::snapshots
