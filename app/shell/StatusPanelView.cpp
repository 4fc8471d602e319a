/*
 * Builds the panel's fixed widgets once and then rewrites their contents from the model, its
 * connection controller and the presentation on every change of any of them. Each VPN keeps one
 * row widget, held by id in a map, while a separate id list records the display order; the list
 * must be brought up to date before tab order, clock and focus, which read both. Clicks only send
 * requests or run callbacks, and their effect comes back through the observed objects' signals.
 * Row heights and the list's height are computed apart from the same VPNListPresentation rules, so
 * the two must be changed together.
 */
#include "app/shell/StatusPanelView.h"

#include "app/client/L10n.h"
#include "app/model/AppModel.h"
#include "app/model/VPNConnectionController.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"
#include "app/shell/VPNListPresentation.h"
#include "app/shell/VPNRowIcon.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <set>

namespace tarnvik {
namespace {

// Shared left margin of the status, switch and reason lines, so that they line up under the row's
// button.
constexpr int detailsIndent = 38;

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString localised(const char* key) { return qs(L10n::text(key)); }

// Sizes are in pixels because the rows that hold the text have fixed pixel heights.
QFont sized(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f = base;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

// Judges the scheme by the window background. Lightness runs from 0 to 255, so a grey window of 32
// counts as dark and one of 240 as light.
bool darkScheme(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Thins the normal text colour instead of choosing a grey, so the result follows the palette it is
// given.
QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(darkScheme(palette) ? 0.55F : 0.5F);
    return c;
}

// Edits a copy of the label's palette and replaces only the text role; the other roles stay as
// they were.
void colour(QLabel* label, const QColor& c) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, c);
    label->setPalette(p);
}

// The name trimmed of surrounding white space and line breaks.
std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// A gear for the Settings button, in the text colour.
QPixmap gear(const QColor& c, qreal dpr) {
    // Allocated in device pixels but drawn in logical ones: at a ratio of 2 the pixmap is 28 by 28
    // while the painter still works in 14 by 14.
    QPixmap pixmap(QSize(14, 14) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(7, 7);
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        // Eight teeth, 45 degrees apart, centred on the body's edge: i = 2 gives (0, 5.2). They
        // reach 5.2 + 1.5 = 6.7 from the middle, just inside the half width of 7.
        double a = i * M_PI / 4;
        QPointF centre(std::cos(a) * 5.2, std::sin(a) * 5.2);
        teeth.addEllipse(centre, 1.5, 1.5);
    }
    QPainterPath body;
    body.addEllipse(QPointF(0, 0), 5.2, 5.2);
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), 2, 2);
    // The teeth are united with the body first; as plain subpaths of one path, their overlaps
    // would drop out under the default odd-even fill. Subtracting the hole lets the background
    // show through.
    p.fillPath(body.united(teeth).subtracted(hole), c);
    return pixmap;
}

// A menu row with a label stretched over its width, padded 2 above and below.
MenuRowButton* menuRow(const QString& text, QWidget* parent, const QPixmap& icon = {}) {
    auto* button = new MenuRowButton(parent);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(MenuRowButtonStyle::horizontalPadding, 2, MenuRowButtonStyle::horizontalPadding, 2);
    layout->setSpacing(6);
    if (!icon.isNull()) {
        auto* image = new QLabel(button);
        image->setPixmap(icon);
        layout->addWidget(image);
    }
    layout->addWidget(plainLabel(text, button), 1);
    // The visible text sits in a child label, so the button needs the name itself for assistive
    // tools.
    button->setAccessibleName(text);
    return button;
}

// A plain frame line is drawn in the text role, so thinning that role to 15 percent gives a faint
// rule in either scheme.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.15F);
    p.setColor(QPalette::WindowText, c);
    line->setPalette(p);
    return line;
}

} // namespace

