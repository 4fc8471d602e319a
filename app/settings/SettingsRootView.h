#pragma once
// The whole content of the settings window: a header (back button, title, refresh button or a
// small progress indicator), the current page (the editor, an import, a progress indicator, or the
// settings page), the navigation's error line, and the export sheet over the window. Every action
// goes to the navigation, the refresh to the model.

#include "app/model/AppModel.h"
#include "app/settings/SettingsNavigation.h"
#include "app/shell/AppSettings.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace tarnvik {

// What the root view shows for a navigation state.
namespace SettingsRoot {
inline constexpr int width = 650;
inline constexpr int height = 740;

enum class Page { editor, import, progress, settings };
enum class Trailing { refresh, progress, none };

struct State {
    bool back = false;
    bool backEnabled = false;
    Trailing trailing = Trailing::refresh;
    Page page = Page::settings;
    // 740 high; otherwise the page's own height counts.
    bool fixedHeight = true;
    bool operator==(const State&) const = default;
};

// phase: the editor's, none without an editor.
State state(std::optional<VPNCreationPhase> phase, bool importer, bool loading);
} // namespace SettingsRoot

class SettingsRootView final : public QWidget {
    Q_OBJECT

public:
    // The editor's page for its controller; exportVPN opens the export sheet.
    using EditorPage = std::function<QWidget*(std::shared_ptr<VPNCreationController>, AppModel&,
                                              std::function<void()> exportVPN, QWidget* parent)>;

    // An empty editorPage stands for the VPN editor form.
    SettingsRootView(SettingsNavigation& navigation, AppModel& model, AppSettings& appSettings,
                     QWidget* parent = nullptr, EditorPage editorPage = {});

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // For tests and pictures.
    QToolButton* backButton() const { return back_; }
    QLabel* title() const { return title_; }
    QToolButton* refreshButton() const { return refresh_; }
    QWidget* headerSpinner() const { return spinner_; }
    QWidget* page() const { return page_; }
    SettingsRoot::Page pageKind() const { return pageKind_; }
    QLabel* errorLine() const { return error_; }
    QDialog* exportSheet() const { return sheet_; }
    QWidget* body() const { return body_; }

signals:
    // The fitting size may have changed.
    void layoutChanged();

protected:
    // A page that changes its own content after a navigation step asks for a new layout; the
    // window is fitted again then.
    bool event(QEvent* event) override;

private:
    void render();
    void showPage(SettingsRoot::Page kind, const void* identity);
    void renderSheet();

    SettingsNavigation& navigation_;
    AppModel& model_;
    AppSettings& appSettings_;
    EditorPage editorPage_;

    QWidget* body_;
    QToolButton* back_;
    QLabel* title_;
    QToolButton* refresh_;
    QWidget* spinner_;
    QWidget* pageHolder_;
    QWidget* page_ = nullptr;
    SettingsRoot::Page pageKind_ = SettingsRoot::Page::settings;
    const void* pageIdentity_ = nullptr;
    bool pageShown_ = false;
    QLabel* error_;
    QPointer<QDialog> sheet_;
    const void* sheetIdentity_ = nullptr;
    bool fixedHeight_ = true;
};

} // namespace tarnvik
