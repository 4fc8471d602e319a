// The editor page: a new VPN, an installed VPN, saved secrets that could not be read, each message a
// save reports (with the controls it is about in sight), the probe URL's message, and each phase of
// the installation.

#include "app/authoring/VPNCreation.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/editor/DomainList.h"
#include "app/editor/VPNCreationView.h"
#include "app/fixtures/OfficeDraft.h"
#include "app/model/ModelDoubles.h"
#include "app/snapshots/Snapshots.h"
#include "routing/HelperError.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include <coroutine>

namespace tarnvik::snapshots {
namespace {

// Takes the place of the system's profile installation. A staged profile is kept as text, nothing
// is written to disk, and the returned path names no real file. Opening the installer reports
// success but installs nothing; a scene decides through Page::installed whether macOS then lists
// the VPN.
class MemoryInstaller final : public VPNProfileInstalling {
public:
    // Empty until a save stages a profile. Page reads it back as the installed definition and
    // builds the listed record from it.
    std::string staged;
    std::filesystem::path stage(const std::string& profile) override {
        staged = profile;
        return "/staged/VPN.mobileconfig";
    }
    bool openInstaller(const std::filesystem::path&) override { return true; }
    void openSettings() override {}
    void remove(const std::filesystem::path&) override {}
};

// A registration the picture shows running; it ends, refused, with the stage.
struct PendingRegistration {
    // Null while nothing waits. There is room for one handle, so one registration at a time may be
    // suspended here.
    std::coroutine_handle<> waiting;
    bool finished = false;

