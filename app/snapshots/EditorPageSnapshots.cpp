// The editor page: a new VPN, an installed VPN, each message a save reports, the probe URL's
// message, and each phase of the installation.

#include "app/authoring/VPNCreation.h"
#include "app/authoring/VPNProfileGeneration.h"
#include "app/editor/VPNCreationView.h"
#include "app/model/ModelDoubles.h"
#include "app/snapshots/Snapshots.h"
#include "routing/HelperError.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>

#include <coroutine>

namespace tarnvik::snapshots {
namespace {

class MemoryInstaller final : public VPNProfileInstalling {
public:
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
    std::coroutine_handle<> waiting;
    bool finished = false;

    // What the registration awaits. It refers to this object: the task copies what it awaits, and
    // a copy would keep the waiting registration where the end of the stage never finds it.
    struct Wait {
        PendingRegistration* pending;
        bool await_ready() const noexcept { return pending->finished; }
        void await_suspend(std::coroutine_handle<> handle) { pending->waiting = handle; }
        void await_resume() const {
            if (pending->finished) throw HelperError("The snapshot has ended.");
        }
    };
    Wait wait() { return Wait{this}; }
};

enum class Registration { succeeds, fails, pending };

VPNCreationDraft officeDraft() {
    VPNCreationDraft draft;
    draft.name = "Office";
    draft.server = "vpn.example.com";
    draft.group = "staff";
    draft.username = "ada";
    draft.sharedSecret = "secret";
    draft.password = "password";
    draft.subnet = "10.20.0.0/16";
    draft.splitEnabled = true;
    draft.dnsServers = "10.20.0.53";
    draft.domains = "corp.example\n.lab.example";
    return draft;
}

VPNRecord recordFor(const std::string& profile, const std::string& name) {
    const PlistDict root = VPNDefinition::dictionary(profile);
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    VPNRecord record;
    record.id = "profile:" + *root.at("PayloadIdentifier").asString() + ":" + *payload.at("PayloadUUID").asString();
    record.name = name;
    record.serviceID = "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10";
    record.server = "vpn.example.com";
    record.supported = true;
    record.protocol = "Cisco IPsec";
    record.binding.profileIdentifier = *root.at("PayloadIdentifier").asString();
    record.binding.vpnPayloadUUID = *payload.at("PayloadUUID").asString();
    return record;
}

VPNDefinitionSource sourceFor(const std::string& profile) {
    const PlistDict root = VPNDefinition::dictionary(profile);
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    VPNDefinitionSource source;
    VPNCreationDraft draft = VPNDefinition::readProfile(profile).first.front().draft;
    draft.clearSecrets();
    source.definition = VPNDefinition{draft, profile, true};
    source.identity = VPNProfileIdentity{*root.at("PayloadIdentifier").asString(), *root.at("PayloadUUID").asString(),
                                         *payload.at("PayloadIdentifier").asString(),
                                         *payload.at("PayloadUUID").asString()};
    source.canUpdate = true;
    return source;
}

void settle(ManualExecutor& executor) {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        executor.runAll();
    }
}

// A window with the model, the controller and the page, owning what they work with.
class Page : public QWidget {
public:
    explicit Page(Registration registration = Registration::succeeds) : registration_(registration) {
        setFixedSize(620, 900);
        backend->answer.installed = true;
        model = fixedModel(backend);
        model->refresh();
        QElapsedTimer waited;
        waited.start();
        while (!model->snapshot() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ~Page() override {
        delete view;
        if (pending.waiting) {
            pending.finished = true;
            std::exchange(pending.waiting, {}).resume();
        }
    }

    void open(std::optional<VPNDefinition> definition = std::nullopt, std::optional<VPNRecord> target = std::nullopt,
              std::optional<VPNDefinitionSource> source = std::nullopt) {
        // An installed VPN reads back as the profile that was staged for it.
        auto readSource = [this, source](const VPNRecord&) {
            if (installer->staged.empty()) return source.value_or(VPNDefinitionSource{});
            return sourceFor(installer->staged);
        };
        auto readInventory = [this] { return backend->answer; };
        auto credentials = [](const std::optional<std::string>&, VPNCredentialKind) {
            return VPNCredentialResult{VPNCredentialResult::Kind::value, "kept"};
        };
        auto done = [this]() -> QCoro::Task<> {
            if (registration_ == Registration::fails) throw HelperError("The helper could not be reached.");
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
        view->saveButton()->click();
        settle(executor);
    }

    // macOS lists the staged profile's VPN.
    void installed(const std::string& name) {
        backend->answer.vpns = {recordFor(installer->staged, name)};
        creation->observe(backend->answer);
        settle(executor);
    }

    std::shared_ptr<FixedInventoryBackend> backend = std::make_shared<FixedInventoryBackend>();
    std::unique_ptr<AppModel> model;
    ManualExecutor executor;
    std::shared_ptr<MemoryInstaller> installer = std::make_shared<MemoryInstaller>();
    std::shared_ptr<VPNCreationController> creation;
    VPNCreationView* view = nullptr;
    PendingRegistration pending;

private:
    Registration registration_;
};

Snapshot editing(std::string name, std::function<void(Page&)> steps) {
    return {std::move(name), [steps] {
        auto page = std::make_unique<Page>();
        steps(*page);
        settle(page->executor);
        return std::unique_ptr<QWidget>(std::move(page));
    }};
}

// A save that the draft fails with one message.
Snapshot refused(std::string name, std::function<void(VPNCreationDraft&)> change) {
    return editing(std::move(name), [change](Page& page) {
        page.open();
        VPNCreationDraft draft = officeDraft();
        change(draft);
        page.creation->setDraft(draft);
        settle(page.executor);
        page.save();
    });
}

Snapshot phase(std::string name, Registration registration, bool update, bool listed) {
    return {std::move(name), [registration, update, listed] {
        auto page = std::make_unique<Page>(registration);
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
        if (listed) page->installed("Office");
        settle(page->executor);
        // Out of editing the page takes only the height it needs, as the window fits it.
        page->setFixedHeight(page->view->sizeHint().height());
        settle(page->executor);
        return std::unique_ptr<QWidget>(std::move(page));
    }};
}

} // namespace

std::vector<Snapshot> editorPageSnapshots() {
    std::vector<Snapshot> out;
    out.push_back(editing("editor-new-vpn", [](Page& page) { page.open(); }));
    out.push_back(editing("editor-on-demand-open", [](Page& page) {
        page.open();
        VPNCreationDraft draft = officeDraft();
        draft.onDemand = true;
        draft.excludedSSIDs = "Home WLAN";
        page.creation->setDraft(draft);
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
        page.view->probeURL()->setFocus();
        page.view->probeURL()->setText("ftp://user@intranet.invalid/#top");
        emit page.view->probeURL()->textEdited(page.view->probeURL()->text());
        page.view->saveButton()->setFocus();
    }));
    out.push_back(editing("editor-installed-vpn", [](Page& page) {
        VPNCreationDraft stored = officeDraft();
        stored.clearSecrets();
        const std::string profile = stored.prepare({}, false, false).data;
        VPNDefinitionSource source;
        source.definition = VPNDefinition{stored, profile, true};
        source.canUpdate = true;
        source.credentials = {true, true};
        source.credentialReferences = {std::string("secret-ref"), std::string("password-ref")};
        const VPNRecord record = recordFor(profile, "Office");
        page.backend->answer.vpns = {record};
        page.open(source.definition, record, source);
        page.view->createCopy()->click();
    }));
    out.push_back(refused("editor-message-name-too-long", [](VPNCreationDraft& d) { d.name = std::string(129, 'N'); }));
    out.push_back(refused("editor-message-server", [](VPNCreationDraft& d) { d.server = "https://vpn.example.com:443"; }));
    out.push_back(refused("editor-message-subnet", [](VPNCreationDraft& d) { d.subnet = "10.20.0.0/33"; }));
    out.push_back(refused("editor-message-split-without-subnet", [](VPNCreationDraft& d) { d.subnet.clear(); }));
    out.push_back(refused("editor-message-shared-secret", [](VPNCreationDraft& d) { d.sharedSecret.clear(); }));
    out.push_back(refused("editor-message-domains-without-dns", [](VPNCreationDraft& d) { d.dnsServers.clear(); }));
    out.push_back(refused("editor-message-on-demand-without-domains", [](VPNCreationDraft& d) {
        d.domains.clear();
        d.onDemand = true;
    }));
    out.push_back(refused("editor-message-on-demand-password", [](VPNCreationDraft& d) {
        d.password.clear();
        d.onDemand = true;
    }));
    out.push_back(refused("editor-message-wlan-names", [](VPNCreationDraft& d) {
        d.onDemand = true;
        d.excludedSSIDs = "Home\nHome";
    }));
    out.push_back(refused("editor-message-domains", [](VPNCreationDraft& d) { d.domains = "*.corp.example"; }));
    out.push_back(phase("progress-waiting-new", Registration::succeeds, false, false));
    out.push_back(phase("progress-waiting-update", Registration::succeeds, true, false));
    out.push_back(phase("progress-registering", Registration::pending, false, true));
    out.push_back(phase("progress-needs-routing", Registration::fails, false, true));
    out.push_back(phase("progress-complete-new", Registration::succeeds, false, true));
    return out;
}

} // namespace tarnvik::snapshots