// Creates everything but the VPN rows, which renderList() adds as VPNs appear. The model and the
// presentation are held by reference and must outlive the view. List motion starts switched off
// when the desktop has general interface effects disabled.
StatusPanelView::StatusPanelView(AppModel& model, StatusPanelPresentation& presentation, Action openMain,
                                 Action openSettings, Toggle toggle, Action quit, QWidget* parent)
    : QWidget(parent), model_(model), vpnControl_(model.vpnControl()), presentation_(presentation),
      toggle_(std::move(toggle)), reduceMotion_(!QApplication::isEffectEnabled(Qt::UI_General)) {
    setFont(sized(font(), 13));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    // Ties the view's size to the layout's size hint, so it shrinks and grows by itself as lines
    // are hidden, shown or given a new height.
    column->setSizeConstraint(QLayout::SetFixedSize);

    header_ = menuRow(localised("Show Tarnvik"), this);
    // The column keeps its width whatever it shows.
    header_->setFixedWidth(panelWidth - 24);
    connect(header_, &QAbstractButton::clicked, this, [openMain = std::move(openMain)] {
        if (openMain) openMain();
    });
    column->addWidget(header_);
    column->addWidget(divider(this));

    title_ = plainLabel(localised("VPN connection"), this);
    title_->setFont(sized(font(), 12, QFont::DemiBold));
    title_->setContentsMargins(4, 0, 4, 0);
    colour(title_, darkScheme(palette()) ? secondary(palette()) : QColor::fromRgbF(164 / 255.0, 164 / 255.0, 164 / 255.0));
    column->addWidget(title_);

    message_ = plainLabel({}, this);
    colour(message_, secondary(palette()));
    column->addWidget(message_);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Keeps the scroll area itself out of the Tab order, which render() lays through the rows' own
    // controls.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* rowsWidget = new QWidget(scroll_);
    rowsWidget->setAutoFillBackground(false);
    rowsLayout_ = new QVBoxLayout(rowsWidget);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    // The stretch stays behind the rows, which are inserted before it, and takes up spare height
    // so that they keep to the top.
    rowsLayout_->addStretch(1);
    scroll_->setWidget(rowsWidget);
    // The same 320 - 24 = 296 as the header: the panel's width less the two side margins of 12.
    scroll_->setFixedWidth(panelWidth - 24);
    column->addWidget(scroll_);

    QFont caption = sized(font(), 11);
    controllerError_ = plainLabel({}, this);
    controllerError_->setFont(caption);
    controllerError_->setWordWrap(true);
    colour(controllerError_, QColor(255, 59, 48));
    column->addWidget(controllerError_);

    status_ = plainLabel({}, this);
    status_->setFont(caption);
    colour(status_, secondary(palette()));
    column->addWidget(status_);

    update_ = new QWidget(this);
    {
        auto* line = new QHBoxLayout(update_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        auto* symbol = new QLabel(update_);
        symbol->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(12, 12));
        line->addWidget(symbol);
        auto* text = plainLabel(localised("Helper update required"), update_);
        text->setFont(caption);
        colour(text, QColor(255, 149, 0));
        line->addWidget(text, 1);
    }
    column->addWidget(update_);
    column->addWidget(divider(this));

    settings_ = menuRow(localised("Settings…"), this, gear(palette().color(QPalette::WindowText), devicePixelRatioF()));
    connect(settings_, &QAbstractButton::clicked, this, [openSettings = std::move(openSettings)] {
        if (openSettings) openSettings();
    });
    column->addWidget(settings_);
    quit_ = menuRow(localised("Quit"), this);
    connect(quit_, &QAbstractButton::clicked, this, [quit = std::move(quit)] {
        if (quit) quit();
        else QCoreApplication::quit();
    });
    column->addWidget(quit_);

    animation_ = new QVariantAnimation(this);
    animation_->setDuration(220);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each step fixes a new list height, which resizes the whole view through its layout; the
    // signal lets the owner of the window follow every step.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        scroll_->setFixedHeight(qRound(value.toDouble()));
        emit layoutChanged();
    });

    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &StatusPanelView::tick);

    // All three sources lead to the same full render. The presentation signals even unchanged
    // values, so render() has to bear being repeated with nothing new.
    connect(&model_, &AppModel::changed, this, &StatusPanelView::render);
    connect(&vpnControl_, &VPNConnectionController::changed, this, &StatusPanelView::render);
    connect(&presentation_, &StatusPanelPresentation::changed, this, &StatusPanelView::render);
    // Gives the empty labels and optional lines their first state, since no signal may come before
    // the panel is shown.
    render();
}

