// The tray's complete quit: in an embedded receiver the desktop app ends
// first (awaited by 0.1-second polls), then the receiver stops.

#include "receiver/core/ReceiverModel.h"

#include "platform/Bundle.h"

#include <QTimer>

#include <cstdlib>

// Three paths lead on from here: a receiver that is not integrated stops at once, one whose outer
// app cannot be determined reports an error and keeps running, and the rest start a run that
// pollCompleteQuit follows until endCompleteQuit settles it.
void ReceiverModel::quitCompletely()
{
    // This runs ahead of the guards below, so it is called even for a preview or while a quit is
    // already under way.
    if (!noteExplicitReceiverStop()) return;
    if (isPreview_ || quittingMain_ || stoppingReceiver_) return;
    if (!integrated_) {
        stopReceiver(false, "tray_quit");
        return;
    }
    if (isReview_ || !system_.integratedMode || !system_.bundle) {
        setError(std::string(quitScopeUnknownText));
        return;
    }
    // The receiver bundle sits in "Contents/Helpers" of the outer app.
    const auto outerPath = [&]() -> std::optional<std::string> {
        std::string path = *system_.bundle;
        // Each pass drops trailing slashes and then the last component.
        // "/Applications/Outer.app/Contents/Helpers/Inner.app/" becomes ".../Helpers", then
        // ".../Contents", then "/Applications/Outer.app".
        for (int i = 0; i < 3; ++i) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            const auto slash = path.rfind('/');
            // A path with too few levels ends here, so the root directory is never taken for the
            // outer app.
            if (slash == std::string::npos || slash == 0) return std::nullopt;
            path.resize(slash);
        }
        // With a null buffer realpath allocates the result, which must be freed. It fails for a
        // path that does not exist, and that counts as having no outer app.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return std::nullopt;
        std::string result(resolved);
        std::free(resolved);
        return result;
    }();
    const auto outer = outerPath ? Bundle::open(*outerPath) : std::unexpected(Bundle::Error::missing);
    const auto identifier = outer ? outer->identifier() : std::nullopt;
    std::optional<std::string> executable;
    if (const auto named = outer ? outer->executablePath() : std::nullopt) {
        if (char* resolved = ::realpath(named->c_str(), nullptr)) {
            executable = resolved;
            std::free(resolved);
        }
    }
    // Neither the quitting flag nor the busy state is set yet, so a plain return is enough up to
    // this point.
    if (!identifier || !executable) {
        setError(std::string(outerAppMissingText));
        return;
    }
    auto applications = system_.runningApplications ? system_.runningApplications()
                                                    : ReceiverCompleteQuit::runningApplications();
    set(Property::quittingMain, quittingMain_, true);
    // From here on every way out has to pass through endCompleteQuit, which clears both the
    // quitting flag and the busy state; a bare return would leave the model busy.
    setBusy(true);
    setError(std::nullopt);
    // Processes that could not be listed are not known to have ended.
    auto run = applications ? ReceiverCompleteQuit::Run::start(std::move(*applications), *outerPath, *executable,
                                                               *identifier, system_.completeQuitTimeout,
                                                               ReceiverCompleteQuit::Clock::now())
                            : std::unexpected(ReceiverCompleteQuit::Failure::mainNotStopped);
    if (!run) {
        endCompleteQuit(std::string(outerAppNotEndedText));
        return;
    }
    completeQuit_ = std::move(*run);
    // When nothing is left to wait for, the receiver stops right away and no timer is started.
    if (completeQuit_->ended()) {
        endCompleteQuit(std::nullopt);
        return;
    }
    // The timer is made on the first quit that has to wait and reused by later attempts; as its
    // parent, the model deletes it.
    if (completeQuitTimer_ == nullptr) {
        completeQuitTimer_ = new QTimer(this);
        completeQuitTimer_->setInterval(std::chrono::milliseconds(100));
        connect(completeQuitTimer_, &QTimer::timeout, this, &ReceiverModel::pollCompleteQuit);
    }
    completeQuitTimer_->start();
}

void ReceiverModel::pollCompleteQuit()
{
    if (!completeQuit_) return;
    const auto polled = completeQuit_->poll(ReceiverCompleteQuit::Clock::now());
    // A value of false means the app is still ending, so the next tick asks again. True ends the
    // quit with success, and an error ends it with the failure text.
    if (polled && !*polled) return;
    endCompleteQuit(polled ? std::nullopt : std::optional<std::string>(outerAppNotEndedText));
}

// The single end of a run, with or without a failure. The receiver stops only when no failure is
// given, which keeps it available if the desktop app did not end.
void ReceiverModel::endCompleteQuit(std::optional<std::string> failure)
{
    if (completeQuitTimer_ != nullptr) completeQuitTimer_->stop();
    completeQuit_.reset();
    set(Property::quittingMain, quittingMain_, false);
    setBusy(false);
    if (failure) {
        // The receiver keeps running.
        setError(std::move(failure));
        return;
    }
    stopReceiver(false, "tray_quit");
}
