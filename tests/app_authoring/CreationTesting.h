#pragma once
// Doubles for the creation controller's tests: an installer that stages in memory, registration
// operations that record their calls and finish when the test says so, and installed VPNs made from
// generated profiles.

#include "AuthoringTesting.h"
#include "app/authoring/AuthoringText.h"
#include "app/authoring/VPNCreation.h"
#include "platform/AppBundle.h"
#include "platform/PlatformError.h"

#include "routing/HelperError.h"

#include <QCoroTask>
#include <gtest/gtest.h>

#include <coroutine>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::testing {

class FakeInstaller : public VPNProfileInstalling {
public:
    std::filesystem::path stage(const std::string& profile) override {
        staged.push_back(profile);
        return "/staged/" + std::to_string(staged.size()) + "/VPN.mobileconfig";
    }
    bool openInstaller(const std::filesystem::path& file) override {
        opened.push_back(file);
        return accepts;
    }
    void openSettings() override { ++settingsOpened; }
    void remove(const std::filesystem::path& file) override { removed.push_back(file); }

    bool accepts = true;
    std::vector<std::string> staged;
    std::vector<std::filesystem::path> opened;
    std::vector<std::filesystem::path> removed;
    int settingsOpened = 0;
};

// A registration that has not finished yet; finish() resumes whoever awaits it.
class Gate {
public:
    void finish(std::exception_ptr failure = nullptr) {
        failure_ = std::move(failure);
        finished_ = true;
        if (std::coroutine_handle<> handle = std::exchange(handle_, {})) handle.resume();
    }
    bool finished() const { return finished_; }

    // What a coroutine awaits; the coroutine library may copy it, so it only refers to the gate.
    struct Wait {
        std::shared_ptr<Gate> gate;
        bool await_ready() const noexcept { return gate->finished_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->handle_ = handle; }
        void await_resume() const {
            if (gate->failure_) std::rethrow_exception(gate->failure_);
        }
    };

private:
    bool finished_ = false;
    std::exception_ptr failure_;
    std::coroutine_handle<> handle_;
};

struct RegistrationCall {
    std::string operation; // "register", "registerInstalled" or "unregister"
    VPNRecord record;
    std::optional<VPNSetting> setting;
    std::string revision;
};

// Each call waits on its own gate; with finishAtOnce the gate is finished with `failure` first.
class FakeRegistrations {
public:
    ~FakeRegistrations() {
        // Nothing stays suspended past the test.
        for (const std::shared_ptr<Gate>& gate : gates)
            if (!gate->finished()) gate->finish(std::make_exception_ptr(CancellationError()));
    }

    VPNCreationController::Register registerOperation() {
        return [this](VPNSetting setting) { return call({"register", {}, std::move(setting), {}}); };
    }
    VPNCreationController::Unregister unregisterOperation() {
        return [this](VPNRecord record) { return call({"unregister", std::move(record), std::nullopt, {}}); };
    }
    VPNCreationController::RegisterInstalled registerInstalledOperation() {
        return [this](VPNRecord record, std::optional<VPNSetting> setting, std::string revision) {
            return call({"registerInstalled", std::move(record), std::move(setting), std::move(revision)});
        };
    }

    Gate& last() { return *gates.back(); }

    bool finishAtOnce = false;
    std::exception_ptr failure;
    std::vector<RegistrationCall> calls;
    std::deque<std::shared_ptr<Gate>> gates;

private:
    static QCoro::Task<> waitFor(std::shared_ptr<Gate> gate) {
        // Named: a temporary awaiter inside the co_await is released twice by g++ 12 (AddressSanitizer).
        Gate::Wait wait{std::move(gate)};
        co_await wait;
    }

    QCoro::Task<> call(RegistrationCall call) {
        calls.push_back(std::move(call));
        gates.push_back(std::make_shared<Gate>());
        if (finishAtOnce) gates.back()->finish(failure);
        return waitFor(gates.back());
    }
};

// The office draft protecting a subnet (none for "").
inline VPNCreationDraft routedDraft(const std::string& subnet = "10.1.0.0/16") {
    VPNCreationDraft draft = officeDraft();
    draft.subnet = subnet;
    draft.splitEnabled = !subnet.empty();
    return draft;
}

// An edit of the profile's own settings: internal DNS.
inline void changeDNS(VPNCreationController& controller) {
    VPNCreationDraft draft = controller.draft();
    draft.dnsServers = "10.1.0.53";
    draft.domains = "corp.example";
    controller.setDraft(draft);
}

// The identifiers of a profile's root and its first payload.
inline VPNProfileIdentity identityOf(const std::string& profile) {
    const PlistDict root = VPNDefinition::dictionary(profile);
    const PlistDict& payload = *root.at("PayloadContent").asArray()->front().asDictionary();
    return {*root.at("PayloadIdentifier").asString(), *root.at("PayloadUUID").asString(),
            *payload.at("PayloadIdentifier").asString(), *payload.at("PayloadUUID").asString()};
}

