/*
 * Draws the settings window from the state of the navigation and the model: a header, one
 * exchangeable page, an error line and the export sheet. The constructor builds the lasting parts
 * once and connects both changed signals to render(), which boils the state down through
 * SettingsRoot::state() and has showPage() and renderSheet() rebuild only what belongs to another
 * controller. User actions go the other way, into the navigation or the model, and their change
 * signals bring the next render. layoutChanged tells the outside that the size hint may differ.
 */
#include "app/settings/SettingsRootView.h"

#include "app/client/L10n.h"
#include "app/editor/VPNCreationView.h"
#include "app/editor/WLANExclusions.h"
#include "app/settings/SettingsView.h"
#include "app/settings/TransferStyle.h"
#include "app/settings/VPNExportView.h"
#include "app/settings/VPNImportView.h"
#include "app/shell/MenuRowButton.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnvik {

namespace SettingsRoot {

// Pure mapping from three facts to what the window shows. For example, an editor in the
// registering phase gives a visible but disabled Back, no trailing item, the editor page and a
// free height; no phase, no importer and no loading give the list with the refresh button and the
// fixed height.
State state(std::optional<VPNCreationPhase> phase, bool importer, bool loading) {
    State s;
    const bool atList = !phase && !importer && !loading;
    s.back = !atList;
    // An empty phase compares unequal to registering, so Back stays enabled on the import and
    // progress pages.
    s.backEnabled = s.back && phase != VPNCreationPhase::registering;
    s.trailing = loading ? Trailing::progress : atList ? Trailing::refresh : Trailing::none;
    // The order decides when several hold: an editor wins over an importer, and either wins over
    // loading, which then shows only as the spinner in the header.
    s.page = phase ? Page::editor : importer ? Page::import : loading ? Page::progress : Page::settings;
    // Only an editor that has left the editing phase sizes the window by its content.
    s.fixedHeight = !phase || *phase == VPNCreationPhase::editing;
    return s;
}

} // namespace SettingsRoot

namespace {

QString localised(const char* key) { return QString::fromStdString(L10n::text(key)); }

} // namespace

SettingsRootView::SettingsRootView(SettingsNavigation& navigation, AppModel& model, AppSettings& appSettings,
                                   QWidget* parent, EditorPage editorPage)
    : QWidget(parent), navigation_(navigation), model_(model), appSettings_(appSettings),
      editorPage_(std::move(editorPage)) {
    if (!editorPage_) {
        // The factory keeps a reference to the navigation's executor, so the navigation must
        // outlive every use of it.
        Executor& executor = navigation_.executor();
        editorPage_ = [&executor](std::shared_ptr<VPNCreationController> creation, AppModel& model,
                                  std::function<void()> exportVPN, QWidget* parent) -> QWidget* {
            return new VPNCreationView(std::move(creation), model, std::move(exportVPN),
                                       WLANExclusionList::standardPicker(executor), parent);
        };
    }
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    body_ = new QWidget(this);
    outer->addWidget(body_);
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 18, 24, 18);
    header->setSpacing(12);
    back_ = new QToolButton(body_);
    // The system image "chevron.left", medium weight.
    back_->setIcon(TransferStyle::glyph(16, palette().color(QPalette::ButtonText), 2, [](QPainter& p) {
        // A left-pointing chevron in the 16 by 16 box, symmetric about y = 8, with its tip at x =
        // 4.5.
        p.drawPolyline(QPolygonF({QPointF(10, 2.5), QPointF(4.5, 8), QPointF(10, 13.5)}));
    }));
    back_->setIconSize(QSize(16, 16));
    back_->setToolTip(localised("Back"));
    back_->setAccessibleName(localised("Back"));
    // Escape acts as Back. Qt doesn't fire the shortcut of a hidden or disabled button, so it does
    // nothing at the list or during registering.
    back_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(back_, &QToolButton::clicked, this, [this] { navigation_.back(); });
    header->addWidget(back_);
    title_ = new QLabel(body_);
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(23);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    header->addWidget(title_);
    header->addStretch(1);
    spinner_ = new ProgressSpinner(body_);
    header->addWidget(spinner_);
    refresh_ = new QToolButton(body_);
    refresh_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    refresh_->setToolTip(localised("Refresh VPNs and helper status"));
    refresh_->setAccessibleName(localised("Refresh VPNs and helper status"));
    connect(refresh_, &QToolButton::clicked, this, [this] { model_.refresh(); });
    header->addWidget(refresh_);
    stack->addLayout(header);
    stack->addWidget(TransferStyle::divider(body_));

    pageHolder_ = new QWidget(body_);
    auto* holder = new QVBoxLayout(pageHolder_);
    holder->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(pageHolder_, 1);

    error_ = TransferStyle::errorLine(body_);
    error_->setContentsMargins(20, 20, 20, 20);
    stack->addWidget(error_);

    // Either source can change what is shown, for instance the refresh button, which depends on
    // the model. The direct render() below fills the window before the first signal arrives.
    connect(&navigation_, &SettingsNavigation::changed, this, &SettingsRootView::render);
    connect(&model_, &AppModel::changed, this, &SettingsRootView::render);
    setFixedWidth(SettingsRoot::width);
    render();
}

