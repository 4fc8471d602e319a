/*
 * Shows a VPN draft for editing and then the stages of its installation. User input goes through
 * edit(), which changes a copy of the controller's draft and hands it back; change signals from
 * the controller and the model lead to render(), which rewrites the page from both and from a few
 * flags of its own. render() also restarts the installation wait when the phase changes. The
 * constructor builds the widgets before it connects the signals and renders for the first time,
 * because render() uses them without null checks.
 */
#include "app/editor/VPNCreationView.h"

#include "app/authoring/OnDemandRules.h"
#include "app/client/L10n.h"
#include "app/editor/CredentialFields.h"
#include "app/editor/DomainList.h"
#include "app/model/AppModel.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/PlainText.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnvik {

namespace {

QString localized(const std::string& key) { return QString::fromStdString(L10n::text(key)); }

// Scales the label's own font, so 13 points become 11.05. Without a colour the text takes the
// palette's mid tone.
QLabel* caption(const QString& text, const char* colour = nullptr) {
    auto* label = plainLabel(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString("color: palette(mid);"));
    return label;
}

// A control with its hint under it, 6 points apart.
QWidget* withHint(QWidget* control, QLabel* hint) {
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(control);
    if (hint) layout->addWidget(hint);
    return row;
}

QGroupBox* section(const char* title) {
    auto* box = new QGroupBox(localized(title));
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    return box;
}

// The turning spokes of a busy indicator, as the main window shows them.
QWidget* spinner() { return new ProgressSpinner; }

// The parameters are taken by value because the coroutine can still be suspended after the
// caller's arguments are gone. done also runs when the model no longer exists, so the wait reaches
// its next check.
QCoro::Task<> refreshThen(QPointer<AppModel> model, std::function<void()> done) {
    if (model) co_await model->refresh();
    done();
}

} // namespace

// The controller is shared, but the model is held by reference and must outlive the page.
VPNCreationView::VPNCreationView(std::shared_ptr<VPNCreationController> creation, AppModel& model,
                                 std::function<void()> exportVPN, WLANExclusionList::PickerFactory makePicker,
                                 QWidget* parent, std::unique_ptr<InstallationSleeper> sleeper)
    : QWidget(parent), creation_(std::move(creation)), model_(model), exportVPN_(std::move(exportVPN)) {
    // window() is looked up at the call, since the page may be placed in another window after
    // construction. render() tests the function before calling it, so it may be empty.
    activate = [this] {
        QWidget* top = window();
        top->raise();
        top->activateWindow();
    };
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(22, 22, 22, 22);
    page->setSpacing(14);
    auto* subtitle = plainLabel(localized("Cisco IPsec with Shared Secret and user authentication"));
    subtitle->setStyleSheet("color: palette(mid);");
    page->addWidget(subtitle);

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget;
    buildForm(form, std::move(makePicker));
    scroll_->setWidget(form);
    page->addWidget(scroll_, 1);
    installation_ = new QWidget;
    buildInstallation(installation_);
    page->addWidget(installation_);

    error_ = plainLabel({});
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    error_->setStyleSheet("color: red;");
    page->addWidget(error_);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    page->addWidget(divider);

    auto* bar = new QHBoxLayout;
    export_ = new QPushButton(localized("Export…"));
    connect(export_, &QPushButton::clicked, this, [this] { exportVPN_(); });
    bar->addWidget(export_);
    bar->addStretch(1);
    preparing_ = spinner();
    bar->addWidget(preparing_);
    save_ = new QPushButton(localized("Save"));
    // Qt lets Return press a default button only inside a dialog; in other windows keyPressEvent()
    // does that work.
    save_->setDefault(true);
    save_->setAutoDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] {
        // Without a snapshot the controller gets an empty list and false, so the click never reads
        // an empty optional.
        const auto& snapshot = model_.snapshot();
        creation_->save(snapshot ? snapshot->vpns : std::vector<VPNRecord>{}, snapshot && snapshot->canConfigure());
    });
    bar->addWidget(save_);
    reopen_ = new QPushButton(localized("Open profile again"));
    connect(reopen_, &QPushButton::clicked, this, [this] { creation_->reopenInstaller(); });
    bar->addWidget(reopen_);
    checking_ = spinner();
    checking_->setAccessibleName(localized("Checking installation…"));
    bar->addWidget(checking_);
    check_ = new QPushButton(localized("Check installation"));
    connect(check_, &QPushButton::clicked, this, [this] { creation_->checkInstallation(); });
    bar->addWidget(check_);
    retry_ = new QPushButton(localized("Save split-routing defaults"));
    connect(retry_, &QPushButton::clicked, this, [this] { creation_->retryRouting(); });
    bar->addWidget(retry_);
    page->addLayout(bar);

    // A refresh can finish after the model is gone, so its action holds a guarded pointer instead
    // of the reference. The other two actions use `this`, which is sound because the page owns the
    // wait and stops it in its destructor.
    QPointer<AppModel> modelPointer(&model_);
    wait_ = std::make_unique<InstallationWait>(
        InstallationWait::Actions{[this] { return creation_->phase(); },
                                  [modelPointer](std::function<void()> done) { refreshThen(modelPointer, std::move(done)); },
                                  [this] { creation_->installationWaitExpired(); }},
        std::move(sleeper));

    connect(creation_.get(), &VPNCreationController::changed, this, &VPNCreationView::render);
    connect(&model_, &AppModel::changed, this, &VPNCreationView::modelChanged);
    // Shows the opening draft to the tracker and drops the answer, so that the first render() does
    // not take it for user input.
    draftChanges_.changed(creation_->draft());
    // This call records the opening phase without raising the window. If observe() in
    // modelChanged() then moves the phase, that counts as a real change and can bring the window
    // forward.
    render();
    modelChanged();
}

