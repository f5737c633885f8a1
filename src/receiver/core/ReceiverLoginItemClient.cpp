/*
 * Keeps the login-item status of the desktop app around this receiver up to date by asking that
 * app's running process. update() finds the outer bundle and a live process of its main
 * executable, then posts the blocking request to a worker. The answer returns through
 * services_.post, is stored with set(), and plans the next ask through askIn(). changing_ allows
 * one request at a time, and the shared gate_ tells late answers whether the client still exists.
 */
#include "receiver/core/ReceiverLoginItemClient.h"

#include "handshakes/ReceiverWebAuthentication.h"
#include "platform/Bundle.h"
#include "platform/RunningApplications.h"
#include "platform/RuntimeDirectory.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

// With a null buffer realpath allocates the result, which is copied and freed here. A path that
// does not exist gives none.
std::optional<std::string> resolvedPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The outer desktop app: three folders above the receiver bundle, links resolved.
std::optional<std::string> outerAppOf(const std::string& bundle)
{
    // "/Apps/D.app/Contents/Helpers/R.app" becomes "/Apps/D.app". A path that runs out of folders
    // before the third step gives none rather than "/".
    std::string path = bundle;
    for (int i = 0; i < 3; ++i) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        path.resize(slash);
    }
    return resolvedPath(path);
}

} // namespace

ReceiverLoginItemClient::ReceiverLoginItemClient(Services services) : services_(std::move(services)) {}

ReceiverLoginItemClient::~ReceiverLoginItemClient()
{
    // The gate exists only after a first request. Clearing the pointer under its lock makes
    // answers still on their way drop out instead of reaching a destroyed client.
    if (gate_) {
        const std::lock_guard held(gate_->lock);
        gate_->client = nullptr;
    }
}

void ReceiverLoginItemClient::askIn(std::int64_t delayMs)
{
    if (!services_.mayAsk || !services_.mayAsk() || !services_.schedule) return;
    // One planned ask at a time: the function that schedule gave for the earlier one is taken out
    // and called before another is planned.
    if (nextAsk_) std::exchange(nextAsk_, nullptr)();
    // The timer's function may outlive the client, so it holds only a weak reference and tests it
    // before touching any member.
    const std::weak_ptr<bool> alive = alive_;
    nextAsk_ = services_.schedule(std::chrono::milliseconds(delayMs), [this, alive] {
        if (alive.expired()) return;
        nextAsk_ = nullptr;
        update(ReceiverLoginItem::Operation::status);
    });
}

void ReceiverLoginItemClient::trayShownTick(std::int64_t nowMs)
{
    // Time is cut into fixed ten-second periods, and the first tick only records its own. After a
    // tick at 12000 (period 1), one at 19999 does nothing and one at 20000 asks.
    const std::int64_t period = nowMs / 10000;
    const bool first = !period_;
    if (!first && *period_ == period) return;
    period_ = period;
    if (!first) update(ReceiverLoginItem::Operation::status);
}

void ReceiverLoginItemClient::update(ReceiverLoginItem::Operation operation)
{
    // A call made while a request is under way is dropped, not queued, whatever its operation.
    if (!services_.mayAsk || !services_.mayAsk() || changing_) return;
    const auto clear = [this] {
        set(Change::status, status_, std::nullopt);
        set(Change::ownerPID, ownerPID_, std::nullopt);
        // A desktop app that starts later is found at the plain pace.
        askIn(ReceiverWebAuthentication::askAgainMs);
    };
    const auto outer = services_.embeddedBundle ? outerAppOf(*services_.embeddedBundle) : std::nullopt;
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
    const auto appExecutable = resolvedPath(*executable);
    std::shared_ptr<const RunningApplications::Handle> owner;
    if (const auto scanned = RunningApplications::scan({.arguments = false}); scanned && appExecutable) {
        for (const auto& process : *scanned) {
            // Both sides have their links resolved, so the same app reached through another path
            // still matches.
            if (!process.bundlePath || resolvedPath(*process.bundlePath) != outer) continue;
            const auto running = process.codeChanged ? std::optional<std::string>(process.executablePath)
                                                     : resolvedPath(process.executablePath);
            if (running != appExecutable) continue;
            // The process may have ended between the scan and the opening of the handle, so it is
            // checked once more.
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

    set(Change::changing, changing_, true);
    auto ask = services_.ask;
    if (!ask) {
        ask = [](ReceiverLoginItem::Operation op, std::int32_t pid,
                 const std::string& mainExecutable) -> std::optional<ReceiverLoginItem::State> {
            const auto runtime = RuntimeDirectory::current();
            if (!runtime) return std::nullopt;
            auto state = ReceiverLoginItem::request(op, pid, mainExecutable, *runtime);
            return state ? std::optional<ReceiverLoginItem::State>(*state) : std::nullopt;
        };
    }
    if (!gate_) {
        gate_ = std::make_shared<Gate>();
        gate_->client = this;
        worker_ = std::make_unique<ReceiverWorker>();
    }
    // The request blocks within the channel's deadlines; it owns nothing of the client.
    worker_->post([gate = gate_, post = services_.post, ask = std::move(ask), operation, owner,
                   mainExecutable = *executable] {
        // The request runs without the lock; otherwise the destructor, which takes it too, would
        // wait for the whole request.
        auto state = ask(operation, owner->pid(), mainExecutable);
        const std::lock_guard held(gate->lock);
        if (gate->client == nullptr || !post) return;
        // post must queue this function and return: run on the spot, it would ask for the gate's
        // lock while it is still held here.
        post([gate, owner, state = std::move(state)] {
            ReceiverLoginItemClient* client = nullptr;
            {
                const std::lock_guard named(gate->lock);
                client = gate->client;
            }
            if (client == nullptr) return;
            // An answer counts only if the process that gave it still runs; otherwise status and
            // pid are both dropped.
            const bool alive = !owner->ended();
            client->set(Change::status, client->status_, alive ? state : std::nullopt);
            client->set(Change::ownerPID, client->ownerPID_,
                        alive ? std::optional<std::int32_t>(owner->pid()) : std::nullopt);
            client->set(Change::changing, client->changing_, false);
            const auto& answered = client->status_;
            // The next ask is timed by the authentication state just stored and when it was
            // checked; without a status both are passed as none.
            client->askIn(ReceiverWebAuthentication::askAgainInMs(
                answered ? answered->authentication : std::nullopt,
                answered ? answered->authenticationCheckedAtMs : std::nullopt, client->now()));
        });
    });
}
