/*
 * Runs the settings window and the separate connection-start window over one Onboarding object.
 * Account changes, window events and a one-second timer lead to methods that rewrite labels and
 * buttons from the current state, and changes that can alter the height end in fit(), which sizes
 * the window again. The settings window is built on the first show(); until then its controls wait
 * under a hidden parent. Connection checks answer through a callback, and a running number sorts
 * out answers that have become stale. While the connection-start handoff is active, closing that
 * window cancels a preparation that can still be cancelled.
 */
#include "desktop/shell/views/ReceiverAccountSettings.h"

#include "common/ShownTexts.h"
#include "desktop/supervision/views/ReceiverInboxCheckSetting.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/KitWindowFront.h"
#include "receiver/vocabulary/ReceiverDateText.h"
#include "receiver/wizard/ReceiverConnectionWizardStepPanels.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

using ReceiverKitText::utf8;
using ReceiverKitText::pixelFont;

namespace {

// Used on all four sides: build() sets it as the layout's margins and fit() counts it twice in
// each direction, so both must use this one value.
constexpr int margin = 24;
// QString::fromUtf8() reads these two pointers up to a terminating null, so the texts behind them
// need one.
constexpr const char* checkHelp = ShownTexts::text("settings.checkHelp").data();
constexpr const char* listFailure = ShownTexts::text("settings.listFailure").data();
// The dark appearance's secondary label colour.
constexpr const char* secondaryColour = "color: rgba(235, 235, 245, 153);";

// The label has no parent, so the caller must place it in one. Word wrap makes its height depend
// on its width, which is why fit() measures the layout for a given width.
QLabel* wrappingLabel(const QString& initial = {})
{
    auto* label = new QLabel(initial);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Child widgets inherit these colours from the window unless a palette or style sheet of their own
// says otherwise.
void darken(QWidget* window)
{
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(60, 60, 60));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Base, QColor(40, 40, 40));
    // Embedded rows draw their captions in this role; the default is unreadable on this background.
    palette.setColor(QPalette::PlaceholderText, QColor(235, 235, 245, 153));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

// A full-width, borderless entry with a chevron at its trailing edge.
QPushButton* entry(const QString& title, const QString& identifier)
{
    // The title's right padding of 28 pixels leaves room for the chevron, which is a child label
    // set 12 pixels from the edge.
    auto* button = new QPushButton(title);
    button->setObjectName(identifier);
    button->setAccessibleName(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(38);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: rgb(46, 46, 46); border: none; border-radius: 8px; color: white;"
        " font-size: 14px; font-weight: 500; text-align: left; padding-left: 12px; padding-right: 28px; }"));
    auto* chevron = new QLabel(QStringLiteral("›"), button);
    chevron->setStyleSheet(QString::fromUtf8(secondaryColour) + QStringLiteral(" font-size: 16px;"));
    // Mouse events over the chevron go to the button beneath, so the whole width reacts as one
    // control.
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    chevron->setAccessibleName({});
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 12, 0);
    row->addStretch(1);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    return button;
}

// The stack already puts 12 pixels between its items, so just the difference is added: 16 adds 4,
// 24 adds 12, and 12 or less adds nothing.
void spaceAfter(QVBoxLayout* stack, int after)
{
    if (after > 12) stack->addSpacing(after - 12);
}

} // namespace

