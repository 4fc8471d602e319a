/*
 * Builds the settings page once in the constructor, then keeps it in step with the model, the
 * connection controller and the application's settings, whose change signals all lead to render().
 * That method sets the list's height, the error line and the helper row, and leaves the VPN rows
 * to renderRows() and the check boxes to renderSettings(). Row widgets are made anew only when the
 * records differ from those last shown, while their icons, detail text and enabled state are
 * refreshed on each pass. The free functions at the top decide heights and texts without touching
 * a widget.
 */
#include "app/settings/SettingsView.h"

#include "app/client/L10n.h"
#include "app/settings/TransferStyle.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"
#include "app/shell/VPNRowIcon.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnvik {

namespace SettingsPage {

// One VPN gives 64 and three give 192. None, or no snapshot, gives the minimum of 52, and from
// five on it stays at 320 and the list scrolls. The row count is capped at 320 / 64 + 1 = 6.
int listHeight(std::optional<std::size_t> count) {
    const std::size_t n = count.value_or(0);
    // Clamped before multiplying, so a huge list cannot overflow.
    const std::size_t rows = std::min<std::size_t>(n, maximumListHeight / rowHeight + 1);
    return std::min(std::max(static_cast<int>(rows) * rowHeight, minimumListHeight), maximumListHeight);
}

// An unsupported record shows only the notice, without its protocol or server. Otherwise the
// protocol serves as the key for the localised text, and the separator appears only when there is
// a server.
std::string detailLine(const VPNRecord& record) {
    if (!record.supported) return L10n::text("This VPN protocol is not supported.");
    std::string line = L10n::text(record.protocol);
    if (!record.server.empty()) line += " · " + record.server;
    return line;
}

// Breaks inside the name stay, and a name of nothing but white space comes out empty.
std::string displayName(const std::string& name) {
    return QString::fromStdString(name).trimmed().toStdString();
}

// Without a snapshot only the plain hint shows. Installed and current gives the button alone;
// installed but outdated gives the button and the urgent hint together.
HelperRow helperRow(const std::optional<Inventory>& snapshot) {
    HelperRow row;
    row.uninstall = snapshot && snapshot->installed;
    row.hint = !(snapshot && snapshot->installed && !snapshot->needsUpdate);
    row.urgent = row.hint && snapshot && snapshot->needsUpdate;
    return row;
}

} // namespace SettingsPage

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString localised(const char* key) { return qtext(L10n::text(key)); }

// The font must be sized in points: for one sized in pixels pointSizeF() is -1 and the product is
// no valid size. The weight is replaced too, so a bold font turns normal unless a weight is
// passed.
QFont sized(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// The list's background: the primary colour, faint, in a rounded rectangle.
class ListBackground final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Taken from the palette at each paint, so the tint follows a change between light and
        // dark appearance.
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.035);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 14, 14);
        painter.fillPath(path, fill);
    }
};

// The system image "chevron.right", drawn as a stroke.
class Chevron final : public QWidget {
public:
    explicit Chevron(QWidget* parent) : QWidget(parent) { setFixedSize(10, 16); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = palette().color(QPalette::WindowText);
        color.setAlphaF(0.3);
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tip at 7.5 plus half the pen's width ends at 8.5, inside the fixed width of 10, so
        // the round joins are not cut off.
        painter.drawPolyline(QPolygonF({QPointF(3, 3), QPointF(7.5, 8), QPointF(3, 13)}));
    }
};

} // namespace

