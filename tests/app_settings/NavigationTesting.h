/*
 * Builds a SettingsNavigation over a small fixture model and lets a test decide when each piece of
 * outside work finishes and with what result. The closures from environment() note what they were
 * asked in reads, settings and installers, and answer from readResult, readFailure and editorRead,
 * which a test sets before it runs the executor. Dialog questions are kept with their completions
 * until the test answers them. The state helpers reach a named editor or export state through the
 * navigation's own calls and assert that they arrived. They build on one another: installStaged
 * needs the profile that waitingEditor staged.
 */
#pragma once
// The settings navigation over a fixture model, with dialogs the test answers, a manual executor,
// installers that stage in memory and a save panel that waits for the test.

#include "TransferTesting.h"
#include "app_authoring/CreationTesting.h"

#include "app/fixtures/FixtureModel.h"
#include "app/shell/AppSettings.h"
#include "app/shell/Dock.h"
#include "platform/Workspace.h"
#include "platform/LoginItem.h"
#include "app/settings/SettingsNavigation.h"
#include "platform/PlatformError.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::testing {

// Records each request with its completion and shows nothing, so a question stays open until
// choose or answer runs.
class FakeDialogs final : public SettingsDialogs {
public:
    struct Panel {
        QWidget* window;
        Chosen completion;
    };
    struct Confirmation {
        QWidget* window;
        Answered completion;
    };
    // Answered requests stay in both lists, so a size counts the questions asked so far, not the
    // ones still open.
    std::vector<Panel> panels;
    std::vector<Confirmation> confirmations;

    void chooseImportFile(QWidget* window, Chosen completion) override {
        panels.push_back({window, std::move(completion)});
    }
    void confirmDiscard(QWidget* window, Answered completion) override {
        confirmations.push_back({window, std::move(completion)});
    }
    // Answers the newest panel and needs at least one. The completion is copied out first: it may
    // lead to another request, and growing the vector would destroy the function while it runs.
    void choose(std::optional<std::filesystem::path> file) {
        Chosen completion = panels.back().completion;
        completion(std::move(file));
    }
    // Works as choose does, on the newest confirmation; code is one of the SettingsDialogs
    // answers.
    void answer(int code) {
        Answered completion = confirmations.back().completion;
        completion(code);
    }
};

// The application settings over memory doubles.
struct SettingsFixture {
    // The doubles come before settings because members are built in declaration order and settings
    // takes them in its initializer.
    ManualExecutor executor;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<platform::MemoryLoginItem> item = std::make_shared<platform::MemoryLoginItem>();
    MemoryDock dock;
    // The closure holds this and the last argument points at dock, so the fixture has to stay at
    // its address while settings is in use.
    AppSettings settings{executor, workspace, defaults, item, [this](bool hide) {
                             return AppSettings::applyDockPolicy(hide, dock);
                         },
                         AppSettings::PresentationOperation{}, &dock};
};

// Everything a navigation test works with; several may live in one test.
class NavigationWorld {
public:
    // The order of the two adds is fixed by office() and legacy(), which pick the VPNs by index 0
    // and 1.
    NavigationWorld() {
        fixture.add("Office", "6F1C3A52-9B1D-4E55-8A43-0C5D2E7B9F10");
        fixture.add("Legacy", "0A1B2C3D-0000-4000-8000-000000000001", false, "");
        fixture.refresh();
        file = directory / "office.tarnix";
        // A real file holding one VPN, for the tests that import; they expect one definition from
        // it.
        writeFile(file, VPNExchange::encode(VPNDefinition{officeDraft(), std::nullopt, true}, false, std::nullopt));
        navigation.setWindow(&window);
    }
    ~NavigationWorld() { std::filesystem::remove_all(directory); }

    // Runs inside the initializer of navigation, so executor and dialogs, copied here, must be
    // built by then. The closures look at the other members when they are called, so a test can
    // change those results later.
    SettingsNavigation::Environment environment() {
        SettingsNavigation::Environment e;
        e.executor = executor;
        // The request is noted before the throw, so a failed read is counted too.
        e.readSource = [this](const VPNRecord& record, const std::optional<VPNSetting>& setting) {
            reads.push_back(record);
            settings.push_back(setting);
            if (readFailure) throw PlatformError(*readFailure);
            return readResult;
        };
        // Each call makes a new installer and shares it with the list, so a test can still inspect
        // it after its editor has gone.
        e.installer = [this] {
            installers.push_back(std::make_shared<FakeInstaller>());
            return installers.back();
        };
        e.dialogs = dialogs;
        // Separate from readResult, which answers the read that opens an installed VPN; this one
        // answers the reads the editor makes itself.
        e.editorReadSource = [this](const VPNRecord&) { return editorRead; };
        e.readInventory = [this] { return *fixture.model().snapshot(); };
        e.credentialReader = [](const std::optional<std::string>&, VPNCredentialKind) {
            return VPNCredentialResult::value("from keychain");
        };
        e.savePanel = [this] { return savePanel; };
        return e;
    }

