/*
 * Keeps the tray icon and its tooltip in step with the VPN state, and shows a panel beside the
 * icon on a click. Changes in the model, settings, VPN control and presentation are queued to
 * refresh(), which recomputes icon and tooltip and places an open panel again. togglePanel() and
 * close() change the presentation, the window, the highlight and the watch for outside clicks
 * together, so opening and closing should go through them. PanelPlacement does the geometry from
 * plain rectangles, and position() applies it.
 */
#include "app/shell/StatusItemController.h"

#include "app/client/L10n.h"
#include "app/model/AppModel.h"
#include "app/shell/AppSettings.h"
#include "app/shell/StatusPanelView.h"
#include "app/shell/VPNListPresentation.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace tarnvik {

// y grows downwards, so an icon in the lower half of the screen has its panel above it: on a
// screen 1080 high, an icon centred at 1060 is past 540.
bool PanelPlacement::opensAbove(const QRectF& icon, const QRectF& screen) {
    return icon.center().y() > screen.center().y();
}

// The room on the panel's side of the icon, less 180, held between 80 and 420. Room of 1050 gives
// 420, 400 gives 220, and 200 gives 80 where the subtraction alone would leave 20.
double PanelPlacement::listHeightLimit(const QRectF& icon, const QRectF& screen) {
    double room = opensAbove(icon, screen) ? icon.top() - screen.top() : screen.bottom() - icon.bottom();
    return std::min(std::max(room - 180, 80.0), 420.0);
}

// Aligns the panel's right edge 8 past the icon's, but keeps 8 from the screen's edges. On a
// screen 1920 wide with a panel of 320, an icon ending at 1900 gives x = 1588; one ending at 1916
// would give 1604 and is held at 1592. If the panel is too wide for both margins, the left one
// wins.
QPointF PanelPlacement::origin(const QRectF& icon, const QRectF& screen, const QSizeF& panel) {
    double w = panel.width(), h = panel.height();
    double x = std::max(screen.left() + 8, std::min(screen.right() - w - 8, icon.right() - w + 8));
    double y = opensAbove(icon, screen) ? std::max(screen.top() + 8, icon.top() - 6 - h)
                                        : std::min(screen.bottom() - 8 - h, icon.bottom() + 6);
    return {x, y};
}

bool StatusPanel::compositingDisplay() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Without an X11 connection there is no selection to ask for, and the display is taken as
    // compositing.
    if (!x11 || !x11->connection()) return true;
    xcb_connection_t* connection = x11->connection();
    // The compositor of the default X screen; Qt's screens are outputs of that one screen.
    const std::string name = "_NET_WM_CM_S0";
    // A compositing manager owns this selection while it runs. The 1 asks for the atom only if it
    // already exists, so NONE means that nobody has named it yet. Replies are allocated by xcb and
    // freed here.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool held = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return held;
}

StatusPanel::StatusPanel(bool translucent)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), rounded_(translucent) {
    if (rounded_) setAttribute(Qt::WA_TranslucentBackground);
    // The controller owns the panel through a unique_ptr and shows it again later, so closing must
    // not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QString::fromStdString(L10n::text("VPN connection")));
    setFocusPolicy(Qt::StrongFocus);
}

void StatusPanel::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Cancel)) {
        if (cancelled) cancelled();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StatusPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const double radius = rounded_ ? cornerRadius : 0;
    // Inset by half a pixel so that the one-pixel edge, drawn centred on the path, stays inside
    // the widget: a width of 300 gives a path from 0.5 to 299.5.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, palette().color(QPalette::Window));
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.18F);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(path);
}

