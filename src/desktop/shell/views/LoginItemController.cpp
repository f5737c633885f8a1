/*
 * Shows the start-at-login controls and keeps them in step with a LoginItemModel. A click calls
 * the model, and the model's didChange callback leads to draw(), which copies its state into the
 * controls; the application becoming active also refreshes the model. The controls are created in
 * the constructor, but draw() does nothing until settingsView() has placed them in a section.
 * Which widgets the destructor deletes depends on whether that section exists and has a parent.
 */
#include "desktop/shell/views/LoginItemController.h"
#include "common/ShownTexts.h"
#include "ui-kit/ReceiverKitText.h"

#include "desktop/login-item/LoginItemLaunchPolicy.h"
#include "desktop/login-item/StoredLoginItemPreferences.h"
#include "desktop/login-item/SystemLoginItemService.h"
#include "platform/Workspace.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using ReceiverKitText::utf8;
using ReceiverKitText::pixelFont;

namespace {

// Without a config home nothing can be registered: the service reports an
// unusable folder.
std::string autostartFolder(const std::optional<std::string>& configHome)
{
    // A config home of "/home/u/.config" gives "/home/u/.config/autostart".
    return configHome ? *configHome + "/autostart" : std::string();
}

} // namespace

std::unique_ptr<LoginItemController> LoginItemController::forApp(const App& app)
{
    // The view borrows the string inside app instead of copying it, and a missing value stays
    // missing rather than turning into an empty one.
    const auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const bool supported = LoginItemLaunchPolicy::supported(view(app.identifier), view(app.environment),
                                                            view(app.endpoint), app.receiver, app.version);
    // The policy above judged the identifier as it was given; the fallback comes afterwards and
    // just names the entry and the preferences path.
    const std::string identifier = app.identifier.value_or("com.movra.web-desktop");
    auto service = std::make_unique<SystemLoginItemService>(
        XdgAutostart::Autostart(autostartFolder(app.configHome), identifier, identifier, app.displayName,
                                app.executable, std::string(LoginItemLaunchPolicy::loginArgument)),
        [](const std::string& folder) { Platform::openWithDefaultHandler(folder); });
    auto preferences = std::make_unique<StoredLoginItemPreferences>(
        DesktopUserDefaults(app.configHome ? *app.configHome + "/" + identifier : std::string()));
    return std::make_unique<LoginItemController>(
        std::make_unique<LoginItemModel>(std::move(service), std::move(preferences), supported));
}

LoginItemController::LoginItemController(std::unique_ptr<LoginItemModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model))
{
    // None of these widgets has a parent yet, so they are the controller's to delete until
    // settingsView() lays them out.
    toggle_ = new QCheckBox(QStringLiteral("로그인 시 시작"));
    note_ = new QLabel;
    settings_ = new QPushButton(utf8(ShownTexts::text("loginItem.openFolder")));
    retry_ = new QPushButton(QStringLiteral("등록 다시 시도"));
    refresh_ = new QPushButton(QStringLiteral("상태 다시 확인"));
    // The callback holds a plain this, so it must be cleared before the controller goes away.
    model_->didChange = [this] { draw(); };
    // The person may have changed the autostart entry while the app was away.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_->refresh();
    });
}

LoginItemController::~LoginItemController()
{
    // The model is a member and outlives this body; a change it reported meanwhile would draw into
    // controls being deleted.
    model_->didChange = nullptr;
    QWidget* section = section_.data();
    if (section) {
        // A section no window holds any more is ours to delete, controls and all.
        if (!section->parentWidget()) delete section;
        // A section still inside a parent is left to that parent, which deletes it together with
        // its controls.
        return;
    }
    // Controls never placed in the section have no parent to delete them.
    delete toggle_;
    delete note_;
    delete settings_;
    delete retry_;
    delete refresh_;
}

QWidget* LoginItemController::settingsView()
{
    // Returning early also keeps the clicks from being connected twice, which would run each
    // action twice.
    if (section_) return section_;
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    auto* title = new QLabel(utf8(ShownTexts::text("loginItem.title")));
    title->setFont(pixelFont(15, QFont::DemiBold));
    stack->addWidget(title, 0, Qt::AlignLeft);

    toggle_->setObjectName(QStringLiteral("movra-login-item-toggle"));
    // clicked does not fire for setChecked(), so draw() can set the box without coming back
    // through change().
    connect(toggle_, &QCheckBox::clicked, this, [this] { change(); });
    stack->addWidget(toggle_, 0, Qt::AlignLeft);

    note_->setObjectName(QStringLiteral("movra-login-item-status"));
    note_->setFont(pixelFont(12));
    note_->setWordWrap(true);
    note_->setMaximumWidth(412);
    // The dark appearance's secondary label colour.
    note_->setStyleSheet(QStringLiteral("color: rgba(235, 235, 245, 153);"));
    stack->addWidget(note_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    settings_->setObjectName(QStringLiteral("movra-login-item-system-settings"));
    retry_->setObjectName(QStringLiteral("movra-login-item-retry"));
    refresh_->setObjectName(QStringLiteral("movra-login-item-refresh"));
    connect(settings_, &QPushButton::clicked, this, [this] { openSettings(); });
    connect(retry_, &QPushButton::clicked, this, [this] { retryRegistration(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { refresh(); });
    buttons->addWidget(settings_);
    buttons->addWidget(retry_);
    buttons->addWidget(refresh_);
    buttons->addStretch(1);
    // Joining stack is what gives the three buttons the section as their parent.
    stack->addLayout(buttons);

    // Must precede draw(), which returns while section_ is null.
    section_ = section;
    draw();
    return section;
}

// The box has already flipped when clicked arrives, so isChecked() is the wanted state; the next
// draw() puts back whatever the model reports.
void LoginItemController::change() { model_->setEnabled(toggle_->isChecked()); }

void LoginItemController::draw()
{
    if (!section_) return;
    const QString message = utf8(model_->message());
    toggle_->setChecked(model_->isOn());
    toggle_->setEnabled(model_->canChange());
    toggle_->setToolTip(message);
    toggle_->setAccessibleDescription(message);
    note_->setText(message);
    settings_->setVisible(model_->needsSettings() || model_->failure());
    retry_->setVisible(model_->canRetryRegistration());
    refresh_->setVisible(true);
    // Called last, because a listener that measures the section needs the final text and button
    // visibility.
    if (presentationDidChange) presentationDidChange();
}