// Ends the wait while the controller and the widgets that its callbacks reach still exist.
VPNCreationView::~VPNCreationView() { wait_->stop(); }

// Ties a line edit to one string member of the draft, named by a member pointer. With
// &VPNCreationDraft::server, typing writes draft.server through edit(), and the refresher
// registered here lets render() copy draft.server back into the field.
QLineEdit* VPNCreationView::textRow(QWidget* section, const char* label, std::string VPNCreationDraft::*field,
                                    const char* placeholder, const char* hint, const char* help) {
    auto* edit = new QLineEdit;
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* title = plainLabel(localized(label));
    title->setMinimumWidth(formLabelWidth);
    line->addWidget(title);
    line->addWidget(edit, 1);
    if (placeholder) edit->setPlaceholderText(localized(placeholder));
    if (help) edit->setToolTip(localized(help));
    // textEdited reports the user's typing but not setText(), so the refresher below does not come
    // back as an edit.
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        this->edit([&](VPNCreationDraft& draft) { draft.*field = text.toStdString(); });
    });
    refreshers_.push_back([this, edit, field] {
        const QString value = QString::fromStdString(creation_->draft().*field);
        // setText() moves the cursor to the end. After a keystroke the draft already equals the
        // field, so the comparison keeps the cursor in place when someone types in the middle of a
        // word.
        if (edit->text() != value) edit->setText(value);
    });
    section->layout()->addWidget(hint ? withHint(row, caption(localized(hint))) : row);
    return edit;
}

