// The import page and the export sheet in their states, from files and controllers made here.

#include "app/authoring/VPNExchange.h"
#include "app/fixtures/OfficeDraft.h"
#include "app/settings/VPNExportView.h"
#include "app/settings/VPNImportView.h"
#include "app/snapshots/Snapshots.h"
#include "platform/PlistCodec.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <fstream>

namespace tarnvik::snapshots {
namespace {

// A window that owns the controller it shows, the files it read and the steps still queued.
class Stage : public QWidget {
public:
    Stage() {
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Window);
        layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // The view goes first because it holds a plain pointer to its controller, and as a child it
    // would otherwise outlive the members. The controllers go next, while the executor they were
    // given still exists. Steps left in the executor are then discarded without running.
    ~Stage() override {
        delete view;
        importer.reset();
        exporter.reset();
    }
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / name;
        // The stream is a temporary, so the file is closed by the end of this statement and
        // complete before a controller can read it. The directory is removed together with the
        // stage.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    QVBoxLayout* layout;
    QTemporaryDir dir;
    // Runs nothing until runAll() is called, which is how a picture can stop in the middle of a
    // read or a save.
    ManualExecutor executor;
    std::unique_ptr<VPNImportController> importer;
    std::unique_ptr<VPNExportController> exporter;
    QWidget* view = nullptr;
};

// A save panel answered at once with its file, or left open without one.
class AnsweredPanel final : public VPNSavePanel {
public:
    std::optional<std::filesystem::path> answer;
    QWidget* keyWindow() override { return nullptr; }
    void begin(QWidget*, const Request&, Completion completion) override {
        // The completion runs inside begin(), before it returns. Without an answer it is dropped
        // uncalled, so the export stays waiting for the panel.
        if (answer) completion(answer);
    }
};

// The office VPN, left alone on two networks.
VPNCreationDraft officeDraft() {
    VPNCreationDraft draft = fixtures::splitOfficeDraft();
    // The bytes C3 A9 are the UTF-8 form of é. The space after them ends the escape; a hexadecimal
    // digit in its place would be taken into it.
    draft.excludedSSIDs = "Home\nCaf\xC3\xA9 Central";
    return draft;
}

// Builds a configuration profile as XML with three VPN payloads that differ in name, server and
// identifiers. For i = 0 the server is vpn1.example.com and the identifier com.example.vpn.1.
std::string threeProfiles() {
    PlistArray payloads;
    const char* names[] = {"Berlin Office", "Lab", "Data Centre"};
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        PlistDict ipsec;
        ipsec["RemoteAddress"] = "vpn" + n + ".example.com";
        ipsec["AuthenticationMethod"] = "SharedSecret";
        ipsec["XAuthEnabled"] = 1;
        ipsec["XAuthName"] = "ada";
        PlistDict payload;
        payload["PayloadType"] = "com.apple.vpn.managed";
        payload["PayloadIdentifier"] = "com.example.vpn." + n;
        // The digit completes the twelve-digit last group of the UUID, so this scheme holds for at
        // most nine payloads.
        payload["PayloadUUID"] = "A1B2C3D4-0000-1111-2222-33334444555" + n;
        payload["UserDefinedName"] = names[i];
        payload["VPNType"] = "IPSec";
        payload["IPSec"] = std::move(ipsec);
        payloads.emplace_back(std::move(payload));
    }
    // A fourth payload that is not a VPN, so the profile's payloads outnumber its VPN definitions.
    PlistDict certificate;
    certificate["PayloadType"] = "com.apple.security.pkcs1";
    certificate["PayloadUUID"] = "C0000000-0000-0000-0000-000000000001";
    payloads.emplace_back(std::move(certificate));
    PlistDict root;
    root["PayloadType"] = "Configuration";
    root["PayloadIdentifier"] = "com.example";
    root["PayloadContent"] = std::move(payloads);
    return plist::toXML(PlistValue(std::move(root)));
}

struct ImportState {
    ImportState(std::string fileName, std::function<std::string()> bytes)
        : fileName(std::move(fileName)), bytes(std::move(bytes)) {}
    std::string fileName;
    // Called when the picture is made, not when it is listed. Null means that no file is written
    // and the controller gets a path to nothing.
    std::function<std::string()> bytes;
    // False leaves the file's read queued, which keeps the page in its reading state.
    bool read = true;
    std::string password;
    bool unlock = false;
    // Zero makes no call to setSelected() and so keeps the controller's own choice.
    int selected = 0;
    bool modelBusy = false;
};

// Takes the page through the steps a user would: open the file, let the read end, type a password,
// unlock, select. The read has to be run first, since the later steps act on what it found.
Snapshot importPage(std::string name, ImportState state) {
    return {std::move(name), [state] {
        auto stage = std::make_unique<Stage>();
        Stage* s = stage.get();
        const std::filesystem::path path =
            state.bytes ? s->file(state.fileName, state.bytes()) : std::filesystem::path(s->dir.path().toStdString()) / state.fileName;
        s->importer = std::make_unique<VPNImportController>(s->executor, path);
        auto* view = new VPNImportView(
            s->importer.get(), [busy = state.modelBusy] { return busy; }, [](const VPNDefinition&) {}, s);
        s->view = view;
        s->layout->addWidget(view);
        // Gives every import picture the same size whatever its state; the export sheets take
        // theirs from the layout.
        s->setFixedSize(650, 680);
        if (state.read) s->executor.runAll();
        if (!state.password.empty()) s->importer->setPassword(state.password);
        if (state.unlock) {
            s->importer->unlock();
            // An empty password fails before any key derivation; a typed one is left unlocking.
            if (state.password.empty()) s->executor.runAll();
        }
        if (state.selected) s->importer->setSelected(state.selected);
        s->show();
        // Lets Qt finish showing and laying out the page. Steps held by the ManualExecutor are not
        // Qt events, so a picture meant to show unfinished work stays unfinished.
        QApplication::processEvents();
        return std::unique_ptr<QWidget>(std::move(stage));
    }};
}

struct ExportState {
    std::optional<std::string> note;
    VPNStoredCredentials stored;
    bool asTemplate = true;
    bool nativeProfile = false;
    std::optional<bool> encrypted; // as the switches' coupling leaves it when unset
    std::string password;
    // Given for whichever credential the controller asks for, without regard to its reference or
    // kind.
    VPNCredentialResult answer = VPNCredentialResult::value("kept");
    bool save = false;
    // Matters only together with save: false leaves the work that the save queued waiting.
    bool read = true;
    // Gives the save panel a file to answer with; the save itself is started by the save field.
    bool saved = false;
};

Snapshot exportSheet(std::string name, ExportState state) {
    return {std::move(name), [state] {
        auto stage = std::make_unique<Stage>();
        Stage* s = stage.get();
        VPNCreationDraft draft = officeDraft();
        // A slash separates path components, so this name cannot serve as a file name unchanged.
        draft.name = "Office/VPN: Main";
        // A stored credential is blank in the draft, so its value can only come from the reader
        // callback below.
        if (state.stored.sharedSecret) draft.sharedSecret.clear();
        if (state.stored.password) draft.password.clear();
        auto panel = std::make_shared<AnsweredPanel>();
        if (state.saved) panel->answer = std::filesystem::path(s->dir.path().toStdString()) / "Office.tarnix";
        s->exporter = std::make_unique<VPNExportController>(
            s->executor, panel, VPNDefinition{draft, std::nullopt, true}, state.note, state.stored,
            VPNCredentialReferences{}, [answer = state.answer](const std::optional<std::string>&, VPNCredentialKind) {
                return answer;
            });
        auto* view = new VPNExportView(s->exporter.get(), [] {}, s);
        // A child with a window flag is a window of its own and would be left out of the stage's
        // grab. Plain widget flags keep the sheet inside the layout.
        view->setWindowFlags(Qt::Widget);
        s->view = view;
        s->layout->addWidget(view);
        VPNExportController& exporter = *s->exporter;
        view->chooseTemplate(state.asTemplate);
        view->chooseNativeProfile(state.nativeProfile);
        // Set after the two choices above, because they may change the encryption switch
        // themselves; earlier, this value could be overwritten.
        if (state.encrypted) exporter.setEncrypted(*state.encrypted);
        exporter.setPassword(state.password);
        // The confirmation repeats the password, so no picture shows a mismatch.
        exporter.setConfirmation(state.password);
        if (state.save) {
            exporter.save();
            if (state.read) s->executor.runAll();
        }
        s->show();
        QApplication::processEvents();
        return std::unique_ptr<QWidget>(std::move(stage));
    }};
}

} // namespace

