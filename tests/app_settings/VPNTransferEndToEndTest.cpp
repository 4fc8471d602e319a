// An encrypted export through the real save panel and writer, imported back with its password.

#include "TransferTesting.h"
#include "app/settings/VPNExportController.h"
#include "app/settings/SettingsDialogs.h"
#include "app/settings/VPNImportController.h"
#include "app/settings/VPNSavePanel.h"
#include "support/TemporaryDirectory.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace tarnvik {
namespace {

using TransferEndToEnd = testing::TemporaryDirectory;

// Runs export and import with real Qt file dialogs and real files in a temporary directory. The
// first test sends a draft through the save panel and back through an import; the second follows
// the start folder from one panel to the next. The panels are opened inside the code under test,
// so they are looked up among the visible top-level widgets. The first match is returned, so a
// test closes one panel before it opens another.
QFileDialog* openSavePanel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

TEST_F(TransferEndToEnd, AnEncryptedExportImportsBackToAnEqualDraft) {
    // Fields an import would otherwise fill from the profile are all set.
    VPNCreationDraft draft = testing::draft("Office/VPN: Main", "vpn.example.com");
    draft.splitEnabled = true;
    draft.subnet = "10.0.0.0/16";
    draft.dnsServers = "10.0.0.53";
    draft.domains = "corp.example\nlab.example";
    draft.onDemand = true;
    draft.excludedSSIDs = "Home";
    draft.setExclusionProbeURL("https://probe.example/ok");
    draft.disconnectOnSleep = true;

    ManualExecutor executor;
    // The export sheet over the settings window: the panel becomes a sheet on the sheet.
    QWidget window;
    window.show();
    window.activateWindow();
    // The sheet needs an active window below it, as it has in the application, before the panel is
    // opened over both.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    VPNExportController exporter(executor, std::make_shared<QtSavePanel>(), VPNDefinition{draft, std::nullopt, true},
                                 std::nullopt);
    exporter.setTemplate(false);
    // Set after the template switch, so the export is encrypted whatever that switch does to it.
    exporter.setEncrypted(true);
    exporter.setPassword("correct horse");
    exporter.setConfirmation("correct horse");
    exporter.save();
    // The export gets as far as the panel and then waits for an answer.
    executor.runAll();
    QFileDialog* panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    // The exporter was given no window, so the panel finds its own parent: the sheet on top, not
    // the settings window below it.
    EXPECT_EQ(panel->parentWidget(), &sheet);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    ASSERT_EQ(panel->selectedFiles().size(), 1);
    // The slash and the colon each become a hyphen and the space stays: Office/VPN: Main gives
    // Office-VPN- Main.
    EXPECT_EQ(std::filesystem::path(panel->selectedFiles().front().toStdString()).filename(), "Office-VPN- Main.tarnix");
    const std::filesystem::path file = dir_ / "Office-VPN- Main.tarnix";
    // Points the panel at the temporary directory, so the file does not land in the folder it
    // started in.
    panel->setDirectory(QString::fromStdString(dir_.string()));
    panel->selectFile(QString::fromStdString(file.string()));
    // QFileDialog narrows accept to protected; through QDialog it can be called, and being virtual
    // it still runs the file dialog's own version.
    static_cast<QDialog*>(panel)->accept();
    // Choosing a file only answers the panel; the writing is queued and happens here.
    executor.runAll();
    ASSERT_TRUE(exporter.saved()) << exporter.error().value_or("");
    EXPECT_FALSE(exporter.busy());

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds credentials, so only its owner may read or write it. The mask also covers the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The magic at the start shows that the protected form was written and not plain text.
    EXPECT_EQ(testing::readFile(file).substr(0, VPNExchange::magic().size()), VPNExchange::magic());

    VPNImportController import(executor, file);
    executor.runAll();
    ASSERT_TRUE(import.encrypted());
    import.setPassword("correct horse");
    import.unlock();
    executor.runAll();
    ASSERT_EQ(import.definitions().size(), 1u) << import.error().value_or("");
    EXPECT_EQ(import.definitions()[0].draft, draft);
}

// An environment variable set for as long as it lives.
struct Setting {
    Setting(const char* name, const std::string& value) : name(name) {
        // Copied before setenv runs, which may invalidate what getenv returned.
        if (const char* old = std::getenv(name)) before = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again and not left behind empty.
    ~Setting() { before ? ::setenv(name, before->c_str(), 1) : ::unsetenv(name); }
    // Only the pointer is kept, so the name must outlive the object; the literals used here do.
    const char* name;
    std::optional<std::string> before;
};

TEST_F(TransferEndToEnd, ThePanelsStartInTheDocumentsFolderOrTheLastOneUsed) {
    namespace fs = std::filesystem;
    const fs::path documents = dir_ / "home" / "Documents";
    const fs::path elsewhere = dir_ / "Elsewhere";
    fs::create_directories(documents);
    fs::create_directories(dir_ / "config");
    fs::create_directories(elsewhere);
    // Both variables must be set before the first panel opens. The documents folder is then looked
    // for under the temporary home, and the empty config folder has no user-dirs.dirs that could
    // name another one.
    Setting home("HOME", (dir_ / "home").string());
    Setting config("XDG_CONFIG_HOME", (dir_ / "config").string());
    const auto startsIn = [](QFileDialog* panel) { return fs::path(panel->directory().absolutePath().toStdString()); };

    // A file chosen in one panel: the next panel starts in its folder.
    QtSavePanel save;
    std::optional<fs::path> chosen;
    // No executor is involved: the panel is up when begin returns, and accepting it calls back at
    // once.
    save.begin(nullptr, {"Office.tarnix", "tarnix"}, [&](std::optional<fs::path> file) { chosen = file; });
    QFileDialog* panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    panel->setDirectory(QString::fromStdString(elsewhere.string()));
    panel->selectFile(QString::fromStdString((elsewhere / "Office.tarnix").string()));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_EQ(chosen, elsewhere / "Office.tarnix");
    QtSettingsDialogs dialogs;
    // This panel belongs to another object than the one above, so the last folder has to be shared
    // between the two and not kept in either.
    dialogs.chooseImportFile(nullptr, [](std::optional<fs::path>) {});
    panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(startsIn(panel), elsewhere);
    static_cast<QDialog*>(panel)->reject();

    // That folder gone, both start in the documents folder.
    fs::remove_all(elsewhere);
    // The remembered folder no longer exists, so it has to be checked when a panel opens and not
    // only when it is stored.
    save.begin(nullptr, {"Office.tarnix", "tarnix"}, [](std::optional<fs::path>) {});
    panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(startsIn(panel), documents);
    // A rejected panel chooses no file, so the next one has no newer folder to start in either.
    static_cast<QDialog*>(panel)->reject();
    dialogs.chooseImportFile(nullptr, [](std::optional<fs::path>) {});
    panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(startsIn(panel), documents);
    static_cast<QDialog*>(panel)->reject();
}

} // namespace
} // namespace tarnvik
