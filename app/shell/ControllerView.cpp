/*
 * Lays out one fixed-width page in the constructor and refills its changing parts in render(),
 * which runs once at the end of construction and again on each change signal from the model or its
 * connection controller. A render throws the old rows away, builds new ones from the current
 * snapshot, sets the list height, then updates the status line, the banner and the Tab order.
 * Keyboard focus survives the rebuild because each row control carries a string key that is looked
 * up again among the new controls. Clicks call into the model or the controller and change no
 * widgets themselves, so their result appears through a later render.
 */
#include "app/shell/ControllerView.h"

#include "app/client/AppBackend.h"
#include "app/client/L10n.h"
#include "app/model/AppModel.h"
#include "app/shell/MainWindowRules.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"
#include "app/shell/VPNListPresentation.h"
#include "app/shell/VPNRowIcon.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tarnvik {

namespace {

QString localised(const std::string& key) { return QString::fromStdString(L10n::text(key)); }

QFont sized(QFont font, double points, bool bold = false) {
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The normal text colour at 55 percent opacity, so secondary text follows the palette it is given
// instead of a fixed grey.
QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

const QColor green(52, 168, 83);
const QColor orange(230, 126, 34);

// Round glyphs drawn in code in place of the system symbols.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal ratio) {
    // The pixmap holds physical pixels while the painter works in logical ones: size 16 at ratio 2
    // gives 32 by 32 pixels, yet all coordinates below still run from 0 to 16.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it must be cleared before anything is painted with
    // soft edges.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1, 1, size - 2, size - 2);
    // Any name other than the two tested here draws the gear, so a misspelt name gives a gear and
    // not an empty picture.
    if (name == "checkmark") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r);
        QPen pen(Qt::white, size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath tick;
        tick.moveTo(size * 0.28, size * 0.52);
        tick.lineTo(size * 0.44, size * 0.68);
        tick.lineTo(size * 0.72, size * 0.36);
        p.drawPath(tick);
    } else if (name == "exclamation") {
        p.setPen(QPen(color, size / 10.0));
        p.setBrush(Qt::NoBrush);
        // The extra inset leaves room for the stroke, which is centred on the outline. At size 16
        // the circle spans 2 to 14 and the 1.6 wide pen reaches out to 1.2, still inside the
        // pixmap.
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(color, size / 9.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(size / 2.0, size * 0.28), QPointF(size / 2.0, size * 0.56));
        p.drawPoint(QPointF(size / 2.0, size * 0.72));
    } else { // gear
        p.translate(size / 2.0, size / 2.0);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const double outer = size * 0.46, inner = size * 0.34;
        QPainterPath gear;
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.rotate(i * 45);
            // Each tooth is the same rectangle turned by another 45 degrees. It is 2 longer than
            // the gap between the radii so that it overlaps the ring: at size 16 it runs from 7.36
            // to 3.44 from the centre, past the ring's edge at 5.44 but short of the hole at 2.4.
            p.drawRoundedRect(QRectF(-size * 0.09, -outer, size * 0.18, outer - inner + 2), 1, 1);
            p.restore();
        }
        gear.addEllipse(QPointF(0, 0), inner, inner);
        gear.addEllipse(QPointF(0, 0), size * 0.15, size * 0.15);
        // With the odd-even rule the smaller circle inside the larger one is left unpainted and
        // becomes the hole.
        gear.setFillRule(Qt::OddEvenFill);
        p.drawPath(gear);
    }
    return pixmap;
}

// A spinner with a text beside it, used for the first load and for the running states of the
// status line. The row belongs to parent until it is placed in a layout and later removed by
// clear().
QWidget* progressRow(const QString& text, QWidget* parent, const QFont& font) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new ProgressSpinner(row));
    auto* label = plainLabel(text, row);
    label->setFont(font);
    colour(label, secondary(row->palette()));
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

} // namespace