// The model and the settings are kept by reference and must outlive the page. The three callbacks
// are called without a check, so none may be empty.
SettingsView::SettingsView(AppModel& model, AppSettings& appSettings, std::function<void()> addVPN,
                           std::function<void()> importVPN, std::function<void(const VPNRecord&)> editVPN,
                           QWidget* parent)
    : QWidget(parent), model_(model), vpnControl_(model.vpnControl()), appSettings_(appSettings),
      addVPN_(std::move(addVPN)), importVPN_(std::move(importVPN)), editVPN_(std::move(editVPN)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(18);

    page->addWidget(TransferStyle::headline(localised("VPN connections"), this));

    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFocusPolicy(Qt::NoFocus);
    // Lets the content take the viewport's width; with the horizontal bar off, anything wider
    // could not be reached.
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    listContent_ = new ListBackground(list_);
    auto* rows = new QVBoxLayout(listContent_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    empty_ = TransferStyle::secondary(localised("No VPNs found."), listContent_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(16, 8, 16, 8);
    // Alone in the list, it fills the list's least height, centred.
    empty_->setMinimumHeight(SettingsPage::minimumListHeight);
    rows->addWidget(empty_);
    // Takes the height left under the rows, so they stay at the top. renderRows() inserts its
    // entries between the empty line at index 0 and this stretch.
    rows->addStretch(1);
    list_->setWidget(listContent_);
    page->addWidget(list_);

    auto* addRow = new QHBoxLayout;
    addRow->addStretch(1);
    addMenu_ = new QToolButton(this);
    // The system image "plus".
    addMenu_->setIcon(TransferStyle::glyph(14, palette().color(QPalette::ButtonText), 1.6, [](QPainter& p) {
        p.drawLine(QPointF(7, 2), QPointF(7, 12));
        p.drawLine(QPointF(2, 7), QPointF(12, 7));
    }));
    addMenu_->setIconSize(QSize(14, 14));
    addMenu_->setPopupMode(QToolButton::InstantPopup);
    addMenu_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    addMenu_->setAccessibleName(localised("Add or import VPN"));
    addMenu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The button is the parent because setMenu() does not take ownership of the menu.
    auto* menu = new QMenu(addMenu_);
    menu->addAction(localised("Add VPN…"), this, [this] { addVPN_(); });
    menu->addAction(localised("Import…"), this, [this] { importVPN_(); });
    addMenu_->setMenu(menu);
    addRow->addWidget(addMenu_);
    page->addLayout(addRow);

    auto* settings = new QVBoxLayout;
    settings->setSpacing(10);
    // The boxes are connected through clicked, not toggled: setChecked() in renderSettings() emits
    // toggled but not clicked, so rendering cannot call a setter again.
    launchAtLogin_ = new QCheckBox(localised("Start Tarnvik at login"), this);
    hideDock_ = new QCheckBox(localised("Hide app in Dock when all windows are closed"), this);
    monochromeIcon_ = new QCheckBox(localised("Monochrome menu-bar icon"), this);
    // A click only asks; the box shows what the settings then hold.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        appSettings_.setLaunchAtLogin(on);
        // The box has already flipped itself by now. Rendering here puts it back if the setter did
        // not take the value, even when no change signal follows.
        renderSettings();
    });
    connect(hideDock_, &QCheckBox::clicked, this, [this](bool on) {
        appSettings_.setHideDock(on);
        renderSettings();
    });
    connect(monochromeIcon_, &QCheckBox::clicked, this, [this](bool on) {
        appSettings_.setMonochromeIcon(on);
        renderSettings();
    });
    settings->addWidget(launchAtLogin_);
    settings->addWidget(hideDock_);
    settings->addWidget(monochromeIcon_);
    // A widget of its own around caption and button, so that renderSettings() can show or hide
    // both at once.
    approval_ = new QWidget(this);
    auto* approval = new QHBoxLayout(approval_);
    approval->setContentsMargins(0, 0, 0, 0);
    approval->addWidget(TransferStyle::caption(localised("Autostart needs approval in System Settings."), approval_));
    openLoginItems_ = new QPushButton(localised("Open Login Items…"), approval_);
    connect(openLoginItems_, &QPushButton::clicked, this, [this] { appSettings_.openLoginItems(); });
    approval->addWidget(openLoginItems_);
    approval->addStretch(1);
    settings->addWidget(approval_);
    settingsError_ = TransferStyle::errorLine(this);
    // The same scale as a caption: 13 points become 10.
    settingsError_->setFont(sized(settingsError_->font(), 10.0 / 13));
    settings->addWidget(settingsError_);
    page->addLayout(settings);

    // Spare height goes here, which keeps the divider, the model's error and the helper row at the
    // bottom of the page.
    page->addStretch(1);
    page->addWidget(TransferStyle::divider(this));

    modelErrorRow_ = new QWidget(this);
    auto* errorRow = new QHBoxLayout(modelErrorRow_);
    errorRow->setContentsMargins(0, 0, 0, 0);
    auto* warning = new QLabel(modelErrorRow_);
    warning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    warning->setAlignment(Qt::AlignTop);
    errorRow->addWidget(warning);
    modelError_ = TransferStyle::errorLine(modelErrorRow_);
    // Lets the user select the message and copy it.
    modelError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorRow->addWidget(modelError_, 1);
    page->addWidget(modelErrorRow_);

    auto* helper = new QHBoxLayout;
    uninstall_ = new QPushButton(localised("Uninstall helper"), this);
    connect(uninstall_, &QPushButton::clicked, this, [this] { model_.perform("uninstall"); });
    helper->addWidget(uninstall_);
    helper->addStretch(1);
    helperHint_ = TransferStyle::caption(localised("Install or update the helper from the main window."), this);
    // A caption wraps by default; next to the stretch this one could be squeezed into several
    // lines.
    helperHint_->setWordWrap(false);
    helper->addWidget(helperHint_);
    page->addLayout(helper);

    auto* footer = TransferStyle::caption(localised("Cisco IPsec · IPv4"), this);
    // Applied on top of the caption's own reduction: 13 points become 10, then 8.5.
    footer->setFont(sized(footer->font(), 0.85));
    page->addWidget(footer);

    connect(&model_, &AppModel::changed, this, &SettingsView::render);
    connect(&vpnControl_, &VPNConnectionController::changed, this, &SettingsView::render);
    connect(&appSettings_, &AppSettings::changed, this, &SettingsView::render);
    // The first pass fills in the current state, as no signal may come for it. It must stay last,
    // since render() touches widgets made throughout the constructor.
    render();
}