QSize SettingsRootView::sizeHint() const {
    if (fixedHeight_) return {SettingsRoot::width, SettingsRoot::height};
    // Without an imposed height the window takes what the content asks for at its fixed width,
    // word-wrapped texts at their full height.
    const QLayout* content = layout();
    const int height = content->hasHeightForWidth() ? content->totalHeightForWidth(SettingsRoot::width)
                                                    : content->totalSizeHint().height();
    // The minimum wins when it is larger: a wrapped height of 300 with a minimum of 340 gives 340,
    // so content isn't squeezed.
    return {SettingsRoot::width, std::max(height, content->totalMinimumSize().height())};
}

bool SettingsRootView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // With the fixed height a change in the content doesn't alter the size hint, so only a free
    // height is reported.
    if (event->type() == QEvent::LayoutRequest && !fixedHeight_) emit layoutChanged();
    return handled;
}

// Safe to repeat: it runs on every change, each keystroke in the editor that signals one included,
// so page and sheet must survive a render that doesn't concern them.
void SettingsRootView::render() {
    VPNCreationController* editor = navigation_.creation();
    const SettingsRoot::State state = SettingsRoot::state(
        editor ? std::optional(editor->phase()) : std::nullopt, navigation_.importer() != nullptr,
        navigation_.loading());

    // Disabling the body freezes header, page and error line together while the application quits.
    body_->setEnabled(!model_.quitting());
    back_->setVisible(state.back);
    back_->setEnabled(state.backEnabled);
    title_->setText(QString::fromStdString(navigation_.title()));
    spinner_->setVisible(state.trailing == SettingsRoot::Trailing::progress);
    refresh_->setVisible(state.trailing == SettingsRoot::Trailing::refresh);
    refresh_->setEnabled(!model_.busy() && !model_.refreshing());

    // The controller's address tells two pages of the same kind apart. The list and the progress
    // page have no controller and use null, so they are rebuilt only when the kind changes.
    const void* identity = state.page == SettingsRoot::Page::editor   ? static_cast<const void*>(editor)
                           : state.page == SettingsRoot::Page::import ? static_cast<const void*>(navigation_.importer())
                                                                      : nullptr;
    showPage(state.page, identity);
    if (page_ && (state.page == SettingsRoot::Page::editor || state.page == SettingsRoot::Page::import))
        page_->setEnabled(!navigation_.loading());
    // The import page reads the model's busy state through a callback and has to be told to look
    // again. The cast yields null for other pages.
    if (auto* import = qobject_cast<VPNImportView*>(page_)) import->modelChanged();

    error_->setVisible(navigation_.error().has_value());
    error_->setText(QString::fromStdString(navigation_.error().value_or("")));

    // The size hint depends on this flag, so the layout system is told only when it flips.
    if (fixedHeight_ != state.fixedHeight) {
        fixedHeight_ = state.fixedHeight;
        updateGeometry();
    }
    renderSheet();
    emit layoutChanged();
}

