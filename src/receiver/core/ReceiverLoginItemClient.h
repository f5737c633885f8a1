#pragma once

// The receiver's side of the login-item channel: which desktop app to ask,
// the blocking request on one kept worker thread, and the answer, kept only
// while the process that gave it still runs. Plain C++ owned on the main
// thread; the answer comes back through `post`, which must run its job on
// that thread, and every change of what it holds is announced through
// `willChange` just before it happens.

#include "handshakes/ReceiverLoginItem.h"
#include "receiver/core/ReceiverWorker.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ReceiverLoginItemClient final {
public:
    enum class Change { status, ownerPID, changing };

    // Asks the desktop app; runs on the worker thread, within the channel's deadlines.
    using Ask = std::function<std::optional<ReceiverLoginItem::State>(
        ReceiverLoginItem::Operation, std::int32_t pid, const std::string& mainExecutable)>;

    struct Services {
        // The receiver is embedded in a known desktop app and may ask it now
        // (never in preview or review).
        std::function<bool()> mayAsk;
        // The receiver bundle, when this receiver runs embedded; absent otherwise.
        std::optional<std::string> embeddedBundle;
        // Absent: the request over the runtime directory's socket.
        Ask ask;
        // Runs `job` on the main thread later; called from the worker thread.
        std::function<void(std::function<void()> job)> post;
        std::function<std::int64_t()> now;
        // Runs `fire` once after `delay`; the returned function cancels it.
        // Absent: nothing is asked again on its own.
        std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)> schedule;
        std::function<void(Change)> willChange;
    };

    explicit ReceiverLoginItemClient(Services services);
    ~ReceiverLoginItemClient();
    ReceiverLoginItemClient(const ReceiverLoginItemClient&) = delete;
    ReceiverLoginItemClient& operator=(const ReceiverLoginItemClient&) = delete;

    // Asks the desktop app around this receiver; the answer arrives in status()
    // and ownerPID(). At most one at a time.
    void update(ReceiverLoginItem::Operation operation);
    // The tray panel's clock while it is shown: each new ten-second period
    // asks for the status once; the first tick after it is shown does not.
    void trayShownTick(std::int64_t nowMs);
    void trayHidden() { period_.reset(); }
    // The next "status" after `delayMs`, replacing one already due: embedded,
    // the client keeps asking, so that the web-login line it holds stays
    // fresh whether the tray is shown or not.
    void askIn(std::int64_t delayMs);

    const std::optional<ReceiverLoginItem::State>& status() const { return status_; }
    std::optional<std::int32_t> ownerPID() const { return ownerPID_; }
    bool changing() const { return changing_; }

private:
    std::int64_t now() const { return services_.now ? services_.now() : 0; }
    template <class Field, class Value>
    void set(Change change, Field& field, Value&& value)
    {
        if (services_.willChange) services_.willChange(change);
        field = std::forward<Value>(value);
    }

    Services services_;
    std::optional<ReceiverLoginItem::State> status_;
    std::optional<std::int32_t> ownerPID_;
    bool changing_ = false;
    std::optional<std::int64_t> period_;
    std::function<void()> nextAsk_;
    // The answer is posted back while the gate still names this client, and
    // taken on the main thread only if it still does.
    struct Gate {
        std::mutex lock;
        ReceiverLoginItemClient* client = nullptr;
    };
    std::shared_ptr<Gate> gate_;
    std::unique_ptr<ReceiverWorker> worker_;
    // Timers that outlive this object find it expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