// Finds the label by the object name renderRows() gave it. A row out of range throws, through
// at().
QLabel* SettingsView::nameOf(std::size_t row) const { return rows_.at(row)->findChild<QLabel*>("name"); }
QLabel* SettingsView::detailOf(std::size_t row) const { return rows_.at(row)->findChild<QLabel*>("detail"); }

// Runs in full on each change signal, whichever object sent it, so each step must be harmless when
// repeated.
void SettingsView::render() {
    const std::optional<Inventory>& snapshot = model_.snapshot();
    const bool busy = model_.busy();
    list_->setFixedHeight(SettingsPage::listHeight(snapshot ? std::optional(snapshot->vpns.size()) : std::nullopt));
    // Without a snapshot the line stays hidden too: the list is blank then, as it is not yet known
    // whether there are VPNs.
    empty_->setVisible(snapshot && snapshot->vpns.empty());
    renderRows();
    addMenu_->setEnabled(!busy && snapshot);
    renderSettings();

    modelErrorRow_->setVisible(model_.error().has_value());
    modelError_->setText(qtext(model_.error().value_or("")));

    const SettingsPage::HelperRow helper = SettingsPage::helperRow(snapshot);
    uninstall_->setVisible(helper.uninstall);
    uninstall_->setEnabled(!busy);
    helperHint_->setVisible(helper.hint);
    // Starts from the page's palette each time, so the orange of an earlier pass does not linger.
    QPalette hint = palette();
    if (helper.urgent) hint.setColor(QPalette::WindowText, QColor(0xF0, 0x8A, 0x00));
    helperHint_->setPalette(hint);
    // The palette set above replaces the dimmed one from caption(), so the usual grey has to come
    // from the placeholder role instead.
    helperHint_->setForegroundRole(helper.urgent ? QPalette::WindowText : QPalette::PlaceholderText);
}