void SettingsRootView::showPage(SettingsRoot::Page kind, const void* identity) {
    // pageShown_ is needed for the very first call, when the stored kind and identity don't yet
    // describe a real page.
    if (pageShown_ && kind == pageKind_ && identity == pageIdentity_) return;
    pageShown_ = true;
    pageKind_ = kind;
    pageIdentity_ = identity;
    if (page_) {
        // The old page may be the sender of the action that led here.
        page_->hide();
        pageHolder_->layout()->removeWidget(page_);
        page_->deleteLater();
        page_ = nullptr;
    }
    // The replaced page lives on until the event loop deletes it, so its callbacks hold a guarded
    // pointer and do nothing once the navigation is gone.
    QPointer<SettingsNavigation> navigation(&navigation_);
    switch (kind) {
    case SettingsRoot::Page::editor:
        // The editor page receives shared ownership of its controller, while the import page below
        // gets a plain pointer to the one the navigation owns.
        page_ = editorPage_(navigation_.creationController(), model_, [navigation] {
            if (navigation) navigation->exportCurrent();
        }, pageHolder_);
        break;
    case SettingsRoot::Page::import:
        // The busy check is passed as a function, so the page gets the current value each time it
        // asks.
        page_ = new VPNImportView(
            navigation_.importer(), [this] { return model_.busy(); },
            [navigation](const VPNDefinition& definition) {
                if (navigation) navigation->continueImport(definition);
            },
            pageHolder_);
        break;
    case SettingsRoot::Page::progress: {
        page_ = new QWidget(pageHolder_);
        auto* centre = new QVBoxLayout(page_);
        centre->addStretch(1);
        centre->addWidget(new ProgressSpinner(page_), 0, Qt::AlignHCenter);
        centre->addStretch(1);
        break;
    }
    case SettingsRoot::Page::settings:
        page_ = new SettingsView(
            model_, appSettings_, [navigation] { if (navigation) navigation->add(); },
            [navigation] { if (navigation) navigation->chooseImport(); },
            [navigation](const VPNRecord& record) { if (navigation) navigation->edit(record); }, pageHolder_);
        break;
    }
    pageHolder_->layout()->addWidget(page_);
    page_->show();
}

void SettingsRootView::renderSheet() {
    VPNExportController* exporter = navigation_.exporter();
    // A sheet belongs to one exporter: if that is gone or replaced, the sheet goes too. With the
    // same exporter the second check returns and the open sheet stays.
    if (sheet_ && sheetIdentity_ != exporter) {
        QDialog* gone = sheet_;
        // Both members are cleared before the old sheet is hidden, so a render set off by the
        // teardown finds no sheet to remove twice.
        sheet_ = nullptr;
        sheetIdentity_ = nullptr;
        gone->hide();
        gone->deleteLater();
    }
    if (!exporter || sheet_) return;
    QPointer<SettingsNavigation> navigation(&navigation_);
    // Closing goes through the navigation: closeExport() drops the exporter and announces, and the
    // render that follows takes the sheet down in the branch above. While the export is busy
    // closeExport() refuses and the sheet keeps its controller.
    auto* sheet = new VPNExportView(exporter, [navigation] {
        if (navigation) navigation->closeExport();
    }, window());
    sheet_ = sheet;
    sheetIdentity_ = exporter;
    // A dismissal that gets past the sheet's own guard asks once more; it finds no exporter then.
    connect(sheet, &QDialog::finished, this, [navigation] {
        if (navigation) navigation->closeExport();
    });
    // open() returns at once, so rendering isn't held up while the sheet is shown.
    sheet->open();
}

} // namespace tarnvik