// The clock parameter has been moved from by the time authentication_ is set, so the first reading
// goes through clock_; that member has to be declared ahead of authentication_. The login state
// starts as checking, since nothing has been observed yet.
ReceiverAccountSettings::ReceiverAccountSettings(Onboarding& onboarding, LoginItemController& loginItem,
                                                 ReceiverConsentStore store, Clock clock, QObject* parent)
    : QObject(parent),
      onboarding_(onboarding),
      loginItem_(loginItem),
      clock_(std::move(clock)),
      authentication_(ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking, clock_()))
{
    inboxCheck_ = new ReceiverInboxCheckSetting(std::move(store));
    listNotice_ = wrappingLabel();
    notificationState_ = wrappingLabel();
    notificationButton_ = new QPushButton(QStringLiteral("배너로 받기"));
    checkResult_ = wrappingLabel();
    checkButton_ = new QPushButton(QStringLiteral("지금 확인"));
    authenticationNote_ = wrappingLabel(QStringLiteral("웹 로그인 확인 중"));
    heading_ = new QLabel(QStringLiteral("계정 연결"));
    connectionNote_ = wrappingLabel();
    repair_ = new QPushButton(QStringLiteral("연결 복구"));
    cancel_ = new QPushButton(QStringLiteral("준비 취소"));
    webAccount_ = new QPushButton(QStringLiteral("모브라 웹 화면 열기"));
    // Until the window is built its controls are children of a widget that is never
    // shown: a parentless widget made visible would open as a window of its own.
    stash_ = new QWidget;
    for (QWidget* widget : std::initializer_list<QWidget*>{inboxCheck_, listNotice_, notificationState_, notificationButton_,
                                                           checkResult_, checkButton_, authenticationNote_, heading_,
                                                           connectionNote_, repair_, cancel_, webAccount_})
        widget->setParent(stash_);
    // The controller has one slot for this callback, and it holds a plain this. The login item's
    // section changes height when its buttons come and go, hence the new fit.
    loginItem_.presentationDidChange = [this] { fit(); };

    // Set up here but not started: show() starts the timer and closing the settings window stops
    // it.
    authenticationTimer_.setInterval(1000);
    connect(&authenticationTimer_, &QTimer::timeout, this, [this] { tick(); });
    connect(checkButton_, &QPushButton::clicked, this, [this] { checkNow(); });
    connect(repair_, &QPushButton::clicked, this, [this] { repairConnection(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancelPreparation(); });
    connect(webAccount_, &QPushButton::clicked, this, [this] { openWebAccount(); });
    connect(notificationButton_, &QPushButton::clicked, this, [this] { notificationActionPressed(); });
}

// The callback is cleared first because the login item controller lives on. Each window loses its
// event filter before it is deleted, so that events sent during its destruction do not reach this
// half-destroyed object.
ReceiverAccountSettings::~ReceiverAccountSettings()
{
    loginItem_.presentationDidChange = nullptr;
    if (wizardWindow_) {
        wizardWindow_->removeEventFilter(this);
        delete wizardWindow_;
    }
    if (window_) {
        window_->removeEventFilter(this);
        // The login item's section belongs to its controller, which outlives us.
        if (QWidget* section = loginItem_.settingsView(); section->parentWidget()) section->setParent(nullptr);
        delete window_;
    }
    // Null once build() has run, and deleting null does nothing. If the window was never built,
    // this deletes the controls still waiting here.
    delete stash_;
}

// Moves the controls made in the constructor into a new window and adds the fixed parts. The
// refreshes along the way may call fit(), but it returns at once while window_ is unset, so the
// size is worked out at the end.
void ReceiverAccountSettings::build()
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QStringLiteral("모브라 설정"));
    window->setObjectName(QStringLiteral("movra-settings-window"));
    darken(window);
    // On a screen shorter than the content the window takes the screen's height and scrolls.
    auto* frame = new QVBoxLayout(window);
    frame->setContentsMargins(0, 0, 0, 0);
    scroller_ = ReceiverScreenFit::verticalScroller(window);
    scroller_->setObjectName(QStringLiteral("movra-settings-scroller"));
    frame->addWidget(scroller_);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("movra-settings-content"));
    auto* outer = new QVBoxLayout(content_);
    outer->setContentsMargins(margin, margin, margin, margin);
    // The layout must not put size limits on content_ itself, as fit() gives it a fixed size.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(12);
    // The sections sit in an inner layout of their own, so fit() can measure them without the
    // margins and the stretch below.
    outer->addLayout(stack);
    outer->addStretch(1);
    contentStack_ = stack;

    heading_->setFont(pixelFont(13, QFont::DemiBold));
    for (QLabel* label : {connectionNote_, authenticationNote_, notificationState_}) label->setFont(pixelFont(12));
    connectionNote_->setStyleSheet(QString::fromUtf8(secondaryColour));
    notificationState_->setStyleSheet(QString::fromUtf8(secondaryColour));
    const QFontMetrics metrics(checkResult_->font());
    // Reserves four lines, so that a shorter result does not change the window's height: a line
    // spacing of 17 pixels gives 68.
    checkResult_->setMinimumHeight(static_cast<int>(std::ceil(4.0 * metrics.lineSpacing())));
    checkResult_->setToolTip(QString::fromUtf8(checkHelp));
    checkResult_->setAccessibleDescription(QString::fromUtf8(checkHelp));

    const auto title = [](const char* caption) {
        auto* label = new QLabel(QString::fromUtf8(caption));
        label->setFont(pixelFont(15, QFont::DemiBold));
        return label;
    };
    stack->addWidget(title("연결 확인"), 0, Qt::AlignLeft);
    checkResult_->setObjectName(QStringLiteral("movra-connections-check-result"));
    stack->addWidget(checkResult_);
    checkButton_->setObjectName(QStringLiteral("movra-connections-check-now"));
    stack->addWidget(checkButton_, 0, Qt::AlignLeft);
    spaceAfter(stack, 16);
    stack->addWidget(heading_, 0, Qt::AlignLeft);
    authenticationNote_->setObjectName(QStringLiteral("movra-web-authentication-status"));
    stack->addWidget(authenticationNote_);
    stack->addWidget(connectionNote_);
    auto* accountButtons = new QHBoxLayout;
    accountButtons->setSpacing(8);
    webAccount_->setObjectName(QStringLiteral("movra-open-web-account"));
    repair_->setObjectName(QStringLiteral("movra-repair-connection"));
    cancel_->setObjectName(QStringLiteral("movra-cancel-preparation"));
    accountButtons->addWidget(webAccount_);
    accountButtons->addWidget(repair_);
    accountButtons->addWidget(cancel_);
    accountButtons->addStretch(1);
    stack->addLayout(accountButtons);
    spaceAfter(stack, 24);
    inboxCheck_->refresh();
    stack->addWidget(inboxCheck_);
    spaceAfter(stack, 24);
    // Placing the section makes this window its parent, although it belongs to the login item
    // controller; the destructor takes it out again before deleting the window.
    stack->addWidget(loginItem_.settingsView());
    spaceAfter(stack, 20);
    stack->addWidget(title("알림"), 0, Qt::AlignLeft);
    notificationState_->setObjectName(QStringLiteral("movra-notifications-state"));
    stack->addWidget(notificationState_);
    notificationButton_->setObjectName(QStringLiteral("movra-notifications-action"));
    stack->addWidget(notificationButton_, 0, Qt::AlignLeft);
    spaceAfter(stack, 20);
    refreshNotifications();
    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("movra-settings-divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 40);"));
    stack->addWidget(divider);
    spaceAfter(stack, 16);
    auto* codex = entry(QStringLiteral("Codex 연결된 채팅"), QStringLiteral("movra-settings-codex"));
    auto* claude = entry(QStringLiteral("Claude Code 연결된 채팅"), QStringLiteral("movra-settings-claude"));
    auto* version = entry(QStringLiteral("버전 정보"), QStringLiteral("movra-version-info"));
    connect(codex, &QPushButton::clicked, this, [this] { showCodex(); });
    connect(claude, &QPushButton::clicked, this, [this] { showClaude(); });
    connect(version, &QPushButton::clicked, this, [this] { showVersionInfo(); });
    stack->addWidget(codex);
    stack->addWidget(claude);
    stack->addWidget(version);
    // Stays hidden until showChatList() fails to open a list.
    listNotice_->setVisible(false);
    stack->addWidget(listNotice_);

    scroller_->setWidget(content_);
    // From here on fit() takes effect and isVisible() can be true.
    window_ = window;
    // Each control has been given a place in the window by now. One left behind would be deleted
    // with the stash, and its member would point at nothing valid, so a control added to the
    // constructor's list must be placed above.
    delete stash_;
    stash_ = nullptr;
    window->installEventFilter(this);
    updateCheckLabel();
    // Sized before it is centred, as the position depends on the size.
    fit();
    ReceiverScreenFit::centre(*window);
}

