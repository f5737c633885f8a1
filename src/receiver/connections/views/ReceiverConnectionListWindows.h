#pragma once

// The connected-chats windows of the receiver app: one content-fitted window
// per list key ("all", "codex", "claude"), made on first request, kept and
// reused; closing one closes its session. The app delegate owns one of these
// and feeds it the model's "MovraConnectionListRequested" requests:
//
//   ReceiverConnectionListWindows windows([&model](auto host) { return model.connectionList(host); });
//   QObject::connect(&model, &ReceiverModel::connectionListRequested, &windows,
//                    [&](const QString& key) { closePopover(); windows.show(key); });

#include "receiver/connections/ReceiverConnectionListSession.h"
#include "ui-kit/KitCardWindow.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class ReceiverConnectionListWindows final : public QObject {
    Q_OBJECT

public:
    using Host = ReceiverConnectionWizard::Host;
    using SessionFor = std::function<std::shared_ptr<ReceiverConnectionListSession>(std::optional<Host>)>;

    explicit ReceiverConnectionListWindows(
        SessionFor sessionFor, KitCardWindow::VisibleFrame visibleFrame = KitCardWindow::mainScreenVisibleFrame,
        QObject* parent = nullptr);
    ~ReceiverConnectionListWindows() override;

    // Shows (making it on first use) the window of "all", "codex" or
    // "claude", brought to the front and activated; any other key is ignored.
    bool show(const QString& key);
    KitCardWindow* window(const QString& key) const;

    // False for a key other than "all", "codex" or "claude"; `host` is none for "all".
    static bool hostOfKey(const QString& key, std::optional<Host>& host);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SessionFor sessionFor_;
    KitCardWindow::VisibleFrame visibleFrame_;
    std::map<QString, QPointer<KitCardWindow>> windows_;
};
