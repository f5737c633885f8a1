// The receiver's side of the stop-for-update handshake (the request poll, the
// receipts, the person's stop) and the complete quit.

#include "receiver/core/ReceiverModel.h"

#include "platform/Bundle.h"
#include "receiver/core/ReceiverFileWatch.h"

#include <QTimer>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

using namespace ReceiverUpdateTermination;

namespace {

bool processExists(std::int32_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

} // namespace

std::optional<Store> ReceiverModel::updateStopStore() const
{
    if (!integrated_ || isPreview_ || isReview_ || !system_.updateStopRoot
        || displayEnvironment_ == ReceiverHostPresentation::Environment::unknown) {
        return std::nullopt;
    }
    return Store(*system_.updateStopRoot);
}

std::expected<std::optional<Request>, Error> ReceiverModel::verifiedUpdateRequest() const
{
    const auto store = updateStopStore();
    if (!store) return std::nullopt;
    if (!system_.bundle || !system_.executable) return std::unexpected(Error::trust);
    const Receiver receiver{.pid = system_.pid,
                            .endpoint = std::string(displayEnvironment_.server()),
                            .bundlePath = *system_.bundle,
                            .executablePath = *system_.executable};
    return verifiedRequest(*store, receiver, now(), system_.trust ? system_.trust : TrustCheck(trusted));
}

bool ReceiverModel::saveUpdateReceipt(const Receipt& receipt)
{
    const auto store = updateStopStore();
    if (!store) return false;
    if (store->writeIfChanged(receipt)) return true;
    setError(std::string(receiptNotSavedText));
    return false;
}

bool ReceiverModel::noteExplicitReceiverStop()
{
    if (isPreview_) return true;
    if (!updateStopState_.attempt) {
        if (const auto request = verifiedUpdateRequest(); request && *request) {
            updateStopState_.accept((*request)->attempt, now());
        }
    }
    const auto receipt = updateStopState_.userStop();
    return !receipt || saveUpdateReceipt(*receipt);
}

bool ReceiverModel::consumeExpectedUpdateQuit()
{
    const bool expected = expectedUpdateQuit_ && updateStopState_.ready && !updateStopState_.explicitlyStopped;
    expectedUpdateQuit_ = false;
    return expected;
}

void ReceiverModel::startUpdateStopPoll()
{
    if (updateStopTimer_ != nullptr || isPreview_ || isReview_) return;
    const auto store = updateStopStore();
    // Without a store there is never anything to read.
    if (!store) return;
    updateStopTimer_ = new QTimer(this);
    updateStopTimer_->setInterval(std::chrono::milliseconds(200));
    connect(updateStopTimer_, &QTimer::timeout, this, &ReceiverModel::pollUpdateStop);
    updateStopWatch_ = new ReceiverFileWatch(store->directory(), std::string(Store::requestName), this);
    connect(updateStopWatch_, &ReceiverFileWatch::touched, this, &ReceiverModel::pollUpdateStop);
    // The first poll reads what was there before the watch began.
    updateStopTimer_->start();
}

bool ReceiverModel::updateStopPolling() const { return updateStopTimer_ != nullptr && updateStopTimer_->isActive(); }

bool ReceiverModel::updateStopUnderWay() const
{
    // A ready attempt waits for its owner to end or for "exit", an unsaved
    // receipt for its next try; a request on disk may become due with time,
    // but not once its deadline has passed: the desktop app leaves the last
    // one there, and only a new one, which the watch sees, can matter.
    if (unsavedReceipt_ || updateStopState_.readyAttempt()) return true;
    const auto store = updateStopStore();
    if (!store) return false;
    struct stat info {};
    const std::string path = store->directory() + "/" + std::string(Store::requestName);
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return false;
    const auto request = store->request();
    return !request || !*request || (*request)->attempt.deadlineMs > now();
}

void ReceiverModel::pollUpdateStop()
{
    checkUpdateStop();
    paceUpdateStopPoll();
}

void ReceiverModel::paceUpdateStopPoll()
{
    if (updateStopTimer_ == nullptr) return;
    const bool fast = updateStopUnderWay() || !updateStopWatch_->watching();
    if (fast && !updateStopTimer_->isActive()) updateStopTimer_->start();
    else if (!fast) updateStopTimer_->stop();
}

void ReceiverModel::checkUpdateStop()
{
    const auto store = updateStopStore();
    if (!store) return;
    const std::int64_t nowMs = now();
    const std::string endpoint(displayEnvironment_.server());

    if (auto unsaved = std::exchange(unsavedReceipt_, std::nullopt)) {
        const bool saved = saveUpdateReceipt(*unsaved);
        if (unsaved->status != Status::readyToExit) {
            // The service is gone; one more try was all a person's stop waits for.
            if (system_.requestTermination) system_.requestTermination();
            return;
        }
        if (!saved) unsavedReceipt_ = std::move(unsaved);
    }

    if (const auto ready = updateStopState_.readyAttempt()) {
        const bool alive = system_.processAlive ? system_.processAlive(ready->owner.pid)
                                                : processExists(ready->owner.pid);
        const auto owner = store->owner(endpoint, false, nowMs);
        if (abandoned(*ready, alive, owner ? std::optional<Owner>(*owner) : std::nullopt, nowMs)) {
            expectedUpdateQuit_ = true;
            if (system_.requestTermination) system_.requestTermination();
            return;
        }
    }

    const auto request = verifiedUpdateRequest();
    if (!request || !*request) return;
    const Request& current = **request;
    switch (current.command) {
    case Command::cancel:
        if (updateStopState_.attempt) return;
        saveUpdateReceipt({.version = 1,
                           .attempt = current.attempt,
                           .status = updateStopState_.explicitlyStopped ? Status::userStopped
                                                                        : Status::cancelledWithoutStop});
        return;
    case Command::exit:
        if (updateStopState_.mayExit(current.attempt, nowMs)) {
            expectedUpdateQuit_ = true;
            if (system_.requestTermination) system_.requestTermination();
        }
        return;
    case Command::stop: {
        const auto fresh = store->owner(endpoint, true, nowMs);
        if (fresh && *fresh == current.attempt.owner && updateStopState_.accept(current.attempt, nowMs)) {
            stopReceiver(true, "app_quit");
            return;
        }
        if (updateStopState_.explicitlyStopped) {
            saveUpdateReceipt({.version = 1, .attempt = current.attempt, .status = Status::userStopped});
        }
        return;
    }
    }
}

// The complete quit.

void ReceiverModel::quitCompletely()
{
    if (!isPreview_) {
        if (!updateStopState_.attempt) {
            if (const auto request = verifiedUpdateRequest(); request && *request) {
                updateStopState_.accept((*request)->attempt, now());
            }
        }
        if (const auto receipt = updateStopState_.userStop(); receipt && !saveUpdateReceipt(*receipt)) return;
    }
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
        for (int i = 0; i < 3; ++i) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            const auto slash = path.rfind('/');
            if (slash == std::string::npos || slash == 0) return std::nullopt;
            path.resize(slash);
        }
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
    if (!identifier || !executable) {
        setError(std::string(outerAppMissingText));
        return;
    }
    auto applications = system_.runningApplications ? system_.runningApplications()
                                                    : ReceiverCompleteQuit::runningApplications();
    set(Property::quittingMain, quittingMain_, true);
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
    if (completeQuit_->ended()) {
        endCompleteQuit(std::nullopt);
        return;
    }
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
    if (polled && !*polled) return;
    endCompleteQuit(polled ? std::nullopt : std::optional<std::string>(outerAppNotEndedText));
}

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