// The VPN that macOS lists for a profile.
inline VPNRecord recordFor(const VPNProfileIdentity& identity, const std::string& name = "Office") {
    VPNRecord record;
    record.id = "profile:" + identity.profileIdentifier + ":" + upperCased(identity.payloadUUID);
    record.name = name;
    record.serviceID = "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10";
    record.server = "vpn.example.com";
    record.supported = true;
    record.protocol = "Cisco IPsec";
    record.binding.profileIdentifier = identity.profileIdentifier;
    record.binding.vpnPayloadUUID = identity.payloadUUID;
    return record;
}

// An installed VPN as a reader gives it: its draft without secrets, the profile (with its secrets
// only when keepSecrets), its identity, both secrets kept in the Keychain.
struct InstalledVPN {
    VPNCreationDraft draft;
    std::string profile;
    VPNDefinitionSource source;
    VPNRecord record;
};

inline InstalledVPN installedVPN(VPNCreationDraft draft, bool includesRouting = true, bool keepSecrets = false) {
    InstalledVPN vpn;
    VPNCreationDraft stored = draft;
    if (!keepSecrets) stored.clearSecrets();
    vpn.profile = stored.prepare({}, false, false).data;
    draft.clearSecrets();
    vpn.draft = draft;
    vpn.source.definition = VPNDefinition{draft, vpn.profile, includesRouting};
    vpn.source.identity = identityOf(vpn.profile);
    vpn.source.canUpdate = true;
    vpn.source.credentials = {true, true};
    vpn.source.credentialReferences = {std::string("secret-ref"), std::string("password-ref")};
    vpn.record = recordFor(*vpn.source.identity, draft.name);
    return vpn;
}

inline std::string errorOf(const VPNCreationController& controller) { return controller.error().value_or(""); }

// A controller over the doubles; the injected reads answer what the fixture holds when they run.
class CreationTest : public ::testing::Test {
public:
    // Messages are read through the staged bundle's English table, as the application shows them.
    CreationTest() { platform::AppBundle::setMainForTesting(std::string(TARNVIK_BIN_DIR) + "/Tarnvik.app"); }
    ~CreationTest() override { platform::AppBundle::setMainForTesting(std::nullopt); }

    std::shared_ptr<VPNCreationController> make(std::optional<VPNDefinition> definition = std::nullopt,
                                                std::optional<VPNRecord> target = std::nullopt,
                                                std::optional<VPNDefinitionSource> source = std::nullopt) {
        return VPNCreationController::create(
            executor, installer, std::move(definition), std::move(target), std::move(source),
            [this](const VPNRecord& record) {
                readRecords.push_back(record);
                if (readFailure) throw PlatformError(*readFailure);
                return readResult;
            },
            [this] {
                ++inventoryReads;
                if (inventoryFailure) throw PlatformError(*inventoryFailure);
                return inventory;
            },
            registrations.unregisterOperation(),
            [this](const std::optional<std::string>& reference, VPNCredentialKind kind) {
                credentialReads.push_back(reference.value_or(""));
                return kind == VPNCredentialKind::sharedSecret ? sharedSecretResult : passwordResult;
            },
            registrations.registerInstalledOperation(), registrations.registerOperation());
    }

    // The installed VPN opened in the editor, as the settings window opens it; the re-read finds it
    // unchanged.
    std::shared_ptr<VPNCreationController> open(const InstalledVPN& vpn) {
        readResult = vpn.source;
        return make(vpn.source.definition, vpn.record, vpn.source);
    }

    // The installed VPN with its DNS changed and Save pressed; nothing has run yet.
    std::shared_ptr<VPNCreationController> savingDNSChange(const InstalledVPN& vpn, bool helperReady = true) {
        auto controller = open(vpn);
        changeDNS(*controller);
        controller->save({vpn.record}, helperReady);
        return controller;
    }

    // A new VPN with a subnet, saved and handed to the installer.
    std::shared_ptr<VPNCreationController> savedNewVPN(const std::string& subnet = "10.20.0.0/16") {
        auto controller = make();
        controller->setDraft(routedDraft(subnet));
        controller->save({}, true);
        executor.runAll();
        return controller;
    }

    // What macOS lists once the staged profile is installed, and what reading it gives.
    VPNRecord installStaged(std::size_t index = 0) {
        const VPNProfileIdentity identity = identityOf(installer->staged.at(index));
        readResult = VPNDefinitionSource{};
        readResult.identity = identity;
        readResult.canUpdate = true;
        return recordFor(identity);
    }

    static Inventory listing(std::vector<VPNRecord> vpns) {
        Inventory inventory;
        inventory.vpns = std::move(vpns);
        inventory.installed = true;
        return inventory;
    }

    ManualExecutor executor;
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    FakeRegistrations registrations;
    VPNDefinitionSource readResult;
    std::optional<std::string> readFailure;
    std::vector<VPNRecord> readRecords;
    Inventory inventory;
    std::optional<std::string> inventoryFailure;
    int inventoryReads = 0;
    VPNCredentialResult sharedSecretResult = VPNCredentialResult::value("secret");
    VPNCredentialResult passwordResult = VPNCredentialResult::value("pw");
    std::vector<std::string> credentialReads;
};

} // namespace tarnvik::testing
