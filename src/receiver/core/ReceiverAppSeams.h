#pragma once

// The views the app shell hosts but does not draw: the tray panel, the tray
// icon's image, a connected-chats list and the notification requests. Each is
// one function, so the shell stays the same when a view is replaced.

#include "receiver/connections/ReceiverConnectionListSession.h"

#include <QIcon>

#include <memory>

class QWidget;
class ReceiverModel;

namespace ReceiverAppSeams {

// The tray panel for the popup, the standalone window and the preview render;
// it takes its own width and reports its height through its size hint.
QWidget* trayPanel(ReceiverModel& model, QWidget* parent);
// The tray icon's image.
QIcon trayIcon(ReceiverModel& model);
// The content of one connected-chats window.
QWidget* connectionListPanel(ReceiverModel& model, std::shared_ptr<ReceiverConnectionListSession> session,
                             QWidget* parent);
// Once at launch, and for the "notifications" page.
void prepareNotifications(ReceiverModel& model);
void requestNotificationBanner(ReceiverModel& model);

} // namespace ReceiverAppSeams
