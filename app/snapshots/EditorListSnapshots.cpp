// The editor's list controls in their states: the string table, the domain list, the WLAN exclusion
// list and its picker sheet, the credential fields.

#include "app/editor/CredentialFields.h"
#include "app/editor/DomainList.h"
#include "app/editor/WLANExclusions.h"
#include "app/snapshots/Snapshots.h"

#include <QApplication>
#include <QVBoxLayout>

namespace tarnvik::snapshots {
namespace {

// A window that owns what its controls are bound to.
class Stage : public QWidget {
public:
    // The width is fixed and the height left to the layout, so a picture is as tall as its
    // controls need.
    explicit Stage(int width) {
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Window);
        layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(12);
        setFixedWidth(width);
    }
    // Shown, so that the controls take in their bound values, with the queued steps run.
    std::unique_ptr<QWidget> shown(std::unique_ptr<Stage> self) {
        // self owns this very object, which therefore lives until the return hands it on as a
        // plain QWidget.
        self->show();
        QApplication::processEvents();
        // Runs what the first round of events may have queued; the second round then delivers the
        // results to the controls.
        executor.runAll();
        QApplication::processEvents();
        return self;
    }

    // Owned by the widget, which is its parent.
    QVBoxLayout* layout;
    // Bound to the domain list, the exclusion list or the shared secret field, whichever the scene
    // builds.
    std::string text;
    // The second binding of the domain list; it starts false in each scene.
    bool flag = false;
    // Stays empty at the start and is bound twice in the credentials scene, to the password field
    // and to the group name field.
    std::string group;
    // Queued steps wait here until runAll, so a scene can stop with work still outstanding.
    ManualExecutor executor;
    // Set only by the picker scenes. Declared after the executor it is built with, so it is
    // destroyed first.
    std::unique_ptr<WLANPickerModel> picker;
};

Snapshot table(std::string name, bool editable) {
    // Captured by value, here and in the scenes below, because the closure runs after this
    // function has returned.
    return {std::move(name), [editable] {
        auto stage = std::make_unique<Stage>(340);
        // The first two rows differ only in case, and the last is empty.
        VPNStringTable::Value value{"Internal domains", {"corp.example", "Corp.example", "vpn.example", ""}, {}, std::nullopt, {}, {}};
        if (editable) {
            // The marks are given by hand: rows count from 0, so these are the two spellings of
            // the same domain.
            value.invalidRows = {0, 1};
            value.reveal = VPNTableReveal(2);
            // Edits are accepted and dropped, so the rows stay as given. The read-only table gets
            // no such callback.
            value.edit = [](int, const QString&) {};
        } else {
            value.title = "Excluded WLANs";
            value.selection = {1};
        }
        auto* table = new VPNStringTable(value, stage.get());
        // Four is the number of rows above; change the two together.
        table->setFixedHeight(int(VPNTableLayout::height(4)));
        stage->layout->addWidget(table);
        return stage->shown(std::move(stage));
    }};
}

Snapshot domains(std::string name, std::string text, bool adding) {
    return {std::move(name), [text, adding] {
        auto stage = std::make_unique<Stage>(340);
        stage->text = text;
        // Taken before the stage is moved away, after which the unique_ptr is null.
        Stage* s = stage.get();
        auto* list = new DomainList(Binding<std::string>::to(s->text), Binding<bool>::to(s->flag), s);
        s->layout->addWidget(list);
        std::unique_ptr<QWidget> shown = s->shown(std::move(stage));
        if (adding) {
            // Clicked once the list is shown and has its text, so the added row joins the existing
            // ones.
            list->addButton()->click();
            QApplication::processEvents();
        }
        return shown;
    }};
}

// Builds a model that reads a fixed list instead of the system's. With withheld set, the reader
// throws rather than returning an empty list, so a refused read stays distinct from having no
// saved networks. The lambdas copy their values because the model may call them long after this
// returns.
std::unique_ptr<WLANPickerModel> pickerModel(Stage* stage, std::vector<std::string> saved, bool withheld, int status) {
    return std::make_unique<WLANPickerModel>(
        stage->executor,
        [saved, withheld]() -> std::vector<std::string> {
            if (withheld) throw WLANReadError();
            return saved;
        },
        [status] { return std::make_unique<platform::location::MemoryManager>(status); });
}

Snapshot exclusions(std::string name, std::string text, std::set<int> selection) {
    return {std::move(name), [text, selection] {
        auto stage = std::make_unique<Stage>(340);
        stage->text = text;
        Stage* s = stage.get();
        // The factory needs the stage for its executor; a picker made from it would have no saved
        // networks.
        auto* list = new WLANExclusionList(Binding<std::string>::to(s->text), [s] { return pickerModel(s, {}, false, 0); }, s);
        s->layout->addWidget(list);
        // Stands in for a user's selection by sending the table's signal directly. It goes out
        // before the stage is shown, so any steps it queues are run there.
        emit list->table()->selectionChanged(QSet<int>(selection.begin(), selection.end()));
        return s->shown(std::move(stage));
    }};
}

// The defaults describe a finished read of five networks with permission not yet decided; each
// scene changes only what sets it apart.
struct PickerState {
    // The escapes are the UTF-8 bytes of é. The space after them ends the escape; a hex digit in
    // its place would be read as part of it.
    std::vector<std::string> saved{"Office", "Home", "Caf\xC3\xA9 Central", "Lab 10", "Lab 9"};
    std::vector<std::string> excluded;
    bool withheld = false;
    int status = platform::location::notDetermined;
    // When false, the queued read is never run and the sheet stays in its loading state.
    bool load = true;
    bool requestAccess = false;
    std::string search;
    std::set<std::string> selected;
    bool manual = false;
    std::string manualName;
};

Snapshot picker(std::string name, PickerState state) {
    return {std::move(name), [state] {
        auto stage = std::make_unique<Stage>(WLANPickerView::sheetWidth);
        // The stage is exactly as wide as the sheet, so margins would squeeze it.
        stage->layout->setContentsMargins(0, 0, 0, 0);
        Stage* s = stage.get();
        s->picker = pickerModel(s, state.saved, state.withheld, state.status);
        auto* sheet = new WLANPickerView(s->picker.get(), [](const std::vector<std::string>&) {}, [] {}, s);
        // Makes the sheet an ordinary child; with window flags it would open as a window of its
        // own and be absent from the stage's picture.
        sheet->setWindowFlags(Qt::Widget);
        s->layout->addWidget(sheet);
        // Order matters: load queues the read, the first runAll finishes it, and the access
        // request comes only then, with its own steps run by the second. Search, selection and
        // manual entry follow, so that they apply to the loaded list.
        s->picker->load(state.excluded);
        if (state.load) s->executor.runAll();
        if (state.requestAccess) s->picker->requestAccess();
        if (state.load) s->executor.runAll();
        s->picker->setSearch(state.search);
        s->picker->setSelected(state.selected);
        s->picker->setManual(state.manual);
        s->picker->setManualName(state.manualName);
        // Not through Stage::shown, which runs the executor and would finish the read that the
        // loading scene leaves queued.
        s->show();
        QApplication::processEvents();
        return std::unique_ptr<QWidget>(std::move(stage));
    }};
}

Snapshot credentials(std::string name, bool enabled) {
    return {std::move(name), [enabled] {
        auto stage = std::make_unique<Stage>(380);
        Stage* s = stage.get();
        s->text = "typed secret";
        auto* saved = new SavedCredentialField("Password", Binding<std::string>::to(s->group), QString("Saved in macOS"), [] {}, s);
        auto* typed = new SavedCredentialField("Shared secret", Binding<std::string>::to(s->text),
                                               QString("Access not granted \u2014 enter again"), [] {}, s);
        auto* group = new GroupNameField(Binding<std::string>::to(s->group), s);
        // A braced list needs a single element type, hence the casts of three different widget
        // pointers.
        for (QWidget* row : {static_cast<QWidget*>(saved), static_cast<QWidget*>(typed), static_cast<QWidget*>(group)})
            s->layout->addWidget(row);
        // Qt passes the disabled state down to the children, so one call covers all three rows.
        s->setEnabled(enabled);
        return s->shown(std::move(stage));
    }};
}

} // namespace