StatusItemController::StatusItemController(AppModel& model, AppSettings& appSettings, Action openMain,
                                           Action openSettings, std::unique_ptr<StatusItem> item,
                                           std::shared_ptr<const platform::UnifiedLog> logger, Action terminate,
                                           QObject* parent)
    : QObject(parent), model_(model), appSettings_(appSettings),
      presentation_(std::make_unique<StatusPanelPresentation>(false)), openMain_(std::move(openMain)),
      openSettings_(std::move(openSettings)), terminate_(std::move(terminate)), item_(std::move(item)),
      panel_(std::make_unique<StatusPanel>()),
      logger_(logger ? std::move(logger) : std::make_shared<platform::UnifiedLog>(logSubsystem, logCategory)) {
    // Both variants are made for each state up front, so iconImage() finds its entry whichever way
    // the monochrome setting stands.
    for (MenuBarState state : MenuBarStates::allCases) {
        monochromeImages_.emplace(state, MenuBarImage(state, true));
        colorImages_.emplace(state, MenuBarImage(state, false));
    }
    // The panel and the view hold plain callbacks, which Qt does not disconnect when this object
    // goes, so they test this pointer first.
    QPointer<StatusItemController> self(this);
    if (item_) {
        connect(item_.get(), &StatusItem::activated, this, &StatusItemController::togglePanel);
        connect(item_.get(), &StatusItem::showMainRequested, this, [this] {
            close();
            if (openMain_) openMain_();
        });
        connect(item_.get(), &StatusItem::settingsRequested, this, [this] {
            close();
            if (openSettings_) openSettings_();
        });
        connect(item_.get(), &StatusItem::quitRequested, this, [this] {
            close();
            if (terminate_) terminate_();
            else QCoreApplication::quit();
        });
    }
    panel_->cancelled = [self] {
        if (self) self->close();
    };

    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the panel to its layout's size hint, so it cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new StatusPanelView(
        model_, *presentation_,
        [self] {
            if (!self) return;
            self->close();
            if (self->openMain_) self->openMain_();
        },
        [self] {
            if (!self) return;
            self->close();
            if (self->openSettings_) self->openSettings_();
        },
        [&model](const VPNRecord& vpn) { model.toggleTemporary(vpn); }, terminate_, panel_.get());
    layout->addWidget(view_);

    // Each change is followed by one refresh once it has been made.
    auto queued = [this](auto* sender, auto signal) {
        connect(sender, signal, this, &StatusItemController::refresh, Qt::QueuedConnection);
    };
    queued(&model_, &AppModel::changed);
    queued(&appSettings_, &AppSettings::changed);
    queued(&model_.vpnControl(), &VPNConnectionController::changed);
    queued(presentation_.get(), &StatusPanelPresentation::changed);
    connect(view_, &StatusPanelView::layoutChanged, this, [this] {
        if (presentation_->visible()) position();
    }, Qt::QueuedConnection);
    // Sets the first icon and tooltip; SystemTrayStatusItem shows itself once it has an icon.
    refresh();
}

StatusItemController::~StatusItemController() { watchOutside(false); }

void StatusItemController::togglePanel() {
    logger_->log(std::string("Icon action: panel visible=") + (panel_->isVisible() ? "true" : "false"));
    if (panel_->isVisible()) {
        close("icon");
        return;
    }
    // The panel is placed before it is shown, so it does not appear at its former position first.
    // The watch starts last, when the panel is already up and activated.
    presentation_->setVisible(true);
    position();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    if (item_) item_->setHighlighted(true);
    watchOutside(true);
    model_.scheduleRefresh();
}

// Also called from the context menu with the panel already hidden; the steps then change nothing.
void StatusItemController::close(const std::string& reason) {
    logger_->log("Close panel: " + reason);
    presentation_->setVisible(false);
    panel_->hide();
    if (item_) item_->setHighlighted(false);
    watchOutside(false);
}

void StatusItemController::watchOutside(bool on) {
    // Keeps calls balanced: a second "on" would add a connection whose handle overwrites the
    // first, which could then not be disconnected.
    if (on == watching_) return;
    watching_ = on;
    if (on) {
        qApp->installEventFilter(this);
        // A click in another application takes the activation away from this one.
        deactivation_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
            if (s != Qt::ApplicationActive && panel_->isVisible()) close("global outside click");
        });
    } else {
        qApp->removeEventFilter(this);
        disconnect(deactivation_);
    }
}

bool StatusItemController::eventFilter(QObject* watched, QEvent* event) {
    // Every event reaches the window first; looking only there sees each one once.
    if (!watched->isWindowType()) return false;
    if (event->type() == QEvent::KeyPress) {
        // Escape is consumed here, so the focused widget does not get it as well.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            close("escape");
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        QPointF point = static_cast<QMouseEvent*>(event)->globalPosition();
        // The click is judged by its global position against the icon and the panel. It is not
        // consumed, so what was clicked still receives it.
        if (PanelHitTest::dismisses(point, iconFrame(), panel_->frameGeometry())) close("local outside click");
    }
    return false;
}