// Sets the window to the height its content needs, up to what the screen allows. Does nothing
// before build() has finished laying out the window, so callers need not check for that.
void ReceiverAccountSettings::fit()
{
    if (!window_ || !contentStack_) return;
    // Applies pending layout changes first, so that the measurement reflects the texts and hidden
    // widgets of this moment.
    contentStack_->activate();
    const int inner = width - 2 * margin;
    const int stackHeight =
        contentStack_->hasHeightForWidth() ? contentStack_->totalHeightForWidth(inner) : contentStack_->sizeHint().height();
    // Example: a stack of 900 pixels wants 900 + 2 * 24 = 948. Under a limit of 1000 the window
    // becomes 948 tall without a bar; under a limit of 800 it becomes 800 tall, scrolls, and grows
    // wider by the bar so that the content keeps its width.
    const int wanted = stackHeight + 2 * margin;
    const QSize limit = ReceiverScreenFit::limit(ReceiverScreenFit::available(*window_), ReceiverScreenFit::frame(*window_));
    const bool scrolls = wanted > limit.height();
    const int bar = scrolls ? scroller_->verticalScrollBar()->sizeHint().width() : 0;
    // The content keeps its full height even when the window is capped, which is what gives the
    // scroller something to scroll.
    content_->setFixedSize(width, wanted);
    const QSize size(width + bar, std::min(wanted, limit.height()));
    // An unchanged size is not set again, because a resize can make eventFilter() queue another
    // fit().
    if (window_->size() != size) window_->setFixedSize(size);
    if (window_->isVisible()) ReceiverScreenFit::keepOnScreen(*window_);
}

