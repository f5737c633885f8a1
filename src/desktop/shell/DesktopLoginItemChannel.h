#pragma once

// The desktop app's end of the receiver's login-item channel: the listener for
// the embedded receiver executable, answering from the app's login-item model
// and the web window's web-login state on the main thread.
//
// Wiring at start-up (only when the embedded receiver is enabled and the login
// item is supported), kept by the app's delegate for the app's life:
//   listener_ = DesktopLoginItemChannel::listen(bundlePath,
//       [this] { return controller_ ? &controller_->model() : nullptr; },
//       [this] { return shell() ? std::optional(shell()->webAuthentication()) : std::nullopt; }, this);
// A failure leaves the app without a listener; nothing is reported.

#include "desktop/shell/LoginItemModel.h"
#include "handshakes/ReceiverLoginItem.h"
#include "handshakes/ReceiverWebAuthentication.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace DesktopLoginItemChannel {

// The answer to one operation: none once the model is gone (the connection is
// then closed without a reply). "enable" and "disable" change the login item
// as the settings toggle does, and only while it can be changed; every
// operation answers with the state after it.
std::optional<ReceiverLoginItem::State> answer(LoginItemModel* model, ReceiverLoginItem::Operation operation,
                                               const std::optional<ReceiverWebAuthentication>& webLogin);

// The embedded receiver's executable inside the desktop bundle at `bundlePath`.
std::string receiverExecutable(const std::string& bundlePath);

// Starts the listener in the runtime folder; its answers run on `context`'s
// thread (the main thread) while `context` exists. None when the runtime
// folder is unset, the embedded receiver is missing, or the socket cannot be made.
std::unique_ptr<ReceiverLoginItem::Listener> listen(const std::string& bundlePath,
                                                    std::function<LoginItemModel*()> model,
                                                    std::function<std::optional<ReceiverWebAuthentication>()> webLogin,
                                                    QObject* context);

} // namespace DesktopLoginItemChannel
