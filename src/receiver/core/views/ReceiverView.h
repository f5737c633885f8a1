#pragma once

// The tray's root view: it hosts one ReceiverTrayPanel and, while shown,
// rebuilds the panel's values from the receiver model once a second and after
// every published change, binding every tray action to a model operation.
//
// What the app delegate connects (everything else goes to the model):
// - preferredSizeChanged(QSize): the panel's new size; the popup or window
//   hosting the view takes it (360 wide, the panel's computed height).
// - The model's own signals and closure that tray actions lead to:
//   ReceiverModel::wizardRequested() (the wizard row: show the wizard
//   window and close the popup), ReceiverModel::connectionListRequested(host)
//   (the chat-list row: show that host's connected-chats window and close the
//   popup) and ReceiverModel::presentTrayDetail (the "자세히" button: close
//   the popup and show the detail alert with "복사", which calls
//   ReceiverModel::copyTrayDetail(), and "닫기").
// - Hooks::updateTitle / Hooks::openUpdate: the pending desktop-app update
//   offer and its opening, when the app has one to give; absent: no update row.
// The app clears the model's trayCard (setTrayCard(std::nullopt)) before it
// shows the popup, so the tray opens on its first screen.

#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "receiver/tray/ReceiverTimeFormat.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QTimer;
class ReceiverModel;

class ReceiverView final : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        // Milliseconds since 1970; absent: the system clock.
        std::function<std::int64_t()> now;
        std::function<std::optional<std::string>(std::int64_t nowMs)> updateTitle;
        std::function<void()> openUpdate;
        // The desktop asks for no translucency.
        bool reduceTransparency = false;
    };

    explicit ReceiverView(ReceiverModel& model, QWidget* parent = nullptr);
    ReceiverView(ReceiverModel& model, Hooks hooks, QWidget* parent = nullptr);
    ~ReceiverView() override;

    // The panel's values taken from the model at `nowMs`.
    ReceiverTrayPanel::Values values(std::int64_t nowMs) const;
    // The tray actions bound to the model's operations.
    ReceiverTrayActions actions();
    // Builds the panel's values now.
    void rebuild();
    // The once-a-second rebuild while shown (its timer's slot); nothing while hidden.
    void tick();
    bool ticking() const;

    ReceiverTrayPanel* panel() const { return panel_; }

signals:
    void preferredSizeChanged(QSize size);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::int64_t now() const;
    void scheduleRebuild();

    ReceiverModel& model_;
    Hooks hooks_;
    ReceiverTimeFormat time_;
    ReceiverTrayActions actions_;
    ReceiverTrayPanel* panel_;
    QTimer* ticks_;
    bool rebuildQueued_ = false;
};