// Opens the window, or brings it forward if it is already open, and renews what it shows. A list
// failure from an earlier visit is cleared.
void ReceiverAccountSettings::show()
{
    if (!window_) build();
    listNotice_->clear();
    listNotice_->setVisible(false);
    refreshNotifications();
    inboxCheck_->refresh();
    loginItem_.refreshPresentation();
    // Comes before checkAutomatically(), which does nothing while the window is not visible.
    KitWindowFront::bringToFront(*window_);
    // A timer already running is left alone, since starting it again would put off the next tick.
    if (!authenticationTimer_.isActive()) authenticationTimer_.start();
    preparationChanged();
    if (refreshAuthentication) refreshAuthentication();
    checkAutomatically();
}

bool ReceiverAccountSettings::isVisible() const { return window_ && window_->isVisible(); }

// Runs once a second. The login line depends on the clock as well as on the last observation, so
// it can change without any new event.
void ReceiverAccountSettings::tick()
{
    showAuthentication();
    refreshNotifications();
    // A check the account's change voided, or one from before the receiver
    // was up, is not left standing while the window is open.
    checkAutomatically();
}

void ReceiverAccountSettings::showAuthentication()
{
    authenticationNote_->setText(utf8(webLogin_.line(authentication_, clock_())));
}

// Redraws both windows from the onboarding state. The connection-start panel is replaced first if
// it exists; then the settings window gets its note, its buttons and a new fit.
void ReceiverAccountSettings::preparationChanged()
{
    if (wizardHosting_) {
        wizardHosting_->setPanel(makeWizardPanel());
        if (wizardWindow_) wizardWindow_->fitContent();
    }
    const std::string state = onboarding_.state();
    // Asks for the login state as of now, not the stored one as it was observed. The result picks
    // the signed-out note and the caption of the web button.
    const bool signedOutOnWeb =
        webLogin_.at(authentication_, clock_()).state == ReceiverWebAuthentication::State::signedOut;
    std::string note;
    // A pending identity is tested first and so hides the note of whatever state the onboarding
    // reports.
    if (onboarding_.identityPending()) {
        note = onboarding_.hasExistingConnection() ? ShownTexts::text("settings.keyring.existing")
                                                   : ShownTexts::text("settings.keyring.preparing");
        note += ShownTexts::text("settings.keyring.pendingNote");
    } else if (state == "prepared") {
        note = "현재 계정의 연결 준비가 완료되었습니다. 실제 수신 상태는 트레이에서 확인할 수 있습니다.";
    } else if (state == "signedOut") {
        note = signedOutOnWeb ? "모브라의 현재 웹 계정으로 로그인해 주세요." : "리시버의 계정 연결 정보는 별도로 확인해야 합니다.";
    } else {
        // The explanation is followed by a blank line and then one more text: the last error if
        // there is one, otherwise a text for the state. In "needsSetup" without an error that is
        // the text for a connection not yet started; in other states reaching this branch it says
        // the connection is being prepared.
        if (state == "needsSetup" || state == "needsRepair") note = onboarding_.connectionExplanation() + "\n\n";
        if (const auto error = onboarding_.lastError())
            note += *error;
        else
            note += state == "needsSetup" ? ShownTexts::text("settings.keyring.notBeforeStart")
                                          : "현재 계정의 연결을 준비하고 있습니다.";
    }
    connectionNote_->setText(QString::fromStdString(note));

    repair_->setText(QString::fromStdString(onboarding_.connectionActionTitle()));
    // The object name follows the button's present role, so a lookup by name has to expect either
    // of the two.
    repair_->setObjectName(onboarding_.hasExistingConnection() ? QStringLiteral("movra-repair-connection")
                                                               : QStringLiteral("movra-start-connection"));
    // The state decides whether the button is shown and canRepair() whether it can be pressed, so
    // it may be visible but disabled.
    repair_->setVisible(state == "needsSetup" || state == "needsRepair");
    repair_->setEnabled(onboarding_.canRepair());
    webAccount_->setText(signedOutOnWeb ? QStringLiteral("웹 로그인 열기") : QStringLiteral("모브라 웹 화면 열기"));
    const bool cancellable = onboarding_.canCancelPreparation();
    cancel_->setVisible(cancellable);
    cancel_->setEnabled(cancellable);
    fit();
}