ControllerView::ControllerView(AppModel& model, std::function<void()> openSettings, bool reduceMotion, QWidget* parent)
    : QWidget(parent), model_(model), openSettings_(std::move(openSettings)), reduceMotion_(reduceMotion) {
    setFixedWidth(width);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    const QPixmap icon(QString::fromStdString((AppBackend::resources() / "AppIcon.png").string()));
    // If the image can't be loaded, the header simply starts with the title.
    if (!icon.isNull()) {
        auto* image = new QLabel(this);
        // Scaled to physical pixels for sharpness, 88 by 88 at ratio 2. The result doesn't carry
        // that ratio, so the fixed size and scaled contents below bring it back to 44 logical
        // pixels.
        image->setPixmap(icon.scaled(QSize(44, 44) * devicePixelRatioF(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        image->setFixedSize(44, 44);
        image->setScaledContents(true);
        header->addWidget(image);
    }
    auto* title = plainLabel(QStringLiteral("Tarnvik"), this);
    title->setFont(sized(font(), 25, true));
    header->addWidget(title);
    header->addStretch(1);
    outer->addLayout(header);

    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    // Holds only the loading row or the text for an empty list. The rows themselves go into the
    // separate frame below, and render() fills at most one of the two.
    listArea_ = new QVBoxLayout;
    listArea_->setContentsMargins(0, 0, 0, 0);
    section->addLayout(listArea_);
    // The list keeps one frame across renders, so its height can ease while rows are rebuilt.
    listFrame_ = new QWidget(this);
    frameLayout_ = new QVBoxLayout(listFrame_);
    frameLayout_->setContentsMargins(0, 0, 0, 0);
    listFrame_->hide();
    section->addWidget(listFrame_);
    auto* settingsRow = new QHBoxLayout;
    settingsRow->addStretch(1);
    settings_ = new QToolButton(this);
    settings_->setAutoRaise(true);
    settings_->setIcon(symbol("gear", palette().color(QPalette::WindowText), 16, devicePixelRatioF()));
    settings_->setToolTip(localised("Settings…"));
    settings_->setAccessibleName(localised("Settings…"));
    // The callback is read at the moment of the click, so one set later through setOpenSettings()
    // is used, and an empty one makes the button do nothing.
    connect(settings_, &QToolButton::clicked, this, [this] {
        if (openSettings_) openSettings_();
    });
    settingsRow->addWidget(settings_);
    section->addLayout(settingsRow);
    outer->addLayout(section);

    status_ = new QVBoxLayout;
    status_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(status_);

    banner_ = new QWidget(this);
    auto* banner = new QHBoxLayout(banner_);
    banner->setContentsMargins(0, 0, 0, 0);
    banner->setSpacing(6);
    auto* warning = new QLabel(banner_);
    warning->setPixmap(symbol("exclamation", orange, 16, devicePixelRatioF()));
    banner->addWidget(warning);
    bannerLabel_ = plainLabel({}, banner_);
    bannerLabel_->setFont(sized(font(), 12));
    colour(bannerLabel_, orange);
    banner->addWidget(bannerLabel_);
    banner->addStretch(1);
    bannerButton_ = new QPushButton(banner_);
    bannerButton_->setDefault(true);
    connect(bannerButton_, &QPushButton::clicked, this, [this] { model_.perform("apply"); });
    banner->addWidget(bannerButton_);
    outer->addWidget(banner_);

    // Two sources lead to the same full render, since a row mixes facts from both: phases and
    // requests from the controller, names and split routing from the model.
    connect(&model_, &AppModel::changed, this, &ControllerView::render);
    connect(&model_.vpnControl(), &VPNConnectionController::changed, this, &ControllerView::render);
    // The first fill can't wait for a signal. It has to come last because render() uses the
    // layouts, the settings button and the banner made above.
    render();
}

// Empties a layout whose items are plain widgets; the contents of a nested layout would not be
// removed. The layout itself stays and can be filled again.
void ControllerView::clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop because a render may be running inside a click on
            // one of these very widgets. Hiding them at once keeps the old rows from showing
            // beside the new ones in the meantime.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// Takes a new natural height of the column and resizes the frame without starting an animation.
// Returning early when the remembered value is unchanged stops a resize from causing another one
// through the event filter.
void ControllerView::measured(double height) {
    const auto next = MainListHeight::remember(listHeight_, height);
    if (next == listHeight_) return;
    listHeight_ = next;
    if (list_) setListFrameHeight(targetListHeight(), false);
}

// The animation deletes itself when it stops, which sets the guarded pointer to null, so both a
// missing and a stopped animation count as not running.
bool ControllerView::animating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

int ControllerView::listFrameHeight() const { return listFrame_->height(); }

void ControllerView::setListFrameHeight(int height, bool animate) {
    // A running animation is steered to the new height instead of being replaced, even when
    // animate is false. Setting a fixed height here would be overwritten by the animation's next
    // step.
    if (animating()) {
        animation_->setEndValue(height);
        return;
    }
    if (!animate || listFrame_->height() == height) {
        // Fixes minimum and maximum together, so the surrounding layout can neither stretch nor
        // squeeze the frame.
        listFrame_->setFixedHeight(height);
        return;
    }
    auto* animation = new QPropertyAnimation(listFrame_, "minimumHeight", listFrame_);
    animation->setDuration(220);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(listFrame_->height());
    animation->setEndValue(height);
    // The animation drives only the minimum height. Copying each value to the maximum pins the
    // frame to exactly that height at every step; otherwise it could not shrink in a controlled
    // way.
    connect(animation, &QPropertyAnimation::valueChanged, listFrame_,
            [frame = listFrame_](const QVariant& value) { frame->setMaximumHeight(value.toInt()); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Combines the remembered column height with the number of VPNs and of connected ones, and rounds
// to whole pixels. Without a snapshot the VPN count is 0.
int ControllerView::targetListHeight() const {
    const auto& snapshot = model_.snapshot();
    return int(std::lround(
        MainListHeight::height(listHeight_, snapshot ? snapshot->vpns.size() : 0, model_.connectedVPNs().size())));
}

bool ControllerView::eventFilter(QObject* watched, QEvent* event) {
    // The column's natural height: the scroll area stretches the column itself to its viewport, which
    // during an animation is the frame's height, not the rows'.
    if (watched == column_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        measured(column_->sizeHint().height());
    return QWidget::eventFilter(watched, event);
}

// Rebuilds all rows instead of patching them, so no widget can keep a state from an earlier
// snapshot. The order matters: note the focus, clear, build, chain the Tab order, then give the
// focus back.
void ControllerView::render() {
    // Disabling the whole view also disables children that are enabled individually further down,
    // so nothing here can be clicked while the app quits.
    setEnabled(!model_.quitting());
    const auto& control = model_.vpnControl();
    const auto& snapshot = model_.snapshot();
    const QFont callout = sized(font(), 12);

    // Must run before the clearing below, because hiding the focused row takes the focus away from
    // it and its key could no longer be found.
    focus_.before([this](QWidget* w) { return rowKey(w); });
    clear(listArea_);
    clear(frameLayout_);
    // The widgets behind these pointers and lists are now waiting for deletion, so all references
    // are dropped before new rows are added.
    list_ = nullptr;
    column_ = nullptr;
    rowButtons_.clear();
    switches_.clear();
    listControls_.clear();
    rowStatuses_.clear();
    if (!snapshot) {
        // With no snapshot but an error, the list area stays blank and the error is left to the
        // status line, so no spinner suggests that loading still goes on.
        if (!model_.error()) listArea_->addWidget(progressRow(localised("Checking VPN connection…"), this, font()));
    } else if (snapshot->vpns.empty()) {
        auto* none = plainLabel(localised("No VPNs found."), this);
        none->setAlignment(Qt::AlignCenter);
        none->setContentsMargins(0, 20, 0, 20);
        colour(none, secondary(palette()));
        listArea_->addWidget(none);
    } else {
        list_ = new QScrollArea(listFrame_);
        list_->setFrameShape(QFrame::NoFrame);
        // Tab goes to the rows, not to the area around them.
        list_->setFocusPolicy(Qt::NoFocus);
        // The column takes the width of the viewport, so with the horizontal bar switched off long
        // names are elided in their rows instead of being cut off at the edge.
        list_->setWidgetResizable(true);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        column_ = new QWidget;
        auto* column = new QVBoxLayout(column_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        column->setSizeConstraint(QLayout::SetMinAndMaxSize);
        std::vector<std::string> order;
        for (const VPNRecord& record : VPNListPresentation::ordered(snapshot->vpns, control.states())) {
            column->addWidget(row(record, column_));
            order.push_back(record.id);
        }
        // Takes up spare height, so the rows keep their own height at the top when the viewport is
        // taller than they are.
        column->addStretch(1);
        list_->setWidget(column_);
        frameLayout_->addWidget(list_);
        column_->installEventFilter(this);
        // Read before show(), which would make it true in every case. A frame that was hidden
        // until now gets its height at once.
        const bool wasShown = listFrame_->isVisible();
        listFrame_->show();
        // Rows that come, go or move ease the list to its new height, unless motion is reduced.
        const bool reordered = !order_.empty() && order != order_;
        // Compared by record ids in shown order: going from a, b to b, a or to a, b, c counts as a
        // move, while a VPN that only changes its phase and keeps its place does not. An empty
        // earlier order means a first fill, which isn't eased.
        order_ = order;
        // The column's natural height, as it renders.
        listHeight_ = MainListHeight::remember(listHeight_, column_->sizeHint().height());
        setListFrameHeight(targetListHeight(), reordered && !reduceMotion_ && isVisible() && wasShown);
    }
    if (!list_) {
        listFrame_->hide();
        // Forgetting the order makes the next list count as a first fill, so it appears without
        // easing.
        order_.clear();
    }

    clear(status_);
    // Several conditions can hold at once, but a single line is picked from them, and the switch
    // below turns its kind into one label, one spinner row or nothing.
    const auto line = MainStatusLine::pick(control.error(), model_.error(), model_.quitting(), model_.busy(), model_.message());
    using Kind = MainStatusLine::Kind;
    switch (line.kind) {
    case Kind::connectionError:
    case Kind::modelError: {
        auto* label = plainLabel(QString::fromStdString(line.text), this);
        label->setFont(callout);
        label->setWordWrap(true);
        colour(label, QColor(215, 58, 50));
        status_->addWidget(label);
        break;
    }
    case Kind::quitting:
        status_->addWidget(progressRow(localised("Restoring routing and stopping helper…"), this, callout));
        break;
    case Kind::busy:
        status_->addWidget(progressRow(localised("Applying change…"), this, callout));
        break;
    case Kind::message: {
        auto* label = plainLabel(QString::fromStdString(line.text), this);
        label->setFont(sized(font(), 10));
        label->setWordWrap(true);
        colour(label, secondary(palette()));
        status_->addWidget(label);
        break;
    }
    case Kind::none:
        break;
    }

    // Without a snapshot the state of the helper is unknown, so no banner is shown instead of an
    // offer to install.
    const auto banner = snapshot ? HelperBanner::kind(true, snapshot->installed, snapshot->needsUpdate)
                                 : HelperBanner::Kind::none;
    banner_->setVisible(banner != HelperBanner::Kind::none);
    if (banner != HelperBanner::Kind::none) {
        bannerLabel_->setText(localised(HelperBanner::label(banner)));
        bannerButton_->setText(localised(HelperBanner::button(banner)));
        // The button is off while the model is busy, so a second apply can't be started from here
        // on top of a running change.
        bannerButton_->setEnabled(!model_.busy());
    }
    // Rows are made after the buttons below them: Tab follows the list, then the settings button.
    QWidget* previous = nullptr;
    // Links each control to the one before it. Two rows with the first connected give: row 1,
    // switch 1, row 2, settings, banner button. Tab skips the last one while the banner is hidden.
    auto chain = [&previous](QWidget* next) {
        if (previous) setTabOrder(previous, next);
        previous = next;
    };
    for (QWidget* control : listControls_) chain(control);
    chain(settings_);
    chain(bannerButton_);
    // Runs last, when the new controls exist. The same key finds the successor of the control that
    // had the focus, and null reports that its row is gone.
    focus_.after([this](const std::string& key) -> QWidget* {
        for (QWidget* w : listControls_)
            if (rowKey(w) == key) return w;
        return nullptr;
    });
}

std::optional<std::string> ControllerView::rowKey(QWidget* widget) const {
    const QVariant key = widget->property("rowKey");
    // The ancestor test leaves out widgets elsewhere in the app that use the same property name.
    // The widget must not be null.
    if (!key.isValid() || !isAncestorOf(widget)) return std::nullopt;
    return key.toString().toStdString();
}

// Builds one boxed row and registers its controls in the lists that render() has just cleared.
// Phases and requests are looked up by serviceID, but keys and conflicts by id, so the two must
// not be swapped.
QWidget* ControllerView::row(const VPNRecord& r, QWidget* parent) {
    const auto& control = model_.vpnControl();
    const auto state = control.states().find(r.serviceID);
    // A service the controller has no state for is treated as unavailable, which disables its
    // button and gives it a status text below.
    const VPNPhase phase = state == control.states().end() ? VPNPhase::unavailable : state->second.phase;
    // A pending request locks the buttons and switches of all rows, while target marks the single
    // row it is for.
    const bool pending = control.request().has_value();
    const bool target = pending && control.request()->serviceID == r.serviceID;
    const bool connected = phase == VPNPhase::connected;
    const QFont caption = sized(font(), 10);

    auto* box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    // The style names this object because QLabel is itself a QFrame: a rule for plain QFrame would
    // draw a border around the labels in the box too.
    box->setObjectName(QStringLiteral("vpnBox"));
    box->setStyleSheet(QStringLiteral("QFrame#vpnBox { border: 1px solid rgba(128,128,128,0.35); border-radius: 8px;"
                                      " background: rgba(128,128,128,0.06); }"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    auto* button = new MenuRowButton(box);
    button->setMinimumHeight(46);
    auto* label = new QHBoxLayout(button);
    label->setContentsMargins(MenuRowButtonStyle::horizontalPadding, 0, MenuRowButtonStyle::horizontalPadding, 0);
    label->setSpacing(12);
    label->addWidget(new VPNRowIcon(connected, connected ? model_.splitIsActive(r) : model_.enabled(r), r.supported, button));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* name = new ElidedLabel(QString::fromStdString(r.name).trimmed(), button);
    name->setFont(sized(font(), 13, true));
    texts->addWidget(name);
    // The server is added only when there is one: protocol P with server S reads "P · S", without
    // a server just "P".
    std::string detail = r.supported ? L10n::text(r.protocol) + (r.server.empty() ? "" : " · " + r.server)
                                     : L10n::text("This VPN protocol is not supported.");
    auto* details = new ElidedLabel(QString::fromStdString(detail), button);
    details->setFont(caption);
    colour(details, secondary(palette()));
    texts->addWidget(details);
    label->addLayout(texts, 1);
    label->addSpacing(4);
    // The target row spins as soon as the request is made, even if its phase has not moved yet.
    if (target || isChanging(phase)) {
        label->addWidget(new ProgressSpinner(button));
    } else if (connected) {
        auto* check = new QLabel(button);
        check->setPixmap(symbol("checkmark", green, 18, devicePixelRatioF()));
        label->addWidget(check);
    }
    button->setEnabled(!model_.busy() && !pending && phase != VPNPhase::unavailable);
    button->setAccessibleName(QString::fromStdString(
        L10n::format(connected ? "%@, connected" : "%@, disconnected", {isolated(r.name)})));
    showWhole(button, {name, details}, L10n::text(connected ? "Click to disconnect this VPN." : "Click to connect this VPN."));
    // Copied for the click handler, since the record behind r may be gone by the time the button
    // is clicked.
    const std::string serviceID = r.serviceID;
    connect(button, &QAbstractButton::clicked, this, [this, serviceID] {
        const auto& states = model_.vpnControl().states();
        const auto found = states.find(serviceID);
        // The phase is looked up again at the click, so the request is the opposite of the state
        // at that moment and not of the one the row was drawn with.
        const VPNPhase now = found == states.end() ? VPNPhase::unavailable : found->second.phase;
        model_.vpnControl().setConnected(!isOn(now), serviceID);
    });
    // The prefix keeps the button and the switch of one VPN apart, as both are built from the same
    // id.
    button->setProperty("rowKey", QString::fromStdString("row:" + r.id));
    column->addWidget(button);
    rowButtons_.push_back(button);
    listControls_.push_back(button);

    QString statusText;
    // The first match wins. Waiting for another VPN comes before the row's own phase; a row
    // neither targeted nor changing has a text only when unavailable. What is left is a changing
    // row or a target whose phase lags behind: a connected target asked to turn off reaches the
    // last branch and reads "Disconnecting…".
    if (target && control.stage() == VPNRequestStage::disconnectingOthers)
        statusText = localised("Waiting for the current VPN to disconnect…");
    else if (!target && !isChanging(phase))
        statusText = phase == VPNPhase::unavailable ? localised("VPN status unavailable") : QString();
    else if (phase == VPNPhase::disconnecting)
        statusText = localised("Disconnecting…");
    else if (!pending || control.request()->connected)
        statusText = localised("Connecting…");
    else
        statusText = localised("Disconnecting…");
    auto* status = plainLabel(statusText, box);
    status->setFont(caption);
    colour(status, secondary(palette()));
    status->setVisible(!statusText.isEmpty());
    column->addWidget(status);
    // Stored even when hidden and empty, so entry i of this list belongs to row i.
    rowStatuses_.push_back(status);

    if (connected && r.supported) {
        auto* split = new QHBoxLayout;
        split->setContentsMargins(42, 0, 0, 0);
        auto* splitLabel = plainLabel(localised("Split routing"), box);
        splitLabel->setFont(sized(font(), 12));
        split->addWidget(splitLabel);
        split->addStretch(1);
        const bool active = model_.splitIsActive(r);
        auto* routing = new ElidedLabel(QString::fromStdString(model_.routingStatus(r)), box);
        routing->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        routing->setFont(sized(font(), 12));
        colour(routing, active ? green : secondary(palette()));
        split->addWidget(routing);
        auto* toggle = new MiniSwitch(box);
        toggle->setCheckable(true);
        // Setting the state from code doesn't emit clicked, so building the row never toggles the
        // routing by itself.
        toggle->setChecked(active);
        toggle->setAccessibleName(localised("Temporary split routing"));
        toggle->setToolTip(plainToolTip(
            L10n::text("Change split routing for this connection only. Saved VPN settings stay unchanged.")));
        toggle->setEnabled(model_.canToggleTemporary(r) && !pending);
        // The handler needs the whole record, so it keeps its own copy for the same reason as the
        // button above.
        const VPNRecord record = r;
        connect(toggle, &QAbstractButton::clicked, this, [this, record] { model_.toggleTemporary(record); });
        toggle->setProperty("rowKey", QString::fromStdString("switch:" + r.id));
        split->addWidget(toggle);
        column->addLayout(split);
        switches_.push_back(toggle);
        listControls_.push_back(toggle);

        const auto conflict = model_.networkConflicts().find(r.id);
        if (conflict != model_.networkConflicts().end()) {
            auto* why = plainLabel(localised(explanation(conflict->second)), box);
            why->setFont(caption);
            why->setWordWrap(true);
            why->setContentsMargins(42, 0, 0, 0);
            colour(why, secondary(palette()));
            column->addWidget(why);
        }
        if (const auto notice = model_.temporaryNotice(r)) {
            auto* text = plainLabel(QString::fromStdString(*notice), box);
            text->setFont(caption);
            text->setWordWrap(true);
            text->setContentsMargins(42, 0, 0, 0);
            colour(text, secondary(palette()));
            column->addWidget(text);
        }
    }
    return box;
}

// Tests the banner's own hidden flag and not isVisible(), which would be false for every banner as
// long as the window itself isn't shown.
QString ControllerView::bannerText() const { return banner_->isHidden() ? QString() : bannerLabel_->text(); }

// Collects labels inside the area's widgets first, as in the loading row, then widgets that are
// labels themselves, because findChildren() leaves out the widget it is called on. The VPN rows
// live in the other frame, so the result is empty while they are shown.
QString ControllerView::listText() const {
    QStringList texts;
    for (int i = 0; i < listArea_->count(); ++i)
        if (QWidget* w = listArea_->itemAt(i)->widget())
            for (auto* label : w->findChildren<QLabel*>()) texts << label->text();
    for (int i = 0; i < listArea_->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(listArea_->itemAt(i)->widget())) texts << label->text();
    return texts.join('\n');
}

// A message or an error is a bare label and a progress row has its label inside, so both the
// widget and its children are checked.
QString ControllerView::statusText() const {
    QStringList texts;
    for (int i = 0; i < status_->count(); ++i)
        if (QWidget* w = status_->itemAt(i)->widget()) {
            if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
            for (auto* label : w->findChildren<QLabel*>()) texts << label->text();
        }
    return texts.join('\n');
}

std::vector<QString> ControllerView::rowStatuses() const {
    std::vector<QString> out;
    for (auto* label : rowStatuses_) out.push_back(label->text());
    return out;
}

} // namespace tarnvik
