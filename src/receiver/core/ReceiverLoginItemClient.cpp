// The receiver's side of the login-item channel: which desktop app to ask,
// the blocking request on the model's one kept worker thread, the answer
// stored on the main thread only while the process that gave it still runs.

#include "receiver/core/ReceiverModel.h"

#include "handshakes/ReceiverWebAuthentication.h"
#include "platform/Bundle.h"
#include "platform/RunningApplications.h"
#include "platform/RuntimeDirectory.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

std::optional<std::string> realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The outer desktop app: three folders above the receiver bundle, links resolved.
std::optional<std::string> outerApp(const std::string& bundle)
{
    std::string path = bundle;
    for (int i = 0; i < 3; ++i) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        path.resize(slash);
    }
    return realPath(path);
}

} // namespace

void ReceiverModel::trayShownTick(std::int64_t nowMs)
{
    const std::int64_t period = nowMs / 10000;
    const bool first = !loginItemPeriod_;
    if (!first && *loginItemPeriod_ == period) return;
    loginItemPeriod_ = period;
    if (!first) updateLoginItem(ReceiverLoginItem::Operation::status);
}

void ReceiverModel::askLoginItemIn(std::int64_t delayMs)
{
    if (!integrated_ || isPreview_ || isReview_) return;
    if (loginItemNextAsk_) std::exchange(loginItemNextAsk_, nullptr)();
    loginItemNextAsk_ = scheduleWhileAlive(std::chrono::milliseconds(delayMs), [this] {
        loginItemNextAsk_ = nullptr;
        updateLoginItem(ReceiverLoginItem::Operation::status);
    });
}

void ReceiverModel::updateLoginItem(ReceiverLoginItem::Operation operation)
{
    if (!integrated_ || isPreview_ || isReview_ || loginItemChanging_) return;
    const auto clear = [this] {
        set(Property::loginItemStatus, loginItemStatus_, std::nullopt);
        set(Property::loginItemOwnerPID, loginItemOwnerPID_, std::nullopt);
        // A desktop app that starts later is found at the plain pace.
        askLoginItemIn(ReceiverWebAuthentication::askAgainMs);
    };
    const auto outer = system_.integratedMode && system_.bundle ? outerApp(*system_.bundle) : std::nullopt;
    const auto bundle = outer ? Bundle::open(*outer) : std::unexpected(Bundle::Error::missing);
    const auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!bundle || !bundle->identifier() || bundle->integer("MovraLoginItemVersion") != 1 || !executable) {
        clear();
        return;
    }
    // The first live process of the outer bundle's main executable (tools
    // beside it, such as the update helper, are not the app), in /proc's
    // order, pinned so that a pid reused later never counts as the one that
    // answered.
    const auto appExecutable = realPath(*executable);
    std::shared_ptr<const RunningApplications::Handle> owner;
    if (const auto scanned = RunningApplications::scan({.arguments = false}); scanned && appExecutable) {
        for (const auto& process : *scanned) {
            if (!process.bundlePath || realPath(*process.bundlePath) != outer) continue;
            const auto running = process.codeChanged ? std::optional<std::string>(process.executablePath)
                                                     : realPath(process.executablePath);
            if (running != appExecutable) continue;
            if (auto handle = RunningApplications::Handle::open(process); handle && !handle->ended()) {
                owner = std::make_shared<const RunningApplications::Handle>(std::move(*handle));
                break;
            }
        }
    }
    if (!owner) {
        clear();
        return;
    }

    set(Property::loginItemChanging, loginItemChanging_, true);
    auto ask = system_.loginItemRequest;
    if (!ask) {
        ask = [](ReceiverLoginItem::Operation op, std::int32_t pid,
                 const std::string& mainExecutable) -> std::optional<ReceiverLoginItem::State> {
            const auto runtime = RuntimeDirectory::current();
            if (!runtime) return std::nullopt;
            auto state = ReceiverLoginItem::request(op, pid, mainExecutable, *runtime);
            return state ? std::optional<ReceiverLoginItem::State>(*state) : std::nullopt;
        };
    }
    if (!loginItemGate_) {
        loginItemGate_ = std::make_shared<LoginItemGate>();
        loginItemGate_->model = this;
        loginItemWorker_ = std::make_unique<ReceiverWorker>();
    }
    // The request blocks within the channel's deadlines; it owns nothing of the model.
    loginItemWorker_->post([gate = loginItemGate_, ask = std::move(ask), operation, owner,
                            mainExecutable = *executable] {
        auto state = ask(operation, owner->pid(), mainExecutable);
        const std::lock_guard held(gate->lock);
        if (gate->model == nullptr) return;
        // Posted while the model exists; Qt drops it if the model goes first.
        QMetaObject::invokeMethod(
            gate->model,
            [model = gate->model, owner, state = std::move(state)] {
                const bool alive = !owner->ended();
                model->set(Property::loginItemStatus, model->loginItemStatus_, alive ? state : std::nullopt);
                model->set(Property::loginItemOwnerPID, model->loginItemOwnerPID_,
                           alive ? std::optional<std::int32_t>(owner->pid()) : std::nullopt);
                model->set(Property::loginItemChanging, model->loginItemChanging_, false);
                const auto& status = model->loginItemStatus_;
                model->askLoginItemIn(ReceiverWebAuthentication::askAgainInMs(
                    status ? status->authentication : std::nullopt,
                    status ? status->authenticationCheckedAtMs : std::nullopt,
                    model->now()));
            },
            Qt::QueuedConnection);
    });
}