// Both the stored observation and webLogin_ have to be updated before the redraw, because the line
// is worked out from the two together.
void ReceiverAccountSettings::observedAuthentication(const ReceiverWebAuthentication& authentication)
{
    authentication_ = authentication;
    webLogin_.changed(authentication);
    showAuthentication();
    preparationChanged();
}

// Unlike invalidate(), this keeps the last observation in authentication_ and the last connection
// check.
void ReceiverAccountSettings::voidedAuthentication()
{
    webLogin_.voided();
    showAuthentication();
    preparationChanged();
}

// Asks for a check even if the last result is not due for renewal, though still just while the
// window is visible. With this as its context, a queued call is dropped if the object is destroyed
// first.
void ReceiverAccountSettings::receiverChanged()
{
    // Told from inside the coordinator's own change, which the check asks again.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A check under way reads the processes at its end.
            if (!checkRunning_) checkAutomatically(true);
        },
        Qt::QueuedConnection);
}

// Forgets what was learned about the account: the check result, a check under way and the web
// login. The diagnosis is reset before cancelCheck(), because that call writes the label from it.
void ReceiverAccountSettings::invalidate()
{
    diagnosis_ = ReceiverSettingsDiagnosis::unobserved();
    cancelCheck();
    webLogin_.voided();
    authentication_ = ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking, clock_());
    showAuthentication();
    preparationChanged();
}

// Redraws first, then moves on by itself if the person came through the connection-start window.
void ReceiverAccountSettings::preparedConnection()
{
    preparationChanged();
    if (wizardHandoff_.active) finishConnectionStart();
}

bool ReceiverAccountSettings::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    // The null test matters: an object that is not a widget gives null here, which would match a
    // window not created yet.
    if (widget && (widget == window_ || widget == wizardWindow_)) {
        if (event->type() == QEvent::WindowActivate) windowDidBecomeKey(widget);
        if (event->type() == QEvent::Close) windowWillClose(widget);
        // The window manager's frame is known once the window is shown, and it may
        // frame and place the window later still (a move follows): fit again with
        // the real frame whenever the frame leaves the free area.
        if (widget == window_ && event->type() == QEvent::Show)
            QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
        // Moves and resizes queue nothing once the frame lies inside the free area, so the fits
        // set off here come to an end. Queuing lets the current event finish before the window is
        // sized again.
        if (widget == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            && window_->isVisible()
            && !ReceiverScreenFit::available(*window_).contains(window_->frameGeometry()))
            QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
    }
    // The events are observed and not consumed, so the windows still handle them.
    return QObject::eventFilter(watched, event);
}

// Login item, web login and notification settings can change while another window has the focus,
// so they are read again on return. Notifications and the connection check appear in the settings
// window alone.
void ReceiverAccountSettings::windowDidBecomeKey(QWidget* window)
{
    loginItem_.refreshPresentation();
    showAuthentication();
    if (refreshAuthentication) refreshAuthentication();
    if (window == window_) {
        refreshNotifications();
        checkAutomatically();
    }
}

void ReceiverAccountSettings::windowWillClose(QWidget* window)
{
    if (window == window_) {
        // Makes the answer of a check under way stale, so that it cannot rewrite the label of a
        // closed window.
        cancelCheck();
        authenticationTimer_.stop();
        return;
    }
    // Closing during an active handoff counts as giving up: the handoff ends, and the preparation
    // is cancelled if it still can be. Without an active handoff, closing changes nothing in the
    // onboarding.
    if (window == wizardWindow_ && wizardHandoff_.active) {
        wizardHandoff_.close();
        if (onboarding_.canCancelPreparation()) onboarding_.cancelPreparation();
    }
}