void VPNCreationView::buildForm(QWidget* form, WLANExclusionList::PickerFactory makePicker) {
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    createCopy_ = new QCheckBox(localized("Create copy"));
    // clicked, unlike toggled, is not emitted by setChecked(), so render() can set the box without
    // calling the controller again. The other check boxes of the form rely on the same difference.
    connect(createCopy_, &QCheckBox::clicked, this, [this](bool on) { creation_->setCreateCopy(on); });
    note_ = caption({});
    copyNote_ = caption(localized("Choose a different name for the new profile-managed copy. The original VPN is retained."));
    dnsNote_ = caption(localized("Save and reinstall this profile to correct its DNS domains."), "orange");
    for (QWidget* item : std::initializer_list<QWidget*>{createCopy_, note_, copyNote_, dnsNote_}) {
        item->setContentsMargins(18, 0, 18, 0);
        layout->addWidget(item);
    }

    auto* general = section("General");
    textRow(general, "VPN name", &VPNCreationDraft::name);
    textRow(general, "VPN description", &VPNCreationDraft::profileDescription);
    textRow(general, "Organization", &VPNCreationDraft::organization);
    textRow(general, "VPN server", &VPNCreationDraft::server, nullptr, nullptr,
            "Hostname or IPv4 address, without https:// or a port.");
    layout->addWidget(general);

    auto* credentials = section("Credentials");
    username_ = textRow(credentials, "Username", &VPNCreationDraft::username);
    // Gives a child field a getter and a setter instead of a reference to the string: the getter
    // reads the controller's current draft at each call, which matters because edit() replaces the
    // whole draft. The setter takes the same path as the text rows.
    auto binding = [this](std::string VPNCreationDraft::*field) {
        return Binding<std::string>{[this, field] { return creation_->draft().*field; },
                                    [this, field](std::string value) {
                                        edit([&](VPNCreationDraft& draft) { draft.*field = std::move(value); });
                                    }};
    };
    group_ = new GroupNameField(binding(&VPNCreationDraft::group));
    group_->field()->setToolTip(localized("Local IKE identifier; may differ from the username."));
    credentials->layout()->addWidget(group_);
    // The flag tells the controller which credential was edited: false for the password, true for
    // the shared secret. render() passes the same callbacks again through apply().
    password_ = new SavedCredentialField(localized("Password"), binding(&VPNCreationDraft::password), std::nullopt,
                                         [this] { creation_->editedCredential(false); });
    sharedSecret_ = new SavedCredentialField(localized("Shared secret"), binding(&VPNCreationDraft::sharedSecret), std::nullopt,
                                             [this] { creation_->editedCredential(true); });
    credentials->layout()->addWidget(password_);
    credentials->layout()->addWidget(sharedSecret_);
    layout->addWidget(credentials);

    auto* split = section("Split tunneling");
    textRow(split, "VPN subnet", &VPNCreationDraft::subnet, "e.g. 192.168.205.0/24",
            "A subnet saves a Tarnvik setting even when its split-routing default is off.");
    textRow(split, "DNS servers", &VPNCreationDraft::dnsServers, "e.g. 192.168.205.1",
            "Separate multiple DNS servers with commas.");
    // The invalid-entry flag belongs to the page and not to the draft, so no signal from the
    // controller follows a change of it. The setter therefore calls render() itself, which passes
    // the flag on to the rules for Save and Export.
    domains_ = new DomainList(binding(&VPNCreationDraft::domains),
                              Binding<bool>{[this] { return invalidDomainEntry_; },
                                            [this](bool invalid) {
                                                invalidDomainEntry_ = invalid;
                                                render();
                                            }});
    split->layout()->addWidget(withHint(
        domains_, caption(localized("Internal domains are used for split DNS and on-demand. Leading dots are preserved."))));
    split_ = new QCheckBox(localized("Split routing by default"));
    connect(split_, &QCheckBox::clicked, this, [this](bool on) { edit([on](VPNCreationDraft& d) { d.splitEnabled = on; }); });
    split->layout()->addWidget(
        withHint(split_, caption(localized("When deselected, all IPv4 traffic is sent through the VPN tunnel."))));
    layout->addWidget(split);

    auto* connection = section("Connection settings");
    disconnectOnSleep_ = new QCheckBox(localized("Disconnect on sleep"));
    connect(disconnectOnSleep_, &QCheckBox::clicked, this, [this](bool on) {
        // Written through VPNEditorRules and read back in render() through
        // disconnectOnSleepShown(), so the box need not mirror a single field of the draft.
        edit([on](VPNCreationDraft& d) { VPNEditorRules::setDisconnectOnSleep(d, on); });
    });
    connection->layout()->addWidget(withHint(
        disconnectOnSleep_, caption(localized("Prevents the VPN error caused by a connection expiring during sleep. The VPN "
                                       "connection must be re-established after waking."))));
    onDemand_ = new QCheckBox(localized("Connect on demand"));
    connect(onDemand_, &QCheckBox::clicked, this, [this](bool on) { edit([on](VPNCreationDraft& d) { d.onDemand = on; }); });
    onDemandHint_ = caption(localized("On-demand uses the internal domains and DNS servers from Split tunneling. When an "
                               "application accesses these domains, macOS checks name resolution and connects the VPN "
                               "if needed."));
    // The hint, the exclusions header and its content share the row of the check box; render()
    // hides all three while on-demand is off.
    auto* onDemandRow = withHint(onDemand_, onDemandHint_);
    exclusionsHeader_ = new QToolButton;
    exclusionsHeader_->setObjectName("on-demand-exclusions");
    exclusionsHeader_->setAutoRaise(true);
    exclusionsHeader_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    exclusionsHeader_->setText(localized("Exclusion rules"));
    exclusionsHeader_->setMinimumHeight(24);
    exclusionsHeader_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(exclusionsHeader_, &QToolButton::clicked, this, [this] { setExclusionsExpanded(!exclusionsExpanded_); });
    onDemandRow->layout()->addWidget(exclusionsHeader_);
    exclusionsContent_ = new QWidget;
    auto* content = new QVBoxLayout(exclusionsContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(12);
    exclusions_ = new WLANExclusionList(binding(&VPNCreationDraft::excludedSSIDs), std::move(makePicker));
    content->addWidget(withHint(exclusions_, caption(localized("Automatic VPN is excluded on these WLANs. Spelling, spaces "
                                                        "and capitalization must match exactly."))));
    targetDNS_ = new QCheckBox(localized("DNS servers of the VPN target network"));
    connect(targetDNS_, &QCheckBox::clicked, this,
            [this](bool on) { edit([on](VPNCreationDraft& d) { d.setExcludeTargetDNS(on); }); });
    content->addWidget(withHint(
        targetDNS_, caption(localized("Do not connect automatically when the current network uses one of the DNS servers "
                               "configured above. An existing VPN connection stays connected."))));
    probeURL_ = new QLineEdit;
    probeURL_->setPlaceholderText("https://vpn-probe.intranet.invalid/");
    // The error under the field depends on focus as well as on the text, so eventFilter() has to
    // see focus arrive and leave.
    probeURL_->installEventFilter(this);
    connect(probeURL_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](VPNCreationDraft& d) { d.setExclusionProbeURL(text.toStdString()); });
    });
    probeError_ = caption(localized("Enter an HTTP or HTTPS probe URL without credentials or a fragment."), "red");
    auto* probe = new QWidget;
    auto* probeLayout = new QVBoxLayout(probe);
    probeLayout->setContentsMargins(0, 0, 0, 0);
    probeLayout->setSpacing(6);
    auto* probeRow = new QHBoxLayout;
    auto* probeTitle = plainLabel(localized("Probe URL"));
    probeTitle->setMinimumWidth(formLabelWidth);
    probeRow->addWidget(probeTitle);
    probeRow->addWidget(probeURL_, 1);
    probeLayout->addLayout(probeRow);
    probeLayout->addWidget(probeError_);
    probeLayout->addWidget(caption(localized("Do not connect automatically when this URL returns HTTP 200 without redirection. "
                                      "An existing VPN connection stays connected. Leave empty to disable.")));
    content->addWidget(probe);
    onDemandRow->layout()->addWidget(exclusionsContent_);
    connection->layout()->addWidget(onDemandRow);
    layout->addWidget(connection);
    layout->addStretch(1);
}

