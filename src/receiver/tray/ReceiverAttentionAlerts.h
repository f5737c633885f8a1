#pragma once

// The notification permission and the answers to the notification center:
// asks once for quiet permission at the first launch, for banners when the
// person asks through the desktop app, re-reads the permission on request and
// reports every state it sees through `onState`. A click on a notification
// of a host opens that host's connected-chats window through `open`.
//
// Main thread only. The center may answer on any thread: every answer is
// handed to the main thread through `hop` before it touches this object, and
// holds the object weakly, so an answer after it is gone does nothing.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/tray/ReceiverNotificationState.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class ReceiverAttentionAlerts;

// The seam to the notification system, replaceable in tests.
class ReceiverNotificationCenter {
public:
    enum Option : unsigned { provisional = 1, alert = 2, sound = 4 };
    using StatusAnswer = std::function<void(ReceiverNotificationAuthorization)>;
    using RequestAnswer = std::function<void(bool granted)>;

    virtual ~ReceiverNotificationCenter() = default;
    // Each completion runs once, on any thread.
    virtual void status(StatusAnswer done) = 0;
    virtual void request(unsigned options, RequestAnswer done) = 0;
    // Makes `alerts` the one that answers presentations and clicks.
    virtual void attach(std::weak_ptr<ReceiverAttentionAlerts> alerts) = 0;
};

class ReceiverAttentionAlerts final : public std::enable_shared_from_this<ReceiverAttentionAlerts> {
public:
    using Host = ReceiverConnectionWizard::Host;
    using Open = std::function<void(Host)>;
    using OnState = std::function<void(ReceiverNotificationState)>;
    // Runs a function on the main thread later.
    using Hop = std::function<void(std::function<void()>)>;
    // How a notification that arrives while the app runs is shown.
    enum Presentation : unsigned { banner = 1, list = 2, soundOption = 4 };

    // `center` may be null: then every operation does nothing.
    static std::shared_ptr<ReceiverAttentionAlerts> create(Open open, std::shared_ptr<ReceiverNotificationCenter> center,
                                                           OnState onState, Hop hop);

    ReceiverAttentionAlerts(const ReceiverAttentionAlerts&) = delete;
    ReceiverAttentionAlerts& operator=(const ReceiverAttentionAlerts&) = delete;

    void prepare();
    void refresh();
    // Denied: reports off and runs `openSettings`; otherwise asks for alert and sound.
    void requestBanner(std::function<void()> openSettings);

    // The center's "will present": always banner, list and sound.
    unsigned willPresent() const { return banner | list | soundOption; }
    // The center's "did receive": the notification's "host" value, when it was
    // a text. The completion runs at once in every case.
    void didReceive(const std::optional<std::string>& host, const std::function<void()>& completion);

    bool checking() const { return checking_; }
    bool attached() const { return attached_; }

private:
    ReceiverAttentionAlerts(Open open, std::shared_ptr<ReceiverNotificationCenter> center, OnState onState, Hop hop);

    void attachOnce();
    void decide(ReceiverNotificationAuthorization status, bool requested);
    // Hands `work` to the main thread with this object held weakly.
    template <class Arg>
    std::function<void(Arg)> onMain(std::function<void(ReceiverAttentionAlerts&, Arg)> work);

    bool checking_ = false;
    bool attached_ = false;
    Open open_;
    OnState onState_;
    std::shared_ptr<ReceiverNotificationCenter> center_;
    Hop hop_;
};