// Works in two steps: rebuild the widgets if the records changed, then refresh what can change
// without them, such as the connection state. A missing snapshot counts as an empty list and
// removes the rows.
void SettingsView::renderRows() {
    const std::optional<Inventory>& snapshot = model_.snapshot();
    const std::vector<VPNRecord> records = snapshot ? snapshot->vpns : std::vector<VPNRecord>{};
    auto* layout = static_cast<QVBoxLayout*>(listContent_->layout());
    // Compares order as well as content, so a mere reordering also rebuilds the rows. With equal
    // records the widgets stay, and with them the keyboard focus.
    if (records != shown_) {
        // A row may be the sender of the click that led here: its widget goes later.
        for (QWidget* widget : entries_) {
            layout->removeWidget(widget);
            // Deletion waits for the event loop; hidden, the old entry does not show among the new
            // ones until then.
            widget->hide();
            widget->deleteLater();
        }
        entries_.clear();
        dividers_.clear();
        rows_.clear();
        shown_ = records;
        int index = 1; // after the empty line
        for (const VPNRecord& record : records) {
            // Each entry, its divider included, is one row high.
            auto* entry = new QWidget(listContent_);
            entry->setFixedHeight(SettingsPage::rowHeight);
            auto* stacked = new QVBoxLayout(entry);
            stacked->setContentsMargins(0, 0, 0, 0);
            stacked->setSpacing(0);
            // The row itself is added further down, so this holds from the second record on.
            if (!rows_.empty()) {
                auto* padded = new QWidget(entry);
                auto* line = new QHBoxLayout(padded);
                line->setContentsMargins(60, 0, 16, 0);
                line->addWidget(TransferStyle::divider(padded));
                stacked->addWidget(padded);
                dividers_.push_back(padded);
            }
            auto* row = new MenuRowButton(entry);
            auto* label = new QHBoxLayout(row);
            label->setContentsMargins(14, 14, 14, 14);
            label->setSpacing(12);
            // The two false values are placeholders; the loop at the end of this method sets the
            // real state in the same pass.
            label->addWidget(new VPNRowIcon(false, false, record.supported, row));
            auto* lines = new QVBoxLayout;
            lines->setSpacing(4);
            auto* name = new ElidedLabel(qtext(SettingsPage::displayName(record.name)), row);
            name->setObjectName("name");
            auto* detail = TransferStyle::caption(QString(), row);
            detail->setObjectName("detail");
            detail->setMaximumHeight(detail->fontMetrics().lineSpacing() * 2 + 2);
            // A server name too long for two lines is cut rather than widening the row.
            detail->setSizePolicy(QSizePolicy::Ignored, detail->sizePolicy().verticalPolicy());
            lines->addWidget(name);
            lines->addWidget(detail);
            label->addLayout(lines, 1);
            label->addWidget(new Chevron(row));
            // Screen readers get the full name even where the label shows it shortened.
            row->setAccessibleName(name->fullText());
            showWhole(row, {name}, {});
            // The lambda holds its own copy of the record, so it stays valid when shown_ is
            // replaced.
            connect(row, &QAbstractButton::clicked, this, [this, record] { editVPN_(record); });
            stacked->addWidget(row, 1);
            layout->insertWidget(index++, entry);
            entries_.push_back(entry);
            rows_.push_back(row);
        }
        // The rows are made after the controls under the list; Tab takes them first.
        QWidget* previous = addMenu_->previousInFocusChain();
        // With rows A and B the order becomes: the widget before the add button, A, B, the add
        // button.
        for (MenuRowButton* row : rows_) {
            setTabOrder(previous, row);
            previous = row;
        }
    }
    const bool busy = model_.busy();
    // rows_ and shown_ have the same length and order, so one index serves both.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const VPNRecord& record = shown_[i];
        // A service without an entry in the states counts as not connected.
        const auto state = vpnControl_.states().find(record.serviceID);
        const bool connected = state != vpnControl_.states().end() && state->second.phase == VPNPhase::connected;
        rows_[i]->findChild<VPNRowIcon*>()->set(connected, model_.enabled(record), record.supported);
        detailOf(i)->setText(qtext(SettingsPage::detailLine(record)));
        rows_[i]->setAccessibleDescription(detailOf(i)->text());
        // An unsupported VPN can never be opened; the others are locked only while the model is
        // busy.
        rows_[i]->setEnabled(!busy && record.supported);
    }
}

// Called by render() and straight after a click on a box; it only reads the settings.
void SettingsView::renderSettings() {
    launchAtLogin_->setChecked(appSettings_.launchAtLogin());
    // Locked while a login item change is under way, so that a second click cannot cross it.
    launchAtLogin_->setEnabled(!appSettings_.changingLoginItem());
    hideDock_->setChecked(appSettings_.hideDock());
    monochromeIcon_->setChecked(appSettings_.monochromeIcon());
    approval_->setVisible(appSettings_.requiresLoginApproval());
    settingsError_->setVisible(appSettings_.error().has_value());
    settingsError_->setText(qtext(appSettings_.error().value_or("")));
}

} // namespace tarnvik