StatusPanelView::~StatusPanelView() = default;

// Gives an empty list until the model has a snapshot. The order depends on the connection states,
// so it can change while the snapshot stays the same.
std::vector<VPNRecord> StatusPanelView::vpns() const {
    if (!model_.snapshot()) return {};
    return VPNListPresentation::ordered(model_.snapshot()->vpns, vpnControl_.states());
}

// States are keyed by serviceID, while rows are keyed by id. A service without an entry counts as
// unavailable, with no connect time.
VPNConnectionState StatusPanelView::state(const VPNRecord& vpn) const {
    auto found = vpnControl_.states().find(vpn.serviceID);
    if (found == vpnControl_.states().end()) return {VPNPhase::unavailable, std::nullopt};
    return found->second;
}

bool StatusPanelView::pending(const VPNRecord& vpn) const {
    return vpnControl_.request() && vpnControl_.request()->serviceID == vpn.serviceID;
}

// An outstanding request outranks the reported phase: right after a click on a disconnected VPN
// the phase may still be disconnected, yet the row already says "Connecting…". Without a request,
// phases not named in the switch give no line.
std::optional<std::string> StatusPanelView::connectionStatus(const VPNRecord& vpn) const {
    if (pending(vpn)) {
        // Tested before the request's direction, or the row would claim to be connecting while
        // another VPN is still going down.
        if (vpnControl_.stage() == VPNRequestStage::disconnectingOthers)
            return L10n::text("Waiting for the current VPN to disconnect…");
        return L10n::text(vpnControl_.request()->connected ? "Connecting…" : "Disconnecting…");
    }
    switch (state(vpn).phase) {
    case VPNPhase::connecting: return L10n::text("Connecting…");
    case VPNPhase::disconnecting: return L10n::text("Disconnecting…");
    case VPNPhase::unavailable: return L10n::text("VPN status unavailable");
    default: return std::nullopt;
    }
}

// Walks order_ because the map is sorted by id, not by display order. at() throws for an id
// without a row, so renderList() must keep a row for each id in order_.
std::vector<StatusPanelRow*> StatusPanelView::rows() const {
    std::vector<StatusPanelRow*> out;
    for (const std::string& id : order_) out.push_back(rows_.at(id));
    return out;
}

void StatusPanelView::render() {
    // Names a row's controls by VPN id before the list changes, because rows may be moved or
    // dropped below. The callback given to after() turns the same keys back into widgets.
    focus_.before([this](QWidget* w) -> std::optional<std::string> {
        for (const auto& [id, row] : rows_) {
            if (w == row->button()) return "row:" + id;
            if (w == row->splitSwitch()) return "switch:" + id;
        }
        return std::nullopt;
    });
    // Disabling the view disables all its children, so nothing in the panel can be clicked while
    // the application quits.
    setEnabled(!model_.quitting());
    renderList();
    // Rows move as they reorder: Tab follows the list as shown.
    QWidget* previous = header_;
    // With rows A and B the chain runs header, A's button, A's switch, B's button, B's switch,
    // Settings, Quit. Hidden or disabled controls stay in the chain, and Tab skips them.
    for (StatusPanelRow* row : rows()) {
        setTabOrder(previous, row->button());
        setTabOrder(row->button(), row->splitSwitch());
        previous = row->splitSwitch();
    }
    setTabOrder(previous, settings_);
    setTabOrder(settings_, quit_);

    const auto& error = vpnControl_.error();
    controllerError_->setVisible(error.has_value());
    if (error) controllerError_->setText(qs(*error));

    // Work in progress takes precedence over an error. With neither, the old text stays in the
    // label, which is hidden just below.
    if (model_.busy()) status_->setText(localised("Applying change…"));
    else if (model_.error()) status_->setText(localised("Open Tarnvik to view the error."));
    status_->setVisible(model_.busy() || model_.error());

    update_->setVisible(model_.snapshot() && model_.snapshot()->needsUpdate);

    bool anyConnected = false;
    for (const auto& [id, row] : rows_)
        anyConnected = anyConnected || state(row->vpn()).phase == VPNPhase::connected;
    // Elapsed times need refreshing only while the panel is shown and some VPN is connected. A
    // running clock is left alone, since start() would restart its second and frequent renders
    // could hold back the tick.
    if (presentation_.visible() && anyConnected) {
        if (!clock_.isActive()) clock_.start();
    } else {
        clock_.stop();
    }
    // Gives no widget when the VPN behind the key has left the list.
    focus_.after([this](const std::string& key) -> QWidget* {
        for (const auto& [id, row] : rows_) {
            if (key == "row:" + id) return row->button();
            if (key == "switch:" + id) return row->splitSwitch();
        }
        return nullptr;
    });
    // Sent after every render, even when no size changed. A slot that assigns to the presentation
    // comes straight back into render(), so it has to make sure this ends.
    emit layoutChanged();
}