QRect StatusItemController::iconFrame() const { return item_ ? item_->geometry() : QRect(); }

const MenuBarImage& StatusItemController::iconImage() const {
    return (appSettings_.monochromeIcon() ? monochromeImages_ : colorImages_).at(iconState_);
}

void StatusItemController::refresh() {
    std::vector<VPNRecord> vpns;
    // Before the first snapshot the list stays empty, so no VPN counts as connected. One without
    // an entry in states is left out too. States are looked up by serviceID, the split VPNs by id.
    if (model_.snapshot()) vpns = model_.snapshot()->vpns;
    const auto& states = model_.vpnControl().states();
    std::vector<VPNRecord> connected;
    for (const VPNRecord& vpn : vpns) {
        auto found = states.find(vpn.serviceID);
        if (found != states.end() && found->second.phase == VPNPhase::connected) connected.push_back(vpn);
    }
    std::set<std::string> ids;
    for (const VPNRecord& vpn : connected) ids.insert(vpn.id);
    iconState_ = MenuBarStates::current(ids, model_.activeSplitVPNs());

    std::string text;
    // No snapshot means not known yet, which is told apart from nothing connected. Otherwise there
    // is one line for each connected VPN, with no newline before the first.
    if (!model_.snapshot()) text = L10n::text("Checking VPN connection…");
    else if (connected.empty()) text = L10n::text("No VPN connected");
    else
        for (const VPNRecord& vpn : connected) text += (text.empty() ? "" : "\n") + toolTipLine(vpn);
    toolTip_ = L10n::format("Tarnvik · %@", {text});

    if (item_) {
        // Drawn anew at every use, in the palette's text colour of the moment, edged for any tray.
        QColor textColor = QApplication::palette().color(QPalette::WindowText);
        QIcon icon;
        // One pixmap for normal and one for doubled density, so the tray need not enlarge the
        // small one.
        for (double scale : {1.0, 2.0})
            icon.addPixmap(QPixmap::fromImage(iconImage().renderForTray(textColor, scale)));
        item_->setIcon(icon);
        item_->setToolTip(toolTip_);
    }
    if (presentation_->visible()) position();
}

std::string StatusItemController::toolTipLine(const VPNRecord& vpn) const {
    std::string key;
    // A network conflict outranks the other states. Without the runtime, only whether the split is
    // applied can be told.
    if (model_.networkConflicts().count(vpn.id)) {
        key = "Paused (network conflict)";
    } else {
        bool applied = model_.splitIsActive(vpn);
        if (model_.runtimeAvailable()) {
            auto found = model_.temporaryModes().find(vpn.id);
            // Three states: empty when no temporary mode is set, which differs from a mode set to
            // false.
            std::optional<bool> override;
            if (found != model_.temporaryModes().end()) override = found->second;
            key = SplitCaption::key(applied, model_.enabled(vpn), override);
        } else {
            key = applied ? "active" : "not active";
        }
    }
    return QString::fromStdString(vpn.name).trimmed().toStdString() + " · " + L10n::text("Connected") + " · " +
           L10n::format("Split routing: %@", {L10n::text(key)});
}

void StatusItemController::position() {
    QRectF icon = iconFrame();
    // A tray that does not tell where its icon is: the panel opens at the pointer, which just clicked it.
    if (icon.isEmpty()) icon = QRectF(QCursor::pos(), QSizeF(1, 1));
    QScreen* screen = QGuiApplication::screenAt(icon.center().toPoint());
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen at all, the icon's own rectangle stands in for the area.
    QRectF area = screen ? QRectF(screen->availableGeometry()) : icon;

    double limit = PanelPlacement::listHeightLimit(icon, area);
    // The limit comes before the measuring below, which depends on it. It is set only when it
    // differs, because a change in the presentation leads through refresh() back here and could
    // otherwise repeat without end.
    if (limit != presentation_->listHeightLimit()) presentation_->setListHeightLimit(limit);

    // The view is measured before the panel around it, and the resulting size decides the origin.
    view_->adjustSize();
    panel_->adjustSize();
    QSize size = panel_->sizeHint();
    panel_->resize(size);
    panel_->move(PanelPlacement::origin(icon, area, size).toPoint());
}

} // namespace tarnvik