    const VPNRecord& office() const { return fixture.vpns()[0]; }
    const VPNRecord& legacy() const { return fixture.vpns()[1]; }

    // An editor of a new VPN whose name was changed.
    void unsavedEditor() {
        // A failed ASSERT in these helpers leaves only the helper, and the calling test goes on.
        navigation.add();
        VPNCreationDraft draft = navigation.creation()->draft();
        draft.name = "Changed";
        navigation.creation()->setDraft(draft);
        ASSERT_TRUE(navigation.creation()->hasUnsavedChanges());
    }

    // A new VPN saved and handed to the installer, waiting for macOS.
    void waitingEditor() { waitingEditor(navigation); }
    // Needs an idle model, since add() opens no editor while the model is busy.
    void waitingEditor(SettingsNavigation& at) {
        at.add();
        at.creation()->setDraft(routedDraft("10.20.0.0/16"));
        at.creation()->save({}, true);
        executor->runAll();
        ASSERT_EQ(at.creation()->phase(), VPNCreationPhase::waitingForMacOS);
    }

    // macOS lists the staged profile; the registration then waits for the model's helper call.
    void installStaged() { installStaged(navigation); }
    // The newest installer must belong to at and must have staged a profile; at(0) throws
    // otherwise.
    void installStaged(SettingsNavigation& at) {
        const VPNProfileIdentity identity = identityOf(installers.back()->staged.at(0));
        editorRead = VPNDefinitionSource{};
        editorRead.identity = identity;
        editorRead.canUpdate = true;
        // A changed copy goes to the editor alone; the fixture model does not list the new VPN.
        Inventory listing = *fixture.model().snapshot();
        listing.vpns.push_back(recordFor(identity, "Office 2"));
        at.creation()->observe(listing);
        executor->runAll();
        ASSERT_EQ(at.creation()->phase(), VPNCreationPhase::registering);
    }

    void registeringEditor() {
        waitingEditor();
        installStaged();
    }

    // An export started: the save panel is up and the exporter busy.
    void busyExport() {
        navigation.add();
        navigation.creation()->setDraft(officeDraft());
        navigation.exportCurrent();
        ASSERT_NE(navigation.exporter(), nullptr);
        // The fake save panel withholds its answer, so the export is still unfinished after
        // everything queued has run.
        navigation.exporter()->save();
        executor->runAll();
        ASSERT_TRUE(navigation.exporter()->busy());
    }

    // The installed VPN opened, its subnet changed and Save pressed: the re-read of the installed
    // VPN has not run yet (preparing); when it runs, the editor registers the new routing.
    void savingRoutingChange() {
        const InstalledVPN vpn = installedVPN(routedDraft("10.1.0.0/16"));
        readResult = vpn.source;
        editorRead = vpn.source;
        navigation.edit(vpn.record);
        executor->runAll();
        ASSERT_NE(navigation.creation(), nullptr);
        VPNCreationDraft draft = navigation.creation()->draft();
        draft.subnet = "10.2.0.0/16";
        navigation.creation()->setDraft(draft);
        navigation.creation()->save({vpn.record}, true);
        ASSERT_TRUE(navigation.creation()->preparing());
        ASSERT_TRUE(navigation.creation()->hasUnsavedChanges());
    }

    // The opened editor of the installed Office VPN.
    void openOffice() {
        // Set anew here, so a source left by an earlier helper in the same test is not opened.
        readResult = installedVPN(officeDraft()).source;
        navigation.edit(office());
        executor->runAll();
        ASSERT_NE(navigation.creation(), nullptr);
    }

    // mkdtemp writes the unique name into pattern itself, which gives each world its own
    // directory.
    const std::filesystem::path directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "navigation-XXXXXX").string();
        return std::filesystem::path(mkdtemp(pattern.data()));
    }();
    std::filesystem::path file;
    fixtures::FixtureModel fixture;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeSavePanel> savePanel = std::make_shared<FakeSavePanel>();
    std::vector<std::shared_ptr<FakeInstaller>> installers;
    std::vector<VPNRecord> reads;
    std::vector<std::optional<VPNSetting>> settings;
    VPNDefinitionSource readResult;
    std::optional<std::string> readFailure;
    VPNDefinitionSource editorRead;
    QWidget window;
    // Declared last, so that it is built after the doubles, model and window it uses and destroyed
    // before them.
    SettingsNavigation navigation{fixture.model(), environment()};
};

class NavigationTest : public ::testing::Test, public NavigationWorld {};

} // namespace tarnvik::testing
