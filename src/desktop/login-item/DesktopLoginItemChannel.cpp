/*
 * Serves login-item requests from the receiver by running them against the app's login-item model.
 * `listen` wraps `answer` in the listener's handler and supplies a closure that queues tasks on
 * `context`. Model and web login are looked up anew for each request, so a reply reflects what
 * exists at that moment.
 */
#include "desktop/login-item/DesktopLoginItemChannel.h"

#include "platform/RuntimeDirectory.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace DesktopLoginItemChannel {

std::optional<ReceiverLoginItem::State> answer(LoginItemModel* model, ReceiverLoginItem::Operation operation,
                                               const std::optional<ReceiverWebAuthentication>& webLogin)
{
    if (model == nullptr) return std::nullopt;
    // Refreshed first so that `canChange` judges the present status, not the one left by an
    // earlier refresh.
    model->refresh();
    if (operation != ReceiverLoginItem::Operation::status && model->canChange()) {
        model->setEnabled(operation == ReceiverLoginItem::Operation::enable);
    }
    // A recorded failure also raises `needsSettings`: after a failed registration that leaves the
    // status at `notRegistered`, the reply has `enabled` false and `needsSettings` true.
    ReceiverLoginItem::State state{.enabled = model->isOn(),
                                   .canChange = model->canChange(),
                                   .needsSettings = model->needsSettings() || model->failure().has_value()};
    if (webLogin) {
        state.authentication = std::string(ReceiverWebAuthentication::rawValue(webLogin->state));
        state.authenticationCheckedAtMs = webLogin->checkedAtMs;
    }
    return state;
}

std::unique_ptr<ReceiverLoginItem::Listener> listen(const std::string& receiverExecutable,
                                                    std::function<LoginItemModel*()> model,
                                                    std::function<std::optional<ReceiverWebAuthentication>()> webLogin,
                                                    QObject* context)
{
    const auto runtime = RuntimeDirectory::current();
    if (!runtime) return nullptr;
    auto listener = ReceiverLoginItem::Listener::start(
        receiverExecutable, *runtime,
        [model = std::move(model), webLogin = std::move(webLogin)](ReceiverLoginItem::Operation operation) {
            return answer(model(), operation, webLogin());
        },
        // A task dropped with its context closes its connection unanswered.
        [context](std::function<void()> task) { QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection); });
    // The listener's start error is dropped here, so callers see the same null as for a missing
    // runtime folder.
    return listener ? std::move(*listener) : nullptr;
}

} // namespace DesktopLoginItemChannel
