// Pictures of the menu-bar icon and the status panel, over fixture models.
#include "app/fixtures/FixtureModel.h"
#include "app/shell/MenuBarState.h"
#include "app/shell/StatusItemController.h"
#include "app/shell/StatusPanelView.h"
#include "app/snapshots/Snapshots.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tarnvik::snapshots {
namespace {

// The icons on a bar of the given colours, enlarged so their lines can be seen.
class IconBar final : public QWidget {
public:
    IconBar(MenuBarState state, bool monochrome, QColor bar, QColor text, bool tray = false)
        : image_(tray ? MenuBarImage(state, monochrome).renderForTray(text, 3) : MenuBarImage(state, monochrome).render(text, 3)),
          bar_(bar) {
        // drawImage() honours the image's pixel ratio, while width() and height() count raw
        // pixels. A ratio of 1 makes the two agree, so the icon is drawn at its full enlarged
        // size. A 60 by 54 image gives a widget of 76 by 66, with 8 pixels free at each side and 6
        // above and below.
        image_.setDevicePixelRatio(1);
        setFixedSize(image_.width() + 16, image_.height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), bar_);
        painter.drawImage(8, 6, image_);
    }

private:
    QImage image_;
    QColor bar_;
};

std::unique_ptr<QWidget> menuBarIcons() {
    auto window = std::make_unique<QWidget>();
    auto* grid = new QGridLayout(window.get());
    const char* columns[] = {"colour, light", "monochrome, light", "colour, dark", "monochrome, dark"};
    for (int c = 0; c < 4; ++c) grid->addWidget(new QLabel(columns[c]), 0, c + 1);
    const char* names[] = {"disconnected", "full tunnel", "split tunnel"};
    int row = 1;
    // names is matched to MenuBarStates::allCases by position alone; row starts at 1 because row 0
    // holds the headings. A state added or moved there needs the same change in names, or the
    // index runs past the array or the labels go wrong.
    for (MenuBarState state : MenuBarStates::allCases) {
        grid->addWidget(new QLabel(names[row - 1]), row, 0);
        for (int c = 0; c < 4; ++c) {
            // The pair of columns picks the bar and the odd ones are monochrome, in the order of
            // the headings: c = 1 is monochrome on light, c = 2 is colour on dark.
            bool dark = c >= 2;
            grid->addWidget(new IconBar(state, c % 2 == 1, dark ? QColor(40, 40, 40) : QColor(236, 236, 236),
                                        dark ? Qt::white : Qt::black),
                            row, c + 1);
        }
        ++row;
    }
    return window;
}

// The tray's icon where the palette's text colour is the tray's own: a dark theme's white glyph on a
// light tray, a light theme's black one on a dark tray.
std::unique_ptr<QWidget> trayIcons() {
    auto window = std::make_unique<QWidget>();
    auto* grid = new QGridLayout(window.get());
    const char* columns[] = {"dark theme, light tray", "light theme, dark tray"};
    for (int c = 0; c < 2; ++c) grid->addWidget(new QLabel(columns[c]), 0, c + 1);
    const char* names[] = {"disconnected", "full tunnel", "split tunnel"};
    int row = 1;
    for (MenuBarState state : MenuBarStates::allCases) {
        grid->addWidget(new QLabel(names[row - 1]), row, 0);
        // The text colour is close to the bar's here, so a glyph drawn in it alone would nearly
        // vanish. The last argument selects renderForTray() for this case.
        grid->addWidget(new IconBar(state, false, QColor(236, 236, 236), Qt::white, true), row, 1);
        grid->addWidget(new IconBar(state, false, QColor(40, 40, 40), Qt::black, true), row, 2);
        ++row;
    }
    return window;
}

// The panel as it hangs from the icon, over a model the setup puts into a state.
class PanelPicture final : public StatusPanel {
public:
    explicit PanelPicture(const std::function<void(fixtures::FixtureModel&)>& setup, bool compositing = true)
        : StatusPanel(compositing) {
        // The setup comes before the view, which is thus built over a model already in its state.
        setup(fixture_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new StatusPanelView(
            fixture_.model(), presentation_, [] {}, [] {}, [](const VPNRecord&) {}, [] {}, this);
        layout->addWidget(view_);
    }
    // The view is given fixture_'s model and presentation_, and both members are gone by the time
    // QWidget's destructor deletes children. Deleting the view here ends it first and takes it out
    // of the parent, so it is not deleted twice.
    ~PanelPicture() override { delete view_; }

private:
    fixtures::FixtureModel fixture_;
    StatusPanelPresentation presentation_{false};
    StatusPanelView* view_;
};

// The setup is captured by value and runs when make is called, so listing a picture builds no
// model or widget.
Snapshot panel(std::string name, std::function<void(fixtures::FixtureModel&)> setup) {
    return {std::move(name), [setup] { return std::make_unique<PanelPicture>(setup); }};
}

} // namespace

// The checking picture has an empty setup, so its model is never refreshed; the one without VPNs
// does refresh, with nothing added.
std::vector<Snapshot> statusPictures() {
    return {
        {"menu-bar-icons", menuBarIcons},
        {"tray-icons-any-tray", trayIcons},
        {"status-panel-no-compositor",
         [] {
             // Built directly because panel() leaves compositing at its default of true.
             return std::make_unique<PanelPicture>(
                 [](fixtures::FixtureModel& f) {
                     f.add("Office", office);
                     f.refresh();
                 },
                 false);
         }},
        panel("status-panel-long-names",
              [](fixtures::FixtureModel& f) {
                  f.add("Branch office of the northern region, second floor, building C", office);
                  f.add(std::string(100000, 'W'), home);
                  // Markup and a right-to-left override in one name: where the override takes
                  // effect, the letters after it read as exe.png.
                  f.add("<b>Lab</b> \u202Egnp.exe", lab);
                  f.connect(office, systemUptime() - 65);
                  f.split(office);
                  f.refresh();
              }),
        panel("status-panel-checking", [](fixtures::FixtureModel&) {}),
        panel("status-panel-no-vpn", [](fixtures::FixtureModel& f) { f.refresh(); }),
        panel("status-panel-connected-split",
              [](fixtures::FixtureModel& f) {
                  f.add("Office", office);
                  f.add("Home Lab 10", home, true, "10.40.0.0/16", false);
                  f.add("Home Lab 9", lab, false, "");
                  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, so hours, minutes and
                  // seconds all differ from zero.
                  f.connect(office, f.uptime() - 3725);
                  f.split(office);
                  f.refresh();
              }),
        panel("status-panel-conflict",
              [](fixtures::FixtureModel& f) {
                  f.add("Office", office);
                  f.add("Home", home, true, "10.40.0.0/16", false);
                  f.connect(office, f.uptime() - 65);
                  f.localNetwork("10.20.7.1", "255.255.255.0");
                  f.refresh();
              }),
        panel("status-panel-pending",
              [](fixtures::FixtureModel& f) {
                  f.add("Office", office);
                  f.add("Home", home, true, "10.40.0.0/16", false);
                  f.refresh();
                  // The request goes through the model's own control, not the fixture's connect(),
                  // and follows the refresh so that the added VPNs have been read first.
                  f.model().vpnControl().setConnected(true, office);
                  f.settle();
              }),
    };
}

} // namespace tarnvik::snapshots