// Stacks three panels in one layout: waiting, registering and result. render() ties each to
// different phases, so at most one shows at a time, and it hides the whole stack while editing.
// Labels created empty here get their text there.
void VPNCreationView::buildInstallation(QWidget* panel) {
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto headline = [](QLabel* label) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        return label;
    };

    waiting_ = new QWidget;
    auto* waiting = new QVBoxLayout(waiting_);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(14);
    waiting->addWidget(headline(plainLabel(localized("Confirm the profile installation in macOS"))));
    instruction_ = plainLabel({});
    instruction_->setWordWrap(true);
    waiting->addWidget(instruction_);
    waiting->addWidget(caption(localized("To cancel an installation already started in macOS, cancel it there. Closing this "
                                  "window only ends Tarnvik's installation check.")));
    auto* openSettings = new QPushButton(localized("Open Device Management"));
    connect(openSettings, &QPushButton::clicked, this, [this] { creation_->openSettings(); });
    waiting->addWidget(openSettings, 0, Qt::AlignLeft);
    status_ = plainLabel({});
    status_->setWordWrap(true);
    status_->setStyleSheet("color: orange; padding: 10px; border-radius: 8px; background: rgba(255, 165, 0, 20);");
    waiting->addWidget(status_);
    layout->addWidget(waiting_);

    registering_ = new QWidget;
    auto* registering = new QHBoxLayout(registering_);
    registering->setContentsMargins(0, 0, 0, 0);
    registering->addWidget(spinner());
    registeringText_ = plainLabel({});
    registering->addWidget(registeringText_, 1);
    layout->addWidget(registering_);

    result_ = new QWidget;
    auto* result = new QVBoxLayout(result_);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(14);
    resultTitle_ = headline(plainLabel({}));
    resultTitle_->setStyleSheet("color: green;");
    result->addWidget(resultTitle_);
    vpnName_ = new ElidedLabel;
    QFont title = vpnName_->font();
    title.setPointSizeF(title.pointSizeF() * 1.25);
    vpnName_->setFont(title);
    result->addWidget(vpnName_);
    resultNote_ = plainLabel({});
    resultNote_->setWordWrap(true);
    result->addWidget(resultNote_);
    layout->addWidget(result_);
}