void StatusPanelView::renderList() {
    const auto& snapshot = model_.snapshot();
    if (!snapshot || snapshot->vpns.empty()) {
        // A missing snapshot means the VPNs are not known yet; an empty one means there are none.
        message_->setText(localised(snapshot ? "No VPN available" : "Checking VPN connection…"));
        message_->show();
        scroll_->hide();
        // Deletion is deferred because a render can be set off by a click on one of these rows,
        // whose handler is then still running. Clearing both containers at once keeps later
        // lookups off the dying widgets.
        for (auto& [id, row] : rows_) row->deleteLater();
        rows_.clear();
        order_.clear();
        // A step still to come would otherwise go on changing the height of the hidden list.
        animation_->stop();
        listHeight_ = 0;
        return;
    }
    message_->hide();
    scroll_->show();

    std::vector<VPNRecord> list = vpns();
    std::vector<std::string> ids;
    // Collected before the rows are rendered, because the list's height has to allow for their
    // reason lines.
    std::set<std::string> notices;
    for (const VPNRecord& vpn : list) {
        ids.push_back(vpn.id);
        if (model_.temporaryUnavailableReason(vpn)) notices.insert(vpn.id);
    }
    // Drops the rows of VPNs that have gone; erase() returns the next entry, so the iterator stays
    // valid.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
            it->second->deleteLater();
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A new id gets a null entry here, and the reference lets the new row fill it. Known VPNs
        // keep their widget from one render to the next.
        StatusPanelRow*& row = rows_[list[i].id];
        if (!row) row = new StatusPanelRow(*this, list[i], scroll_->widget());
        // Taking each row out and putting it back at i sorts the layout step by step: from A, B to
        // B, A, the first pass moves B to 0 and the second leaves A at 1. Rows awaiting deletion
        // and the stretch end up behind.
        rowsLayout_->removeWidget(row);
        rowsLayout_->insertWidget(int(i), row);
        row->render(list[i]);
    }
    // Compared before order_ is overwritten. An added or removed VPN counts as a reorder too, as
    // the id lists then differ.
    bool reordered = ids != order_;
    order_ = ids;

    std::optional<std::string> pendingID;
    if (vpnControl_.request()) pendingID = vpnControl_.request()->serviceID;
    double height = VPNListPresentation::height(list, vpnControl_.states(), pendingID,
                                                presentation_.listHeightLimit(), notices);
    // Only a change in the id list is animated, and only while the panel is on screen; a height
    // change from details lines alone is applied at once.
    setListHeight(height, reordered && !reduceMotion_ && presentation_.visible() && isVisible());
}

// Sets the list's height, at once or by animation. A call during an animation ends that run even
// for the same height: without animate the list jumps to the end, with it a new run starts from
// the height reached so far.
void StatusPanelView::setListHeight(double height, bool animate) {
    if (height == listHeight_ && animation_->state() != QAbstractAnimation::Running) {
        scroll_->setFixedHeight(qRound(height));
        return;
    }
    // The height on screen, not the last target, so that an interrupted animation goes on without
    // a jump.
    double from = scroll_->height();
    listHeight_ = height;
    animation_->stop();
    if (animate && from != height) {
        animation_->setStartValue(from);
        animation_->setEndValue(height);
        animation_->start();
    } else {
        scroll_->setFixedHeight(qRound(height));
    }
}