std::vector<Snapshot> editorListSnapshots() {
    PickerState loading;
    loading.load = false;
    PickerState loaded;
    loaded.excluded = {"Home"};
    loaded.selected = {"Office", "Lab 9"};
    // Copies the excluded and selected names too, so the search runs over a sheet that already has
    // a selection.
    PickerState searched = loaded;
    // Typed without the accent that "Café Central" has.
    searched.search = "cafe";
    PickerState withheld;
    withheld.withheld = true;
    // Still withheld: the read fails first, then access is requested and answered with denied.
    PickerState refused = withheld;
    refused.status = platform::location::denied;
    refused.requestAccess = true;
    PickerState noneLeft;
    // The only saved network is also excluded, which leaves none to offer.
    noneLeft.saved = {"Home"};
    noneLeft.excluded = {"Home"};
    PickerState other;
    other.manual = true;
    other.manualName = "Guest WLAN";
    return {
        table("editor-string-table-editable", true),
        table("editor-string-table-read-only", false),
        domains("editor-domain-list-empty", "", false),
        domains("editor-domain-list-rows", "corp.example\nintranet.corp.example\nvpn.example", false),
        domains("editor-domain-list-invalid", "Corp.example\ncorp.example\n-bad.example", false),
        domains("editor-domain-list-adding", "corp.example", true),
        exclusions("editor-wlan-exclusions-empty", "", {}),
        exclusions("editor-wlan-exclusions-names", "Home\nOffice\nCaf\xC3\xA9 Central\nLab 9", {1}),
        picker("editor-wlan-picker-loading", loading),
        picker("editor-wlan-picker-loaded", loaded),
        picker("editor-wlan-picker-search", searched),
        picker("editor-wlan-picker-withheld", withheld),
        picker("editor-wlan-picker-refused", refused),
        picker("editor-wlan-picker-none-left", noneLeft),
        picker("editor-wlan-picker-other", other),
        credentials("editor-credential-fields", true),
        credentials("editor-credential-fields-disabled", false),
    };
}

} // namespace tarnvik::snapshots
