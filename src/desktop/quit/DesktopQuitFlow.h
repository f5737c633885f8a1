#pragma once

// The desktop app's quit decision: quit at once, first hand the receiver's
// account over to the receiver service, or first stop every receiver process
// because a prepared update needs the whole app to quit. Every quit passes
// here (menu, tray, updater, SIGTERM/SIGINT/SIGHUP, session end, logind's
// PrepareForShutdown). Main thread only; time comes in through `nowMs`.
//
// A quit the system asks for cannot be refused on Linux: the session or
// logind ends the process after its own short delay whatever the app
// answers. Such a quit therefore skips the recording question, is never
// interactive, and is answered within `systemQuitLimitMs` even while a
// hand-over or an update stop is still running (the logind delay lock covers
// no more than that).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class DesktopQuitFlow final {
public:
    enum class Reply : std::uint8_t { terminateNow, terminateCancel, terminateLater };
    enum class Origin : std::uint8_t { person, system };
    // Which update-quit failure the person is asked about.
    enum class UpdateFailure : std::uint8_t { start, wait };

    static constexpr std::int64_t pollIntervalMs = 50;
    static constexpr std::int64_t systemQuitLimitMs = 5000;
    static constexpr std::string_view recordingMessage = "녹음 중인 모브라를 종료할까요?";
    static constexpr std::string_view recordingDetail = "종료하면 마이크 사용이 끝납니다.";

    // One hand-over of the receiver's account; it works off the main thread
    // and is only polled here.
    class HandOver {
    public:
        virtual ~HandOver() = default;
        virtual void start() = 0;
        virtual bool hasResult() const = 0;
    };

    // What the app wires in: the objects the delegate owns, seen from here.
    class Host {
    public:
        virtual ~Host() = default;

        // The app.
        virtual bool background() const = 0;          // started hidden and not revealed since
        virtual void showWindow() = 0;                // the web window, without loading
        virtual void stopIdentityTimer() = 0;         // the 60-second account check
        virtual void stopOnboarding() = 0;
        virtual void replyToPendingQuit(bool quit) = 0; // the one answer to a terminateLater
        virtual void startPollTimer() = 0;            // tick() every pollIntervalMs, also under dialogs
        virtual void stopPollTimer() = 0;

        // Recording guard.
        virtual bool recording() const = 0;           // the web view captures the microphone
        virtual bool mayShowInterface() const = 0;    // the shell may show a dialog
        virtual bool confirm(std::string_view message, std::string_view detail) = 0; // "계속" → true

        // Update quit.
        virtual bool updateQuitWanted() const = 0;    // updater, whole-app update and coordinator exist
        virtual bool regularActivation() const = 0;   // the app runs with its window, not hidden
        virtual std::optional<bool> paused() const = 0; // the receiver's local pause flag, if read
        // Begins the coordinator's update termination and collects what must
        // end; none when it refuses or a collector fails (then it has already
        // cancelled without recovery). The value: whether a receiver ran.
        virtual std::optional<bool> beginUpdateTermination() = 0;
        // Begins the wait for every receiver process; `done` is called once
        // with whether everything stopped. False when the wait would not begin.
        virtual bool waitForUpdateStop(std::function<void(bool stopped)> done) = 0;
        virtual void cancelUpdateTermination(bool recoverStoppedReceiver) = 0;
        // Asks (or, by the notice rules, does not ask) whether to quit anyway;
        // true goes on. `wait` refers to the last wait's recorded outcome.
        virtual bool confirmUpdateQuit(UpdateFailure failure, bool interactive) = 0;
        virtual bool updaterRelaunches() const = 0;
        virtual bool shouldRelaunch(bool systemQuit, bool receiverWasRunning, std::optional<bool> paused) const = 0;
        virtual std::optional<std::uint64_t> preparedBuild() const = 0;
        virtual void spawnRelaunch(std::uint64_t build) = 0;

        // Hand-over.
        virtual bool bridgeExists() const = 0;
        virtual std::unique_ptr<HandOver> beginHandOver() = 0;
        virtual void finishHandOver(HandOver& attempt) = 0;

        // Last words.
        virtual void discardUpdateRecovery() = 0;
        virtual void stopBridge() = 0;
    };

    explicit DesktopQuitFlow(Host& host) : host_(host) {}
    DesktopQuitFlow(const DesktopQuitFlow&) = delete;
    DesktopQuitFlow& operator=(const DesktopQuitFlow&) = delete;

    // A quit was asked for. After terminateLater exactly one
    // replyToPendingQuit follows.
    Reply shouldTerminate(Origin origin, std::int64_t nowMs);
    // The poll timer.
    void tick(std::int64_t nowMs);
    // The app is about to end, by whichever path.
    void willTerminate();

    bool preparing() const { return preparing_; }
    bool replyPending() const { return replyPending_; }

private:
    Reply updateQuit(bool systemQuit, std::int64_t nowMs);
    Reply updateQuitNotStarted(bool systemQuit, bool interactive);
    void updateStopped(std::uint64_t wait, bool stopped);
    void requestUpdateRelaunch();
    void armSystemDeadline(std::int64_t nowMs);
    void reply(bool quit);
    void ensurePolling();

    Host& host_;
    bool preparing_ = false;
    bool replyPending_ = false;
    bool polling_ = false;
    bool terminated_ = false;
    std::unique_ptr<HandOver> attempt_;
    std::optional<std::int64_t> systemDeadline_;
    // The update wait in flight, by number, so that a late completion of an
    // answered quit changes nothing.
    std::uint64_t waits_ = 0;
    std::optional<std::uint64_t> waiting_;
    bool beginning_ = false;
    std::optional<bool> early_;
    bool systemQuit_ = false;
    bool interactive_ = false;
    bool receiverWasRunning_ = false;
    std::optional<bool> paused_;
};