// The change is applied to a copy, so the controller receives one finished draft and not a
// half-made one. All input that alters the draft's fields from this page should come through here,
// or the probe check misses a new URL.
void VPNCreationView::edit(const std::function<void(VPNCreationDraft&)>& change) {
    VPNCreationDraft draft = creation_->draft();
    // Copied before the change runs, so the two texts can be compared. Editing the server name,
    // for example, leaves the URL equal and the state of the probe check untouched.
    const std::string probe = draft.exclusionProbeURL();
    change(draft);
    // Comes before setDraft(), because a change signal from the controller runs render(), which
    // asks probeCheck_ whether to show the error.
    if (draft.exclusionProbeURL() != probe) probeCheck_.textChanged();
    creation_->setDraft(std::move(draft));
}

// Opening also scrolls the header to the top of the view; closing leaves the scroll position to
// the layout.
void VPNCreationView::setExclusionsExpanded(bool expanded) {
    exclusionsExpanded_ = expanded;
    render();
    if (!expanded) return;
    // After the layout has taken in the opened rules.
    QPointer<VPNCreationView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Measured in the form's own coordinates, which do not depend on the current scroll
        // position. A header at y 640 asks for the value 640, and the scroll bar limits that to
        // its maximum, for example 500 when the form ends sooner.
        const QPoint at = self->exclusionsHeader_->mapTo(self->scroll_->widget(), QPoint(0, 0));
        self->scroll_->verticalScrollBar()->setValue(at.y());
    });
}

bool VPNCreationView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == probeURL_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        probeCheck_.focusChanged(event->type() == QEvent::FocusIn);
        render();
    }
    // The filter only watches. Returning true would keep the focus event from the line edit, which
    // then could not show its cursor.
    return QWidget::eventFilter(watched, event);
}