    // What the registration awaits. It refers to this object: the task copies what it awaits, and
    // a copy would keep the waiting registration where the end of the stage never finds it.
    struct Wait {
        PendingRegistration* pending;
        // Once the stage is ending, a new wait does not suspend but goes straight to the throw in
        // await_resume.
        bool await_ready() const noexcept { return pending->finished; }
        void await_suspend(std::coroutine_handle<> handle) { pending->waiting = handle; }
        void await_resume() const {
            // Throwing lets the resumed coroutine unwind and release its frame instead of carrying
            // on as if registered.
            if (pending->finished) throw HelperError("The snapshot has ended.");
        }
    };
    Wait wait() { return Wait{this}; }
};

// How the callbacks handed to the controller end: by returning, by throwing, or by staying
// suspended until the page is destroyed.
enum class Registration { succeeds, fails, pending };

// The office VPN with a longer password and a domain written with its leading dot.
VPNCreationDraft officeDraft() {
    VPNCreationDraft draft = fixtures::splitOfficeDraft();
    draft.password = "password";
    draft.domains = "corp.example\n.lab.example";
    return draft;
}

// Makes the record macOS would list for a profile. The identifiers are taken from the profile
// itself, so the record can be matched with it; the other values are fixed. The name is passed
// separately because a listing may differ from the draft. The profile must hold at least one
// payload, and the dereferences rely on each entry having the expected type.
VPNRecord recordFor(const std::string& profile, const std::string& name) {
    const PlistDict root = VPNDefinition::dictionary(profile);
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    VPNRecord record;
    // A profile identifier "a.b" with payload UUID "U1" gives "profile:a.b:U1".
    record.id = "profile:" + *root.at("PayloadIdentifier").asString() + ":" + *payload.at("PayloadUUID").asString();
    record.name = name;
    // One fixed value is enough, since a page lists at most one record made here.
    record.serviceID = "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10";
    record.server = "vpn.example.com";
    record.supported = true;
    record.protocol = "Cisco IPsec";
    record.binding.profileIdentifier = *root.at("PayloadIdentifier").asString();
    record.binding.vpnPayloadUUID = *payload.at("PayloadUUID").asString();
    return record;
}

// Reads a profile back as the source of an installed VPN. The draft is parsed from the profile
// text and stripped of its secrets, so an edit starts without them, while the definition keeps the
// text itself.
VPNDefinitionSource sourceFor(const std::string& profile) {
    const PlistDict root = VPNDefinition::dictionary(profile);
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    VPNDefinitionSource source;
    VPNCreationDraft draft = VPNDefinition::readProfile(profile).first.front().draft;
    draft.clearSecrets();
    source.definition = VPNDefinition{draft, profile, true};
    // Positional: identifier and UUID of the profile, then identifier and UUID of its payload. All
    // four are strings, so a swapped pair would still compile.
    source.identity = VPNProfileIdentity{*root.at("PayloadIdentifier").asString(), *root.at("PayloadUUID").asString(),
                                         *payload.at("PayloadIdentifier").asString(),
                                         *payload.at("PayloadUUID").asString()};
    source.canUpdate = true;
    return source;
}

// Events can queue executor steps and those steps can post events, so the two take turns. The
// count is fixed rather than run until idle, which also ends for a page whose registration stays
// pending; a chain needing more than twenty turns would be left unfinished.
void settle(ManualExecutor& executor) {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        executor.runAll();
    }
}

// A window with the model, the controller and the page, owning what they work with.
class Page : public QWidget {
public:
    // Leaves the page without a view: a scene calls open() next, when its own changes to the
    // backend or the Keychain answer are in place.
    explicit Page(Registration registration = Registration::succeeds) : registration_(registration) {
        setFixedSize(620, 900);
        // Set before the first refresh, so the model's first snapshot already has the helper
        // installed.
        backend->answer.installed = true;
        model = fixedModel(backend);
        model->refresh();
        // The snapshot arrives while events are processed. After five seconds the page goes on
        // without one rather than hanging the run.
        QElapsedTimer waited;
        waited.start();
        while (!model->snapshot() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ~Page() override {
        // Must go before the members: left to the QWidget destructor, the view would outlive the
        // model and controller it works with. Before open() this deletes null, which does nothing.
        delete view;
        if (pending.waiting) {
            // Set before resuming, since await_resume throws only when it is true. The exchange
            // empties the handle first, so the coroutine cannot be resumed twice; never resuming
            // it would leave its frame allocated.
            pending.finished = true;
            std::exchange(pending.waiting, {}).resume();
        }
    }

    // Builds the controller with its callbacks, then the view over it, and shows the page. Call it
    // once per page and before the other steps: it installs the widget's only layout and sets
    // creation and view, which those steps dereference. Without arguments it opens a new VPN.
    void open(std::optional<VPNDefinition> definition = std::nullopt, std::optional<VPNRecord> target = std::nullopt,
              std::optional<VPNDefinitionSource> source = std::nullopt) {
        // An installed VPN reads back as the profile that was staged for it.
        auto readSource = [this, source](const VPNRecord&) {
            // Before any save the source given to open() answers, or an empty one for a new VPN;
            // afterwards the staged profile takes precedence.
            if (installer->staged.empty()) return source.value_or(VPNDefinitionSource{});
            return sourceFor(installer->staged);
        };
        // Reads the backend directly, so the controller sees a changed answer at once, without a
        // refresh of the model.
        auto readInventory = [this] { return backend->answer; };
        // Looked up at each call, whichever reference or kind is asked for, so a scene can replace
        // the answer beforehand.
        auto credentials = [this](const std::optional<std::string>&, VPNCredentialKind) { return keychain; };
        // One outcome serves all three callbacks below. A coroutine lambda reads its captures from
        // the closure object, not from its own frame, so the copy of done inside each callback has
        // to live as long as a registration is suspended.
        auto done = [this]() -> QCoro::Task<> {
            if (registration_ == Registration::fails) throw HelperError("The helper could not be reached.");
            // Suspends here for the rest of the page's life; the destructor resumes it into an
            // exception.
            if (registration_ == Registration::pending) co_await pending.wait();
        };
        creation = VPNCreationController::create(
            executor, installer, std::move(definition), std::move(target), std::move(source), readSource, readInventory,
            [done](VPNRecord) { return done(); }, credentials,
            [done](VPNRecord, std::optional<VPNSetting>, std::string) { return done(); },
            [done](VPNSetting) { return done(); });
        view = new VPNCreationView(creation, *model, [] {}, {}, this);
        view->activate = [] {};
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        show();
        settle(executor);
    }

    void save() {
        // Qt ignores click() on a disabled button, so a draft that may not be saved leaves the
        // page in editing.
        view->saveButton()->click();
        settle(executor);
    }

    // macOS and the helper as the model reads them next.
    void inventory(const std::function<void(Inventory&)>& change) {
        // The backend changes first, so the refresh reads the new answer.
        change(backend->answer);
        model->refresh();
        QElapsedTimer waited;
        waited.start();
        // Compares only the number of VPNs and the installed flag. Going from no VPN to one is
        // waited for; a change that leaves both alone, such as a new name, would pass as already
        // arrived.
        auto current = [this] {
            return model->snapshot() && model->snapshot()->vpns.size() == backend->answer.vpns.size() &&
                   model->snapshot()->installed == backend->answer.installed;
        };
        while (!current() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
        settle(executor);
    }

    // Scrolls the form until the control is in sight.
    void reveal(QWidget* control) {
        // Keeps 40 pixels clear above or below the control, so it does not sit right at the edge.
        // The control must lie inside the scrolled form.
        view->findChild<QScrollArea*>()->ensureWidgetVisible(control, 0, 40);
        settle(executor);
    }

    void openExclusionRules() {
        view->exclusionsHeader()->click();
        settle(executor);
    }

    // macOS lists the staged profile's VPN.
    void installed(const std::string& name) {
        // Needs a save first, because the record is built from the staged profile. The name is
        // free, so a listing can differ from what was typed.
        backend->answer.vpns = {recordFor(installer->staged, name)};
        // Handed to the controller directly instead of waiting for the model to read it.
        creation->observe(backend->answer);
        settle(executor);
    }

    // Shared with the model and read by the controller's callbacks, so one change to answer
    // reaches both.
    std::shared_ptr<FixedInventoryBackend> backend = std::make_shared<FixedInventoryBackend>();
    std::unique_ptr<AppModel> model;
    // Declared before the controller that is created with it, and so destroyed after it.
    ManualExecutor executor;
    std::shared_ptr<MemoryInstaller> installer = std::make_shared<MemoryInstaller>();
    std::shared_ptr<VPNCreationController> creation;
    // Null until open(). It is a child of the page, yet deleted by hand in the destructor for the
    // sake of order.
    VPNCreationView* view = nullptr;
    // Part of the page, so its destructor can find and end a registration that still waits.
    PendingRegistration pending;
    // By default each secret asked for is found and reads "kept".
    VPNCredentialResult keychain{VPNCredentialResult::Kind::value, "kept"};

private:
    Registration registration_;
};

// Wraps steps into a scene that gets a fresh page on each run, so no scene sees another's state.
// The steps must call open() themselves.
Snapshot editing(std::string name, std::function<void(Page&)> steps) {
    return {std::move(name), [steps] {
        auto page = std::make_unique<Page>();
        steps(*page);
        // Lets steps end on a click or a signal without settling on their own.
        settle(page->executor);
        return std::unique_ptr<QWidget>(std::move(page));
    }};
}

// A save that the draft fails with one message; before runs on the opened page, after shows the
// controls the message is about.
Snapshot refused(std::string name, std::function<void(VPNCreationDraft&)> change,
                 std::function<void(Page&)> after = {}, std::function<void(Page&)> before = {}) {
    return editing(std::move(name), [change, after, before](Page& page) {
        page.open();
        // Runs before the draft is set, so a changed inventory is already known when the draft is
        // checked and saved.
        if (before) before(page);
        // Starts from a complete draft, so what is refused comes from the one change or from the
        // inventory set up by before.
        VPNCreationDraft draft = officeDraft();
        change(draft);
        page.creation->setDraft(draft);
        // The view has to take in the draft before the click, as the state of "Save" depends on
        // it.
        settle(page.executor);
        page.save();
        if (after) after(page);
    });
}

// An installed VPN whose secrets are saved in the Keychain.
struct InstalledOffice {
    VPNDefinitionSource source;
    VPNRecord record;
};

// The secrets are cleared before the profile is generated, so neither the draft nor the profile
// holds them.
InstalledOffice installedOffice() {
    VPNCreationDraft stored = officeDraft();
    stored.clearSecrets();
    const std::string profile = stored.prepare({}, false, false).data;
    InstalledOffice office;
    office.source.definition = VPNDefinition{stored, profile, true};
    office.source.canUpdate = true;
    // Reports both secrets as saved, with a reference for each in the same order, though the draft
    // has none. A copy therefore has to fetch them through the page's credentials callback.
    office.source.credentials = {true, true};
    office.source.credentialReferences = {std::string("secret-ref"), std::string("password-ref")};
    office.record = recordFor(profile, "Office");
    return office;
}

void openInstalledOffice(Page& page) {
    const InstalledOffice office = installedOffice();
    // Listed before the page opens, so the controller finds the VPN from its first inventory read.
    page.backend->answer.vpns = {office.record};
    page.open(office.source.definition, office.record, office.source);
}

// A copy of the installed VPN needs its saved secrets, which the Keychain does not give.
Snapshot secretsNotRead(std::string name, VPNCredentialResult answer) {
    return editing(std::move(name), [answer](Page& page) {
        // Replaces the default answer before the page opens and anything can ask for a secret.
        page.keychain = answer;
        openInstalledOffice(page);
        page.view->createCopy()->click();
        settle(page.executor);
        page.save();
    });
}

// The save of the office VPN in one of its phases; listed: macOS lists it, under listedName.
Snapshot phase(std::string name, Registration registration, bool update, bool listed,
               std::string listedName = "Office") {
    return {std::move(name), [registration, update, listed, listedName] {
        auto page = std::make_unique<Page>(registration);
        // An update needs an installed VPN to start from. Unlike installedOffice, this source
        // carries the profile's identity and reports no saved secrets, which is why they are typed
        // in below.
        if (update) {
            VPNCreationDraft stored = officeDraft();
            stored.clearSecrets();
            const std::string profile = stored.prepare({}, false, false).data;
            VPNDefinitionSource source;
            source.definition = VPNDefinition{stored, profile, true};
            const PlistDict root = VPNDefinition::dictionary(profile);
            const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
            source.identity = VPNProfileIdentity{*root.at("PayloadIdentifier").asString(),
                                                 *root.at("PayloadUUID").asString(),
                                                 *payload.at("PayloadIdentifier").asString(),
                                                 *payload.at("PayloadUUID").asString()};
            source.canUpdate = true;
            const VPNRecord record = recordFor(profile, "Office");
            page->backend->answer.vpns = {record};
            page->open(source.definition, record, source);
            // Starts from the controller's draft to keep what it read from the source, then
            // supplies the cleared secrets and sets the DNS server.
            VPNCreationDraft draft = page->creation->draft();
            draft.sharedSecret = "secret";
            draft.password = "password";
            draft.dnsServers = "10.20.0.54";
            page->creation->setDraft(draft);
        } else {
            page->open();
            page->creation->setDraft(officeDraft());
        }
        settle(page->executor);
        page->save();
        // Unlisted, the save goes on waiting for macOS. Once listed, it moves to the registration,
        // whose outcome decides the last phase.
        if (listed) page->installed(listedName);
        settle(page->executor);
        // Out of editing the page takes only the height it needs, as the window fits it.
        page->setFixedHeight(page->view->sizeHint().height());
        // The new height is applied before the picture is taken.
        settle(page->executor);
        return std::unique_ptr<QWidget>(std::move(page));
    }};
}

} // namespace

// Lists the scenes in the order of their pictures. Each entry only stores closures; a page is
// built when the scene is run.
std::vector<Snapshot> editorPageSnapshots() {
    std::vector<Snapshot> out;
    out.push_back(editing("editor-new-vpn", [](Page& page) { page.open(); }));
    out.push_back(editing("editor-on-demand-open", [](Page& page) {
        page.open();
        VPNCreationDraft draft = officeDraft();
        draft.onDemand = true;
        draft.excludedSSIDs = "Home WLAN";
        page.creation->setDraft(draft);
        // The exclusions header is clicked only after the view has taken in a draft with on demand
        // switched on.
        settle(page.executor);
        page.view->exclusionsHeader()->click();
    }));
    out.push_back(editing("editor-probe-url-message", [](Page& page) {
        page.open();
        VPNCreationDraft draft = officeDraft();
        draft.onDemand = true;
        page.creation->setDraft(draft);
        settle(page.executor);
        page.view->exclusionsHeader()->click();
        settle(page.executor);
        // Plays a user's edit: focus in the field, new text, then focus elsewhere.
        page.view->probeURL()->setFocus();
        // Unfit in several ways at once: an ftp scheme, a user name and a fragment.
        page.view->probeURL()->setText("ftp://user@intranet.invalid/#top");
        // setText does not emit textEdited, which Qt keeps for typing, so the signal is sent by
        // hand.
        emit page.view->probeURL()->textEdited(page.view->probeURL()->text());
        // Takes the focus off the field, as when typing is finished. "Save" is not clicked, so the
        // message comes from the field alone.
        page.view->saveButton()->setFocus();
    }));
    out.push_back(editing("editor-installed-vpn", [](Page& page) {
        openInstalledOffice(page);
        // The default Keychain answer applies, so the copy gets both secrets.
        page.view->createCopy()->click();
    }));
    out.push_back(secretsNotRead("editor-secrets-not-granted", VPNCredentialResult::denied()));
    out.push_back(secretsNotRead("editor-secrets-unavailable", VPNCredentialResult::unavailable()));
    // Scrolls to the list, because its message can lie below the visible part of the form.
    auto domainList = [](Page& page) { page.reveal(page.view->findChild<DomainList*>()); };
    auto exclusionRules = [](Page& page) { page.openExclusionRules(); };
    out.push_back(refused("editor-message-name-too-long", [](VPNCreationDraft& d) { d.name = std::string(129, 'N'); }));
    out.push_back(refused("editor-message-server", [](VPNCreationDraft& d) { d.server = "https://vpn.example.com:443"; }));
    // An IPv4 prefix has at most 32 bits.
    out.push_back(refused("editor-message-subnet", [](VPNCreationDraft& d) { d.subnet = "10.20.0.0/33"; }));
    out.push_back(refused("editor-message-subnet-host-address", [](VPNCreationDraft& d) { d.subnet = "10.20.0.5/16"; }));
    out.push_back(refused("editor-message-split-without-subnet", [](VPNCreationDraft& d) { d.subnet.clear(); }));
    // Without a shared secret, or on demand without a password, "Save" stays disabled and no message shows.
    out.push_back(refused("editor-without-shared-secret", [](VPNCreationDraft& d) { d.sharedSecret.clear(); }));
    out.push_back(refused("editor-message-domains-without-dns", [](VPNCreationDraft& d) { d.dnsServers.clear(); }));
    out.push_back(refused("editor-message-on-demand-without-domains", [](VPNCreationDraft& d) {
        d.domains.clear();
        d.dnsServers.clear(); // servers without domains would be refused first
        d.onDemand = true;
    }, [](Page& page) { page.reveal(page.view->onDemand()); }));
    out.push_back(refused("editor-on-demand-without-password", [](VPNCreationDraft& d) {
        d.password.clear();
        d.onDemand = true;
    }));
    out.push_back(refused("editor-message-wlan-names", [](VPNCreationDraft& d) {
        d.onDemand = true;
        // The same name twice. The exclusion rules are opened afterwards, so the rows are in sight
        // with the message.
        d.excludedSSIDs = "Home\nHome";
    }, exclusionRules));
    out.push_back(refused("editor-message-domains", [](VPNCreationDraft& d) { d.domains = "*.corp.example"; }));
    // The list marks both rows, so "Save" and "Export…" stay disabled.
    out.push_back(refused("editor-duplicate-domain-rows", [](VPNCreationDraft& d) {
        // Rows one and three are equal.
        d.domains = "corp.example\nlab.example\ncorp.example";
    }, domainList));
    // The draft is left unchanged; the refusal comes from a listed VPN put into the inventory
    // before the save.
    out.push_back(refused("editor-message-duplicate-name", [](VPNCreationDraft&) {}, {}, [](Page& page) {
        page.inventory([](Inventory& inventory) {
            VPNRecord listed;
            listed.id = "listed-office";
            listed.name = "office";
            listed.serviceID = office;
            inventory.vpns = {listed};
        });
    }));
    // Reverts the installed flag that the page's constructor sets, again with an unchanged draft.
    out.push_back(refused("editor-message-helper-needed", [](VPNCreationDraft&) {}, {},
                          [](Page& page) { page.inventory([](Inventory& inventory) { inventory.installed = false; }); }));
    out.push_back(refused("editor-message-username", [](VPNCreationDraft& d) { d.username.clear(); }));
    // The same address twice in one list.
    out.push_back(refused("editor-message-dns-servers", [](VPNCreationDraft& d) { d.dnsServers = "10.20.0.53, 10.20.0.53"; }));
    out.push_back(refused("editor-message-dns-outside-subnet", [](VPNCreationDraft& d) { d.dnsServers = "10.30.0.53"; }));
    out.push_back(refused("editor-message-dns-without-domains", [](VPNCreationDraft& d) { d.domains.clear(); },
                          domainList));
    // Asks to exclude the target DNS while there is no server to exclude. Split is off too; with
    // it on, missing servers are the case of "editor-message-domains-without-dns" above.
    out.push_back(refused("editor-message-target-dns", [](VPNCreationDraft& d) {
        d.dnsServers.clear();
        d.splitEnabled = false;
        d.onDemand = true;
        d.setExcludeTargetDNS(true);
    }, exclusionRules));
    // The same URL as in the field's own scene, but set through the draft, so it is the save that
    // reports it.
    out.push_back(refused("editor-message-probe-url", [](VPNCreationDraft& d) {
        d.onDemand = true;
        d.setExclusionProbeURL("ftp://user@intranet.invalid/#top");
    }, exclusionRules));
    out.push_back(refused("editor-message-profile-information",
                          [](VPNCreationDraft& d) { d.organization = std::string(1025, 'O'); }));
    // Not listed, so the save stops at waiting for macOS, here for a new VPN and next for an
    // update.
    out.push_back(phase("progress-waiting-new", Registration::succeeds, false, false));
    out.push_back(phase("progress-waiting-update", Registration::succeeds, true, false));
    // Listed, with a registration that never returns while the page lives, which holds the page in
    // this phase.
    out.push_back(phase("progress-registering", Registration::pending, false, true));
    // The VPN is listed but the helper call throws, so it is installed without its routing.
    out.push_back(phase("progress-needs-routing", Registration::fails, false, true));
    out.push_back(phase("progress-complete-new", Registration::succeeds, false, true));
    // A name given by another program is shown as written, its overrides ending with it.
    out.push_back(phase("progress-complete-outside-name", Registration::succeeds, false, true,
                        "<b>Office</b> \u202Egnp.exe for the 2nd floor"));
    return out;
}

} // namespace tarnvik::snapshots
