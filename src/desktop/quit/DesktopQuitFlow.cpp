#include "desktop/quit/DesktopQuitFlow.h"

DesktopQuitFlow::Reply DesktopQuitFlow::shouldTerminate(Origin origin, std::int64_t nowMs)
{
    const bool systemQuit = origin == Origin::system;
    if (preparing_) {
        // The quit was already let go: nothing will answer a terminateLater,
        // and the system's quit must not hang on one.
        if (systemQuit && !replyPending_) return Reply::terminateNow;
        // The pending answer will come; a system quit makes sure it comes soon.
        if (systemQuit) {
            systemQuit_ = true;
            interactive_ = false;
            armSystemDeadline(nowMs);
        }
        return Reply::terminateLater;
    }

    // The recording question; a quit of the system cannot be refused, so it
    // is not put to the person.
    if (!systemQuit && host_.recording()) {
        if (!host_.mayShowInterface() || !host_.confirm(recordingMessage, recordingDetail))
            return Reply::terminateCancel;
    }

    if (host_.updateQuitWanted()) return updateQuit(systemQuit, nowMs);

    if (host_.bridgeExists()) {
        preparing_ = true;
        host_.stopIdentityTimer();
        host_.stopOnboarding();
        auto attempt = host_.beginHandOver();
        if (!attempt) return Reply::terminateNow;
        attempt_ = std::move(attempt);
        replyPending_ = true;
        systemQuit_ = systemQuit;
        if (systemQuit) armSystemDeadline(nowMs);
        ensurePolling();
        attempt_->start();
        return Reply::terminateLater;
    }
    return Reply::terminateNow;
}

DesktopQuitFlow::Reply DesktopQuitFlow::updateQuit(bool systemQuit, std::int64_t nowMs)
{
    const bool interactive = host_.regularActivation() && !systemQuit;
    const std::optional<bool> paused = host_.paused();
    const auto receiverWasRunning = host_.beginUpdateTermination();
    if (!receiverWasRunning) return updateQuitNotStarted(systemQuit, interactive);

    const std::uint64_t wait = ++waits_;
    preparing_ = true;
    waiting_ = wait;
    replyPending_ = true;
    systemQuit_ = systemQuit;
    interactive_ = interactive;
    receiverWasRunning_ = *receiverWasRunning;
    paused_ = paused;
    beginning_ = true;
    const bool begun = host_.waitForUpdateStop([this, wait](bool stopped) { updateStopped(wait, stopped); });
    beginning_ = false;
    if (!begun) {
        // A wait that refuses to begin would never call back and the quit
        // would hang on its terminateLater: answer it like a stop that did
        // not start.
        preparing_ = false;
        waiting_.reset();
        replyPending_ = false;
        early_.reset();
        host_.cancelUpdateTermination(false);
        return updateQuitNotStarted(systemQuit, interactive);
    }
    if (systemQuit) armSystemDeadline(nowMs);
    // A wait that ended inside its own beginning is answered on the next
    // tick, after the system has our terminateLater.
    if (early_) ensurePolling();
    return Reply::terminateLater;
}

DesktopQuitFlow::Reply DesktopQuitFlow::updateQuitNotStarted(bool systemQuit, bool interactive)
{
    if (systemQuit || host_.confirmUpdateQuit(UpdateFailure::start, interactive)) {
        host_.stopIdentityTimer();
        host_.stopOnboarding();
        return Reply::terminateNow;
    }
    if (!host_.background()) host_.showWindow();
    return Reply::terminateCancel;
}

void DesktopQuitFlow::updateStopped(std::uint64_t wait, bool stopped)
{
    if (waiting_ != wait) return;
    if (beginning_) {
        early_ = stopped;
        return;
    }
    waiting_.reset();
    if (!replyPending_) return;
    if (!stopped && !systemQuit_) {
        const bool quitNow = host_.confirmUpdateQuit(UpdateFailure::wait, interactive_);
        // A system quit may have been answered while the question was up.
        if (!replyPending_) return;
        if (!quitNow) {
            preparing_ = false;
            host_.cancelUpdateTermination(true);
            if (!host_.background()) host_.showWindow();
            reply(false);
            return;
        }
    }
    host_.stopIdentityTimer();
    host_.stopOnboarding();
    requestUpdateRelaunch();
    reply(true);
}

void DesktopQuitFlow::requestUpdateRelaunch()
{
    if (host_.updaterRelaunches()) return;
    if (!host_.shouldRelaunch(systemQuit_, receiverWasRunning_, paused_)) return;
    const auto build = host_.preparedBuild();
    if (!build) return;
    host_.spawnRelaunch(*build);
}

void DesktopQuitFlow::tick(std::int64_t nowMs)
{
    if (early_ && waiting_) {
        const bool stopped = *early_;
        early_.reset();
        updateStopped(*waiting_, stopped);
        return;
    }
    if (attempt_ && attempt_->hasResult()) {
        auto attempt = std::move(attempt_);
        host_.finishHandOver(*attempt);
        // Best effort: whatever the hand-over's result, the quit goes on.
        reply(true);
        return;
    }
    if (replyPending_ && systemDeadline_ && nowMs >= *systemDeadline_) {
        if (attempt_) {
            auto attempt = std::move(attempt_);
            host_.finishHandOver(*attempt);
        }
        waiting_.reset();
        early_.reset();
        host_.stopIdentityTimer();
        host_.stopOnboarding();
        reply(true);
    }
}

void DesktopQuitFlow::willTerminate()
{
    if (terminated_) return;
    terminated_ = true;
    host_.discardUpdateRecovery();
    host_.stopBridge();
}

void DesktopQuitFlow::armSystemDeadline(std::int64_t nowMs)
{
    if (!systemDeadline_) systemDeadline_ = nowMs + systemQuitLimitMs;
    ensurePolling();
}

void DesktopQuitFlow::ensurePolling()
{
    if (polling_) return;
    polling_ = true;
    host_.startPollTimer();
}

void DesktopQuitFlow::reply(bool quit)
{
    if (!replyPending_) return;
    replyPending_ = false;
    systemDeadline_.reset();
    if (polling_) {
        polling_ = false;
        host_.stopPollTimer();
    }
    host_.replyToPendingQuit(quit);
}