std::vector<Snapshot> transferSnapshots() {
    const auto plain = [] { return VPNExchange::encode(VPNDefinition{officeDraft(), std::nullopt, true}, false, std::nullopt); };
    // Only the leading magic is real; the 60 bytes after it are filler. No picture gets as far as
    // decrypting them: one fails on its empty password, and the other's unlocking is never run.
    const auto locked = [] { return VPNExchange::magic() + std::string(60, 'x'); };
    ImportState reading{"Office.tarnix", plain};
    reading.read = false;
    ImportState ready{"Office.tarnix", plain};
    ImportState three{"Branch offices.mobileconfig", threeProfiles};
    three.selected = 2;
    // Variants are copied from a base state and then changed, so a later change to the base
    // reaches only the copies made after it.
    ImportState busyModel = ready;
    busyModel.modelBusy = true;
    ImportState waiting{"Office (protected).tarnix", locked};
    ImportState refused = waiting;
    refused.unlock = true;
    ImportState unlocking = waiting;
    unlocking.password = "typed";
    unlocking.unlock = true;
    // No bytes, so the read is run against a file that does not exist.
    ImportState failed{"Missing file.tarnix", nullptr};

    ExportState plate;
    ExportState noted;
    noted.note = "This VPN was read from an installed profile; its credentials stay in the Keychain.";
    noted.stored = {true, true};
    ExportState protectedFile;
    protectedFile.asTemplate = false;
    protectedFile.password = "correct horse";
    ExportState profile;
    profile.asTemplate = false;
    profile.nativeProfile = true;
    ExportState denied;
    denied.asTemplate = false;
    denied.stored = {true, true};
    denied.encrypted = false;
    // The refusal shows only because the save is also run, with both credentials stored and thus
    // to be asked for.
    denied.answer = VPNCredentialResult::denied();
    denied.save = true;
    ExportState reading_;
    reading_.asTemplate = false;
    reading_.stored = {true, false};
    reading_.save = true;
    // The save is started but its queue is left alone, so the sheet is caught while the credential
    // is still being read.
    reading_.read = false;
    reading_.encrypted = false;
    ExportState written;
    written.save = true;
    written.saved = true;
    return {
        importPage("settings-import-reading", reading),
        importPage("settings-import-ready", ready),
        importPage("settings-import-three-definitions", three),
        importPage("settings-import-model-busy", busyModel),
        importPage("settings-import-password", waiting),
        importPage("settings-import-password-refused", refused),
        importPage("settings-import-unlocking", unlocking),
        importPage("settings-import-read-failed", failed),
        exportSheet("settings-export-template", plate),
        exportSheet("settings-export-note", noted),
        exportSheet("settings-export-encrypted", protectedFile),
        exportSheet("settings-export-mobileconfig", profile),
        exportSheet("settings-export-access-denied", denied),
        exportSheet("settings-export-reading-keychain", reading_),
        exportSheet("settings-export-saved", written),
    };
}

} // namespace tarnvik::snapshots
