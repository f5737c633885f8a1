#pragma once

// The receiver's side of the stop-for-update handshake with the desktop app:
// the request poll, the receipts and the person's stop. Plain C++ on the main
// thread; the clock, the poll's timer and folder watch, the graceful stop and
// the app's end come in as callbacks.

#include "handshakes/ReceiverUpdateTermination.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ReceiverUpdateStopHandshake final {
public:
    static constexpr std::string_view receiptNotSavedText =
        "종료 상태를 저장하지 못했습니다. 잠시 후 다시 종료해 주세요.";

    // A timer of 0.2 seconds that calls `tick`, and a watch of the request's
    // folder that calls it too when the request is written.
    class Poll {
    public:
        virtual ~Poll() = default;
        virtual void start() = 0;
        virtual void stop() = 0;
        virtual bool active() const = 0;
        // False when the folder cannot be watched: the timer then runs throughout.
        virtual bool watching() const = 0;
    };

    struct Setup {
        // The state root the files live in; absent: this receiver takes no part.
        std::optional<std::string> root;
        std::string endpoint;                    // the environment's server
        std::int32_t pid = 0;
        std::optional<std::string> bundle;       // this app's bundle
        std::optional<std::string> executable;   // this app's executable
        ReceiverUpdateTermination::TrustCheck trust = ReceiverUpdateTermination::trusted;
    };

    struct Services {
        std::function<std::int64_t()> now;
        // An embedded receiver outside preview and review; asked each time,
        // since review is known only once the service is launched.
        std::function<bool()> takesPart;
        // Whether a process still exists; absent: a signal 0.
        std::function<bool(std::int32_t)> processAlive;
        // Starts the graceful stop for the update.
        std::function<void()> stopForUpdate;
        std::function<void()> requestTermination;
        std::function<void(std::string)> showError;
        std::function<std::unique_ptr<Poll>(const std::string& folder, std::string name, std::function<void()> tick)>
            makePoll;
    };

    ReceiverUpdateStopHandshake(Setup setup, Services services);
    ReceiverUpdateStopHandshake(const ReceiverUpdateStopHandshake&) = delete;
    ReceiverUpdateStopHandshake& operator=(const ReceiverUpdateStopHandshake&) = delete;

    // The store of the update-stop files, when this receiver takes part.
    std::optional<ReceiverUpdateTermination::Store> store() const;
    // One poll of the request.
    void poll();
    // Starts the poll: every 0.2 seconds while a request is on disk or a
    // handshake is under way; otherwise the request's appearance, told by
    // the watch, runs it (the 0.2-second poll throughout where the folder
    // cannot be watched).
    void startPoll();
    // The 0.2-second poll runs now.
    bool polling() const;
    void stopPoll();
    // The person stops the receiver: a pending or held attempt is answered
    // with "userStopped". False only when that receipt could not be saved.
    bool noteExplicitStop();
    // Whether this quit is the expected one of a ready update attempt; clears the mark.
    bool consumeExpectedQuit();
    // The service confirmed the graceful stop: the attempt learns it, and the
    // app ends unless a ready attempt waits for "exit" or its owner's end.
    void stopConfirmed();
    // The graceful stop did not complete: the held attempt learns it.
    void stopFailed();

    const ReceiverUpdateTermination::StopState& state() const { return state_; }

private:
    std::int64_t now() const { return services_.now ? services_.now() : 0; }
    std::expected<std::optional<ReceiverUpdateTermination::Request>, ReceiverUpdateTermination::Error>
    verifiedRequest() const;
    bool saveReceipt(const ReceiverUpdateTermination::Receipt& receipt);
    void check();
    void pace();
    bool underWay() const;
    void terminate() const;

    Setup setup_;
    Services services_;
    ReceiverUpdateTermination::StopState state_;
    bool expectedQuit_ = false;
    // A receipt of a finished stop that could not be saved; the next poll
    // tries once more (a "userStopped" one then ends the app either way).
    std::optional<ReceiverUpdateTermination::Receipt> unsavedReceipt_;
    std::unique_ptr<Poll> poll_;
};
