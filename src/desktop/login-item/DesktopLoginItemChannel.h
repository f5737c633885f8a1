#pragma once

// The desktop app's end of the receiver's login-item channel: the listener for
// the embedded receiver executable, answering from the app's login-item model
// and the web window's web-login state on the main thread.
//
// Started at start-up only when the embedded receiver is enabled and the login
// item is supported, and kept for the app's life. A failure leaves the app
// without a listener; nothing is reported.

#include "desktop/login-item/LoginItemModel.h"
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

// Starts the listener in the runtime folder for the embedded receiver's
// executable; its answers run on `context`'s thread (the main thread) while
// `context` exists. None when the runtime folder is unset, the executable is
// missing, or the socket cannot be made.
std::unique_ptr<ReceiverLoginItem::Listener> listen(const std::string& receiverExecutable,
                                                    std::function<LoginItemModel*()> model,
                                                    std::function<std::optional<ReceiverWebAuthentication>()> webLogin,
                                                    QObject* context);

} // namespace DesktopLoginItemChannel