void VPNCreationView::keyPressEvent(QKeyEvent* event) {
    // Key_Enter is the key on the number pad and arrives with KeypadModifier, which the test below
    // masks out. Shift+Return keeps its modifier and goes to the base class.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Controls that take Return themselves (a domain row's editor ends its row) never pass it here.
    if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && save_->isVisible() &&
        save_->isEnabled()) {
        // click() itself checks that the button is enabled but not that it is visible, so without
        // the test above Return could save while the button is hidden in a later phase.
        save_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VPNCreationView::modelChanged() {
    const auto& snapshot = model_.snapshot();
    // Every announcement may carry a new snapshot; the controller decides whether to check.
    if (snapshot) creation_->observe(*snapshot);
    render();
}

// Can run as often as signals arrive. The steps that reach beyond the widgets are tied to a
// change: inputsChanged() to a different draft, the wait and the activation to a different phase,
// and the scrolling to the moment the probe message appears.
void VPNCreationView::render() {
    const VPNCreationController& c = *creation_;
    const VPNCreationDraft& draft = c.draft();
    // A render caused by a model refresh finds the draft as it was and does not count as input.
    if (draftChanges_.changed(draft)) creation_->inputsChanged();
    const VPNCreationPhase phase = c.phase();
    // shownPhase_ is empty before the first render and so differs from any phase. A page opened
    // while macOS is awaited therefore starts its wait, but does not raise the window.
    if (shownPhase_ != phase) {
        const bool first = !shownPhase_;
        // Stored before the calls below, so a render() that they set off finds the phase already
        // recorded and does not repeat them.
        shownPhase_ = phase;
        // Must stay inside this condition. The wait's own refreshes can lead to render() every few
        // seconds, and a restart each time would push the 300-second deadline ahead without end.
        wait_->restart(phase);
        if (!first && activatesApplication(phase) && activate) activate();
    }
    const bool editing = phase == VPNCreationPhase::editing;
    scroll_->setVisible(editing);
    // During preparation the form stays visible but takes no input.
    scroll_->widget()->setEnabled(!c.preparing());
    installation_->setVisible(!editing);

    createCopy_->setVisible(c.target().has_value());
    // The box is the inverse of the controller's flag: updateExisting() false shows "Create copy"
    // ticked. When canUpdate() is false the choice is locked.
    createCopy_->setChecked(!c.updateExisting());
    createCopy_->setEnabled(c.canUpdate());
    const auto& source = c.source();
    note_->setVisible(source && source->note);
    if (source && source->note) note_->setText(localized(*source->note));
    copyNote_->setVisible(c.target() && !c.updateExisting());
    dnsNote_->setVisible(source && source->definition.needsDNSProfileUpdate());

    // Covers the fields made by textRow(); the list, credential and group widgets have their own
    // calls below.
    for (const auto& refresh : refreshers_) refresh();
    group_->apply();
    domains_->domainsChanged();
    exclusions_->excludedSSIDsChanged();
    // The controller returns a localisation key or nothing, and nothing is passed on as an empty
    // optional, not as an empty text.
    auto hint = [&](VPNCredentialKind kind) -> std::optional<QString> {
        auto text = c.credentialHint(kind);
        return text ? std::optional<QString>(localized(*text)) : std::nullopt;
    };
    password_->apply(hint(VPNCredentialKind::password), [this] { creation_->editedCredential(false); });
    sharedSecret_->apply(hint(VPNCredentialKind::sharedSecret), [this] { creation_->editedCredential(true); });
    split_->setChecked(draft.splitEnabled);
    disconnectOnSleep_->setChecked(VPNEditorRules::disconnectOnSleepShown(draft));
    onDemand_->setChecked(draft.onDemand);
    onDemandHint_->setVisible(draft.onDemand);
    exclusionsHeader_->setVisible(draft.onDemand);
    exclusionsHeader_->setArrowType(exclusionsExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    exclusionsHeader_->setAccessibleDescription(localized(exclusionsExpanded_ ? "Expanded" : "Collapsed"));
    exclusionsContent_->setVisible(draft.onDemand && exclusionsExpanded_);
    targetDNS_->setChecked(draft.excludeTargetDNS());
    targetDNS_->setEnabled(VPNEditorRules::targetDNSEnabled(draft));
    const QString probe = QString::fromStdString(draft.exclusionProbeURL());
    // Compared first for the sake of the cursor, as in textRow(). This field has no refresher
    // there because the draft offers the URL through accessors and not as a member.
    if (probeURL_->text() != probe) probeURL_->setText(probe);
    const bool probeMessage = probeCheck_.showsError(draft.exclusionProbeURL());
    // Must be read before setVisible() below. isHidden() looks at the label's own state, while
    // isVisible() is also false inside a collapsed section, where a message already set would seem
    // new at each render and scroll the form again.
    const bool probeMessageCame = probeMessage && probeError_->isHidden();
    probeError_->setVisible(probeMessage);
    if (probeMessageCame) {
        // The message lies under the last field of the form, often below the visible part: once the
        // layout has taken it in, the form scrolls so that it can be read.
        QPointer<VPNCreationView> self(this);
        QTimer::singleShot(0, this, [self] {
            // Asked again when the timer fires, as the message may have gone or its section been
            // closed since. The 12 leaves that many pixels above or below it.
            if (self && self->probeError_->isVisible()) self->scroll_->ensureWidgetVisible(self->probeError_, 0, 12);
        });
    }

    error_->setVisible(c.error().has_value());
    // The controller's message is shown as it comes, without a lookup through localized().
    if (c.error()) error_->setText("⚠ " + QString::fromStdString(*c.error()));

    // The values are matched to the members by position, so a swap of two flags would still
    // compile and would give the rules the wrong state.
    const VPNEditorState state{model_.busy(), model_.snapshot().has_value(), c.preparing(), invalidDomainEntry_,
                               c.canSaveCredentials()};
    export_->setVisible(editing);
    export_->setEnabled(VPNEditorRules::exportEnabled(state));
    preparing_->setVisible(c.preparing());
    save_->setVisible(editing);
    save_->setEnabled(VPNEditorRules::saveEnabled(state));
    const bool waiting = phase == VPNCreationPhase::waitingForMacOS;
    reopen_->setVisible(waiting);
    // While waiting, the buttons keep their places when a check starts; in the other phases the
    // hidden indicator takes no room beside "Save".
    QSizePolicy keep = checking_->sizePolicy();
    keep.setRetainSizeWhenHidden(waiting);
    // sizePolicy() returned a copy, so the change takes effect only when it is set back.
    checking_->setSizePolicy(keep);
    checking_->setVisible(waiting && c.checkingInstallation());
    check_->setVisible(waiting);
    // A second check cannot be started by click while one is running.
    check_->setEnabled(!c.checkingInstallation());
    retry_->setVisible(phase == VPNCreationPhase::needsRouting);
    retry_->setEnabled(!model_.busy());

    waiting_->setVisible(waiting);
    // InstallationText returns localisation keys, which are looked up here. The text is set in
    // every phase, so it is already right when the panel appears.
    instruction_->setText(localized(InstallationText::instruction(c.updateExisting())));
    status_->setVisible(c.installationStatus().has_value());
    if (c.installationStatus()) status_->setText("⚠ " + QString::fromStdString(*c.installationStatus()));
    registering_->setVisible(phase == VPNCreationPhase::registering);
    registeringText_->setText(localized(InstallationText::registering(c.updateExisting())));
    // The two phases share the panel because the VPN exists in both. They differ in the note below
    // and in the retry button, which shows only for needsRouting.
    const bool done = phase == VPNCreationPhase::needsRouting || phase == VPNCreationPhase::complete;
    result_->setVisible(done);
    resultTitle_->setText("✔ " + localized(InstallationText::result(c.updateExisting())));
    vpnName_->setVisible(c.createdVPN().has_value());
    // Trims the name for display; the controller's record keeps its spaces.
    if (c.createdVPN()) vpnName_->setFullText(QString::fromStdString(c.createdVPN()->name).trimmed());
    if (phase == VPNCreationPhase::needsRouting) {
        resultNote_->setText(localized("The VPN exists, but its Tarnvik subnet settings have not been saved. Retry below; the "
                                "VPN will not be created again."));
        resultNote_->setStyleSheet("color: orange;");
    } else {
        resultNote_->setText(localized("The VPN is now available in Tarnvik and macOS. You can connect it from the main "
                                "window or menu bar."));
        // One label serves both notes, so after a successful retry the empty style sheet has to
        // remove the orange set for needsRouting.
        resultNote_->setStyleSheet({});
    }
}

} // namespace tarnvik