// Starts one check at a time, and none without a checkConnection callback. The answer updates
// widgets, so it has to be delivered on the GUI thread.
void ReceiverAccountSettings::startCheck()
{
    if (checkRunning_ || !checkConnection) return;
    // The number ties an answer to its request. If check 4 is cancelled, checkID_ becomes 5 and a
    // later start makes it 6; an answer still carrying 4 matches neither and is dropped.
    const std::uint64_t id = ++checkID_;
    // Set before the call, because an answer given at once would be ignored if no check were
    // marked as running.
    checkRunning_ = true;
    QPointer<ReceiverAccountSettings> self(this);
    updateCheckLabel();
    fit();
    checkConnection([self, id](ReceiverSettingsDiagnosis result) {
        // A check of a window that is gone, or one cancelled or replaced
        // meanwhile, changes nothing.
        ReceiverAccountSettings* settings = self.data();
        // Testing checkRunning_ too means that a second answer to the same check is ignored.
        if (!settings || settings->checkID_ != id || !settings->checkRunning_) return;
        settings->checkRunning_ = false;
        settings->diagnosis_ = std::move(result);
        settings->updateCheckLabel();
        settings->fit();
    });
}

// Does not stop the work itself; it makes the answer unwelcome. Raising the number is needed
// besides clearing the flag, since a newer check may be running when the old answer arrives. The
// diagnosis is kept, so the label falls back to it.
void ReceiverAccountSettings::cancelCheck()
{
    checkRunning_ = false;
    ++checkID_;
    updateCheckLabel();
}

// With due set, the age of the last result is not asked about, but the window must still be
// visible.
void ReceiverAccountSettings::checkAutomatically(bool due)
{
    // Ticks go on after showConnectionStart() has hidden the window, as hiding sends no close
    // event; this holds back their checks.
    if (!isVisible()) return;
    if (due || diagnosis_.automaticCheckDue(clock_())) startCheck();
}

void ReceiverAccountSettings::updateCheckLabel()
{
    // Matches the guard in startCheck(): a press during a check would have no effect.
    checkButton_->setEnabled(!checkRunning_);
    std::optional<std::string> time;
    // Stays empty while the diagnosis holds no time of a check.
    if (diagnosis_.checkedAtMs) time = ReceiverDateText::abbreviatedDateTime(*diagnosis_.checkedAtMs);
    checkResult_->setText(QString::fromStdString(ReceiverSettingsDiagnosis::checkText(diagnosis_, checkRunning_, time)));
}

void ReceiverAccountSettings::refreshNotifications()
{
    // Without a reader the state counts as unknown, the same as a reader that returns nothing.
    const auto row = ReceiverNotificationRow::describe(readNotificationState ? readNotificationState() : std::nullopt);
    const QString line = utf8(row.line);
    // Without the desktop's notification settings to open, the button that opens them is left out.
    const bool hidden = !row.button ||
                        (row.action == ReceiverNotificationRow::Action::openSettings && !openNotificationSettings);
    // This runs every second while the timer is active, so an unchanged row leaves before touching
    // the widgets or fitting the window. isHidden() reads the button's own flag; isVisible() would
    // also be false whenever the window is not shown.
    if (line == notificationState_->text() && row.action == notificationAction_ &&
        notificationButton_->isHidden() == hidden)
        return;
    notificationState_->setText(line);
    // Remembered so that a press carries out the action that belongs to the row on display.
    notificationAction_ = row.action;
    notificationButton_->setText(row.button ? utf8(*row.button) : QString());
    notificationButton_->setHidden(hidden);
    fit();
}

void ReceiverAccountSettings::notificationActionPressed()
{
    // No action is known until refreshNotifications() has run once.
    if (!notificationAction_) return;
    if (*notificationAction_ == ReceiverNotificationRow::Action::requestBanner) {
        if (requestNotificationBanner) requestNotificationBanner();
    } else if (openNotificationSettings) {
        openNotificationSettings();
    }
}

// A missing callback and one that returns false are treated alike: both show the failure notice. A
// later success removes it, and either way the height may have changed.
void ReceiverAccountSettings::showChatList(Host host)
{
    if (openChatList && openChatList(host)) {
        listNotice_->clear();
        listNotice_->setVisible(false);
    } else {
        listNotice_->setText(QString::fromUtf8(listFailure));
        listNotice_->setVisible(true);
    }
    fit();
}

void ReceiverAccountSettings::showVersionInfo()
{
    if (openVersionInfo) openVersionInfo();
}

