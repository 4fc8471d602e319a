/*
 * Gathers the pictures of the app's areas into one list and renders each to a PNG file. The list
 * pairs a name with a function that makes the widget, so a widget exists only while its own
 * picture is taken. Pictures that need the keyboard focus call focusOn while they are being made,
 * before render grabs them. A QApplication has to exist before any widget is made.
 */
#include "app/snapshots/Snapshots.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace tarnvik::snapshots {
namespace {

// A plain window that shows the rendering itself works.
std::unique_ptr<QWidget> testWindow() {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle("Test window");
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(new QLabel("Test window"));
    layout->addWidget(new QPushButton("OK"));
    return window;
}

} // namespace

void focusOn(QWidget& window, QWidget* control) {
    window.show();
    window.activateWindow();
    QElapsedTimer waited;
    waited.start();
    while (!window.isActiveWindow() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Only a control in the active window holds the focus, hence the wait of up to five seconds
    // above. The Tab reason makes styles draw the focus as they do for keyboard users.
    control->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    if (!control->hasFocus()) throw std::runtime_error("The keyboard focus did not reach " + control->accessibleName().toStdString());
}

const std::vector<Snapshot>& all() {
    // Built on the first call and kept, so the references handed out stay valid.
    static const std::vector<Snapshot> snapshots = [] {
        std::vector<Snapshot> list = {{"test-window", testWindow}};
        for (Snapshot& s : statusPictures()) list.push_back(std::move(s));
        for (Snapshot& s : editorListSnapshots()) list.push_back(std::move(s));
        for (Snapshot& s : shellSnapshots()) list.push_back(std::move(s));
        for (Snapshot& s : transferSnapshots()) list.push_back(std::move(s));
        for (Snapshot& s : settingsPictures()) list.push_back(std::move(s));
        for (Snapshot& s : editorPageSnapshots()) list.push_back(std::move(s));
        return list;
    }();
    return snapshots;
}

std::vector<std::filesystem::path> render(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> written;
    for (const Snapshot& snapshot : all()) {
        std::unique_ptr<QWidget> widget = snapshot.make();
        widget->ensurePolished();
        widget->adjustSize();
        // The name becomes the file name, "test-window" giving test-window.png, so names must be
        // unique or a later picture replaces an earlier one.
        std::filesystem::path file = dir / (snapshot.name + ".png");
        if (!widget->grab().save(QString::fromStdString(file.string()), "PNG"))
            throw std::runtime_error("Cannot write " + file.string());
        written.push_back(file);
    }
    return written;
}

} // namespace tarnvik::snapshots