void StatusPanelView::tick() {
    for (auto& [id, row] : rows_) row->tick();
}

// Builds the row's parts, mostly blank; render() must follow to fill them, choose the visible
// lines and set the row's height.
StatusPanelRow::StatusPanelRow(StatusPanelView& view, const VPNRecord& vpn, QWidget* parent)
    : QWidget(parent), view_(view), vpn_(vpn) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    button_ = new MenuRowButton(this);
    // The fixed heights in this row come from the constants of VPNListPresentation, which also
    // works out the list's height; a number written here instead would put the two out of step.
    button_->setFixedHeight(int(VPNListPresentation::rowHeight));
    auto* label = new QHBoxLayout(button_);
    label->setContentsMargins(MenuRowButtonStyle::horizontalPadding, 1, MenuRowButtonStyle::horizontalPadding, 1);
    label->setSpacing(8);
    icon_ = new VPNRowIcon(false, false, vpn.supported, button_);
    label->addWidget(icon_);
    name_ = new ElidedLabel(button_);
    // The name takes the spare width and is the part that gives way, so the time and the spinner
    // keep their room beside a long name.
    label->addWidget(name_, 1);
    label->addSpacing(4);
    QFont small = sized(view.font(), 11);
    duration_ = plainLabel({}, button_);
    duration_->setFont(small);
    colour(duration_, secondary(palette()));
    label->addWidget(duration_);
    spinner_ = new ProgressSpinner(button_);
    label->addWidget(spinner_);
    column->addWidget(button_);
    // Reads the phase at the moment of the click and asks for the opposite: a VPN that is on gets
    // a request for false, one that is off a request for true.
    connect(button_, &QAbstractButton::clicked, this, [this] {
        view_.model().vpnControl().setConnected(!isOn(view_.state(vpn_).phase), vpn_.serviceID);
    });

    status_ = plainLabel({}, this);
    status_->setFont(small);
    colour(status_, secondary(palette()));
    status_->setContentsMargins(detailsIndent, 0, 0, 0);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_->setFixedHeight(int(VPNListPresentation::detailsLine));
    column->addWidget(status_);

    switchLine_ = new QWidget(this);
    switchLine_->setFixedHeight(int(VPNListPresentation::detailsLine));
    {
        auto* line = new QHBoxLayout(switchLine_);
        line->setContentsMargins(detailsIndent, 0, 4, 0);
        line->setSpacing(6);
        auto* text = plainLabel(localised("Split routing"), switchLine_);
        line->addWidget(text, 0, Qt::AlignVCenter);
        temporary_ = plainLabel(localised("temporary"), switchLine_);
        temporary_->setFont(small);
        colour(temporary_, secondary(palette()));
        line->addWidget(temporary_, 0, Qt::AlignVCenter);
        line->addStretch(1);
        line->addSpacing(4);
        switch_ = new MiniSwitch(switchLine_);
        switch_->setAccessibleName(localised("Split routing"));
        switch_->setToolTip(plainToolTip(L10n::text(
            "Change split routing for this connection only. Saved VPN settings stay unchanged.")));
        line->addWidget(switch_, 0, Qt::AlignVCenter);
        // Passes on the record from the latest render; an empty callback makes the click do
        // nothing.
        connect(switch_, &QAbstractButton::clicked, this, [this] {
            if (view_.toggle()) view_.toggle()(vpn_);
        });
    }
    column->addWidget(switchLine_);

    reason_ = plainLabel({}, this);
    reason_->setFont(small);
    colour(reason_, secondary(palette()));
    reason_->setWordWrap(true);
    reason_->setContentsMargins(detailsIndent, 0, 0, 0);
    reason_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The wrapped text gets a fixed height, not its natural one, so the row's height can be
    // computed without measuring text.
    reason_->setFixedHeight(int(VPNListPresentation::reasonLines));
    column->addWidget(reason_);
}