void ReceiverAccountSettings::repairConnection()
{
    onboarding_.retry();
    // Redraws right after the call, so that a state changed during retry() shows at once.
    preparationChanged();
}

void ReceiverAccountSettings::cancelPreparation()
{
    onboarding_.cancelPreparation();
    preparationChanged();
}

void ReceiverAccountSettings::openWebAccount() { onboarding_.showLogin(); }

// Takes a snapshot of the onboarding state; the panel does not follow later changes, so
// preparationChanged() builds a new one.
ReceiverConnectionWizard::Panel ReceiverAccountSettings::makeWizardPanel() const
{
    ReceiverConnectionWizard::MacPanelInput input;
    input.state = onboarding_.state();
    input.existing = onboarding_.hasExistingConnection();
    input.pending = onboarding_.identityPending();
    input.canStart = onboarding_.canRepair();
    input.canCancel = onboarding_.canCancelPreparation();
    input.explanation = onboarding_.connectionExplanation();
    input.error = onboarding_.lastError();
    input.waitingForConfirmation = onboarding_.showsConnectionProgress();
    auto panel = ReceiverConnectionWizard::macPanel(input);
    // Progress text replaces the panel's status just while progress is being shown and no identity
    // is pending; otherwise the status chosen by macPanel() stands.
    if (onboarding_.showsConnectionProgress() && !onboarding_.identityPending()) {
        if (const auto progress = onboarding_.progress()) panel.status = *progress;
    }
    return panel;
}

// Start and cancel go to the same onboarding calls as the settings window's buttons. Next can be
// refused by finishConnectionStart(), and kinds not named here are ignored.
void ReceiverAccountSettings::wizardAction(const ReceiverConnectionWizard::Action& action)
{
    using Case = ReceiverConnectionWizard::Action::Case;
    switch (action.kind()) {
    case Case::startMac: onboarding_.retry(); break;
    case Case::cancelMac: onboarding_.cancelPreparation(); break;
    case Case::next: finishConnectionStart(); break;
    case Case::close: closeConnectionStart(); break;
    case Case::openSetup: onboarding_.showLogin(); break;
    default: break;
    }
}

void ReceiverAccountSettings::showConnectionStart()
{
    if (window_) window_->hide();
    // Marks the handoff as open each time, so that a finished preparation leads on and closing the
    // window cancels.
    wizardHandoff_.open();
    if (!wizardWindow_) {
        // The panel's callback holds a guarded pointer, so an action arriving after this object is
        // gone does nothing.
        QPointer<ReceiverAccountSettings> self(this);
        wizardHosting_ = new ReceiverWizardPanel(makeWizardPanel(), false, [self](const ReceiverConnectionWizard::Action& a) {
            if (ReceiverAccountSettings* settings = self.data()) settings->wizardAction(a);
        });
        wizardWindow_ = new KitCardWindow(
            wizardHosting_, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
        wizardWindow_->setWindowTitle(QStringLiteral("모브라 연결 시작"));
        wizardWindow_->installEventFilter(this);
        ReceiverScreenFit::centre(*wizardWindow_);
    }
    // The window is kept between openings, so its panel may still show the state of an earlier
    // visit.
    wizardHosting_->setPanel(makeWizardPanel());
    wizardWindow_->fitContent();
    ReceiverScreenFit::keepWith(*wizardWindow_, mainWindow ? mainWindow() : nullptr);
    KitWindowFront::bringToFront(*wizardWindow_);
}

void ReceiverAccountSettings::consentEnded()
{
    // Waits until control is back in the event loop, so the window is raised after the caller has
    // finished, and then only if it is still visible.
    QTimer::singleShot(0, this, [this] {
        if (wizardWindow_ && wizardWindow_->isVisible()) KitWindowFront::bringToFront(*wizardWindow_);
    });
}

void ReceiverAccountSettings::closeConnectionStart()
{
    // close() sends a close event, so this takes the same path through windowWillClose() as the
    // person closing the window.
    if (wizardWindow_) wizardWindow_->close();
}

// Reached from the panel's next action and from preparedConnection(). The window is closed before
// the following wizard is asked for, so the two are not opened over each other.
void ReceiverAccountSettings::finishConnectionStart()
{
    // If the handoff refuses, the window stays open and nothing follows.
    if (!wizardHandoff_.takePrepared(onboarding_.state() == "prepared")) return;
    closeConnectionStart();
    if (continueConnectionWizard) continueConnectionWizard();
}