// Refreshes the whole row from one state read at the start. The status line and the switch line
// exclude each other, and the reason appears only together with the switch.
void StatusPanelRow::render(const VPNRecord& vpn) {
    vpn_ = vpn;
    AppModel& model = view_.model();
    const VPNConnectionController& control = model.vpnControl();
    VPNConnectionState state = view_.state(vpn);
    bool connected = state.phase == VPNPhase::connected;
    bool pending = view_.pending(vpn);

    // While connected the icon shows whether split routing is active now; otherwise it shows what
    // the model has as enabled for this VPN.
    icon_->set(connected, connected ? model.splitIsActive(vpn) : model.enabled(vpn), vpn.supported);
    name_->setFullText(qs(trimmed(vpn.name)));
    duration_->setVisible(connected);
    // Has to follow the visibility change above, because tick() skips a hidden time label.
    tick();
    spinner_->setVisible(pending || isChanging(state.phase));
    // A request for any VPN blocks the buttons of all rows, so a second one cannot be started from
    // here until the first is over.
    button_->setEnabled(!model.busy() && !control.request() && state.phase != VPNPhase::unavailable);
    button_->setAccessibleName(
        qs(L10n::format(connected ? "%@, connected" : "%@, disconnected", {isolated(vpn.name)})));
    showWhole(button_, {name_}, L10n::text(connected ? "Click to disconnect this VPN." : "Click to connect this VPN."));

    std::optional<std::string> status = view_.connectionStatus(vpn);
    // Has to cover the cases in which connectionStatus() returns text; a case missing here would
    // lose its line, and an extra one would show an empty line.
    bool showStatus = pending || isChanging(state.phase) || state.phase == VPNPhase::unavailable;
    status_->setVisible(showStatus);
    if (showStatus) status_->setText(qs(status.value_or("")));

    // A connected VPN that is being disconnected already has a status line, so its switch gives
    // way to that.
    bool showSwitch = !showStatus && connected && vpn.supported;
    switchLine_->setVisible(showSwitch);
    std::optional<std::string> reason = showSwitch ? model.temporaryUnavailableReason(vpn) : std::nullopt;
    reason_->setVisible(reason.has_value());
    if (showSwitch) {
        auto override = model.temporaryModes().find(vpn.id);
        // Three cases: no value when there is no temporary mode for this VPN, otherwise the stored
        // true or false.
        std::optional<bool> overrideValue;
        if (override != model.temporaryModes().end()) overrideValue = override->second;
        bool conflict = model.networkConflicts().count(vpn.id) > 0;
        temporary_->setVisible(!conflict && model.runtimeAvailable() &&
                               SplitCaption::isTemporary(model.splitIsActive(vpn), model.enabled(vpn), overrideValue));
        switch_->setChecked(model.splitIsActive(vpn));
        switch_->setEnabled(model.canToggleTemporary(vpn) && !control.request());
    }
    if (reason) {
        reason_->setText(qs(*reason));
        // For a network conflict the tooltip explains the kind of conflict; otherwise it repeats
        // the reason, which may not fit its fixed height.
        auto conflict = model.networkConflicts().find(vpn.id);
        reason_->setToolTip(plainToolTip(conflict != model.networkConflicts().end()
                                             ? L10n::text(explanation(conflict->second))
                                             : *reason));
    }
    // The height follows from the same facts as the visible lines. A service missing from the
    // states is passed as no state at all, not as the unavailable one that state() puts in its
    // place.
    setFixedHeight(int(VPNListPresentation::rowHeight +
                       VPNListPresentation::detailsHeight(vpn, control.states().count(vpn.serviceID)
                                                                  ? std::optional(state)
                                                                  : std::nullopt,
                                                          pending, reason.has_value())));
}

void StatusPanelRow::tick() {
    // Asks whether the label would show if its button did, which holds even while the panel is
    // closed; a plain isVisible() would leave the time unset in a render before opening.
    if (!duration_->isVisibleTo(button_)) return;
    std::optional<std::string> text = VPNElapsedTime::text(view_.state(vpn_).connectTime, view_.model().uptime());
    // When no elapsed time can be given the label is emptied, so that an earlier time does not
    // linger.
    duration_->setText(qs(text.value_or("")));
}

} // namespace tarnvik
