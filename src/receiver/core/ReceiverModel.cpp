/*
 * Runs the receiver's service as a child process and turns what it writes, line by line, into the
 * properties the app shows. Launching ties the child's pipes and process descriptor to socket
 * notifiers on the main thread. send() files a handler under a fresh id before it writes the
 * request, and a line read back goes either to the handler with its id or, as an event, to
 * handle(). Snapshots pass through apply(), which feeds the account, the wizard and the connection
 * lists. When the child ends, its waiting requests are failed and a relaunch may be scheduled,
 * unless the app is leaving because of a lost lock. The Services built at the end give the other
 * roles their way back into the model.
 */
#include "receiver/core/ReceiverModel.h"

#include "common/StrictJson.h"
#include "platform/Bundle.h"
#include "receiver/connections/ReceiverChatConnectionGate.h"
#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverFileWatch.h"
#include "receiver/core/ReceiverIntegration.h"
#include "receiver/core/ReceiverServiceLaunch.h"
#include "receiver/core/ReceiverSingleInstance.h"
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The update-stop poll on the main thread's event loop: a 0.2-second timer
// and the request folder's inotify watch, both calling `tick` on the model.
class UpdateStopPoll final : public ReceiverUpdateStopHandshake::Poll {
public:
    // The model is the context of both connections, so Qt drops them when the model goes, and each
    // connection keeps its own copy of `tick`.
    UpdateStopPoll(QObject* model, const std::string& folder, std::string name, std::function<void()> tick)
        : watch_(folder, std::move(name))
    {
        timer_.setInterval(std::chrono::milliseconds(200));
        QObject::connect(&timer_, &QTimer::timeout, model, tick);
        QObject::connect(&watch_, &ReceiverFileWatch::touched, model, tick);
    }

    // Starting and stopping act on the timer alone; the watch stays connected to `tick` for as
    // long as this object lives.
    void start() override { timer_.start(); }
    void stop() override { timer_.stop(); }
    bool active() const override { return timer_.isActive(); }
    bool watching() const override { return watch_.watching(); }

private:
    QTimer timer_;
    ReceiverFileWatch watch_;
};

// Tells a failure that left the pipe untouched from one in the middle of a line. After a partial
// write the next request would be glued to the fragment, so send() gives up the link in that case.
struct WriteOutcome {
    int error = 0;         // 0, or the errno of the failure
    bool partial = false;  // part of the line is in the pipe already
};

// Writes the whole line or fails with an errno; a child that stops reading
// cannot hold the main thread past the deadline.
WriteOutcome writeLine(int fd, std::string_view bytes, std::chrono::milliseconds deadline)
{
    // Fixed once for the whole line, not renewed by each write: with a deadline of 2000 ms, a
    // child that makes room after 1500 ms leaves at most 500 ms for the rest.
    const auto until = Clock::now() + deadline;
    const std::size_t total = bytes.size();
    // `bytes` shrinks as its front is written, so any difference from `total` means something went
    // out: 60 bytes written of 100 leave 40, and 40 != 100 reports a partial line.
    const auto failed = [&](int error) { return WriteOutcome{error, bytes.size() != total}; };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return failed(EIO);
        if (errno == EINTR) continue;
        // EAGAIN means the pipe is full, and it is reported only because launchService() made the
        // descriptor non-blocking. On a blocking one, write() itself would wait and the deadline
        // would not count.
        if (errno != EAGAIN) return failed(errno);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The cast drops fractions, so less than one millisecond left already counts as timed out.
        if (left <= 0) return failed(ETIMEDOUT);
        pollfd entry{fd, POLLOUT, 0};
        // A poll that times out or is interrupted is no failure by itself: the loop tries the
        // write once more, and the check of `left` then decides.
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) return failed(errno);
    }
    return {};
}

// For failures noticed on this side of the link, with the fixed code 1; errors the service reports
// itself come through classify() with their own contents.
ReceiverServiceLink::Error serviceError(std::string description)
{
    return {ReceiverServiceLink::Error::Kind::service, std::move(description), 1};
}

// The roles take a reply's failure as its description alone.
ReceiverModel::ReplyHandler describedReply(std::function<void(std::expected<nlohmann::json, std::string>)> done)
{
    return [done = std::move(done)](ReceiverModel::Reply reply) {
        if (reply)
            done(std::move(*reply));
        else
            done(std::unexpected(reply.error().description));
    };
}

} // namespace

// One launched child and the notifiers that watch it. The notifiers have the model as parent, so
// this destructor has to retire them when a relaunch replaces the child.
struct ReceiverModel::Service {
    explicit Service(ReceiverChildProcess process) : child(std::move(process)) {}
    ~Service()
    {
        // A notifier may be the sender of the signal being handled right now.
        for (QSocketNotifier* notifier : {output, errors, end}) {
            if (notifier == nullptr) continue;
            // deleteLater() frees the notifier only on a later turn of the event loop, while
            // `child` is destroyed right after this body. Disabling it now keeps it from watching
            // a descriptor that may be closed by then.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ReceiverChildProcess child;
    QSocketNotifier* output = nullptr;
    QSocketNotifier* errors = nullptr;
    QSocketNotifier* end = nullptr;
};

// Fills in the System from the running process. Members left unset here, such as `schedule`, make
// the model fall back on its own means.
ReceiverModel::System ReceiverModel::System::live(ReceiverPersonality::Arguments arguments,
                                                  std::optional<std::string> lockedRoot)
{
    System system;
    system.arguments = std::move(arguments);
    const auto bundle = ReceiverBundle::current();
    system.resources = ReceiverBundle::resourcesOf(bundle.value_or(""));
    system.home = ReceiverPersonality::userHome();
    system.lookup = ReceiverPersonality::environmentValue;
    system.executable = ReceiverBundle::executablePath();
    system.bundle = bundle;
    if (bundle) {
        if (const auto own = Bundle::open(*bundle)) system.bundleIdentifier = own->identifier();
    }
    system.workspace = Platform::systemWorkspace();
    system.integratedMode = integratedReceiverMode();
    if (bundle) system.desktopBuild = outerAppBuild(*bundle);
    system.displayEnvironment = receiverDisplayEnvironment();
    system.lockedRoot = std::move(lockedRoot);
    // Set only for an integrated receiver whose environment is known; otherwise it stays unset,
    // since the folder's name depends on which environment it is.
    if (system.integratedMode && system.displayEnvironment != ReceiverHostPresentation::Environment::unknown) {
        system.updateStopRoot = system.home + "/Library/Application Support/"
            + (system.displayEnvironment == ReceiverHostPresentation::Environment::production
                   ? "Movra Receiver PROD"
                   : "Movra Desktop Receiver");
    }
    system.pid = static_cast<std::int32_t>(::getpid());
    // Wall-clock milliseconds since the epoch, which may jump when the clock is set. The write
    // deadline above uses the steady clock instead.
    system.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Queued, so the quit begins from the event loop after the handler that asked for it has
    // returned, not in the middle of it.
    system.requestTermination = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    return system;
}

// A preview starts no service: it declares itself ready and shows at most the state file it was
// given. Such a run counts as integrated only when both preview options are present, or when the
// System says so anyway.
ReceiverModel::ReceiverModel(System system, QObject* parent)
    : QObject(parent)
    , system_(std::move(system))
    , integrated_(system_.integratedMode
                  || (ReceiverPersonality::contains(system_.arguments, "--preview")
                      && ReceiverPersonality::contains(system_.arguments, "--preview-integrated")))
    , displayEnvironment_(system_.displayEnvironment)
{
    if (!ReceiverPersonality::contains(system_.arguments, "--preview")) {
        // launchService() takes isReview_ from its plan, and the login item's mayAsk reads that
        // flag, so the launch goes first.
        launchService();
        askLoginItemIn(0);
        return;
    }
    set(Property::isPreview, isPreview_, true);
    set(Property::serviceReady, serviceReady_, true);
    if (const auto path = ReceiverPersonality::optionValue(system_.arguments, "--preview-state")) {
        // A design state file; one that is missing, too large or not an object is ignored.
        std::ifstream in(*path, std::ios::binary);
        std::string bytes(4 << 20, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        // End of file is the size test too: a 1 MiB file ends inside the 4 MiB buffer and is
        // parsed at its real length, while a 5 MiB file fills the buffer without reaching its end
        // and is skipped. A file that failed to open sets no end of file either.
        if (const auto snapshot = in.eof() ? StrictJson::parseObject(bytes) : std::nullopt) {
            apply(*snapshot, now());
            // Comparing with `true` makes a missing or non-boolean "busy" count as not busy.
            setBusy(StrictJson::boolean(StrictJson::member(*snapshot, "busy")) == true);
        }
    }
}

ReceiverModel::~ReceiverModel()
{
    *alive_ = false;
    // The flag is already false here, so a timer from an injected scheduler that fires despite
    // being cancelled finds the model gone.
    cancelRestart();
    if (stopDeadlineTask_) std::exchange(stopDeadlineTask_, nullptr)();
}

std::int64_t ReceiverModel::now() const { return system_.nowMs ? system_.nowMs() : 0; }

// process_ stays set after its child has ended, until a relaunch replaces it, so having a process
// is not enough.
bool ReceiverModel::serviceRunning() const { return process_ && process_->child.running(); }

// The pid of the child held, which may already have ended; ask serviceRunning() whether it still
// runs.
std::optional<pid_t> ReceiverModel::servicePid() const
{
    if (!process_) return std::nullopt;
    return process_->child.pid();
}

// Runs `fire` once and returns a function that cancels it. An injected scheduler takes the place
// of the Qt timer. Delays are cut to whole milliseconds, so 1.5 seconds becomes 1500 ms.
std::function<void()> ReceiverModel::schedule(double seconds, std::function<void()> fire)
{
    if (system_.schedule) return system_.schedule(seconds, std::move(fire));
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [timer, fire = std::move(fire)] {
        // Only queues the deletion, so this lambda and the `fire` it holds stay alive while `fire`
        // runs.
        timer->deleteLater();
        fire();
    });
    timer->start(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    // Turns null once the timer is deleted, so cancelling after it fired, or after the model took
    // its child timers along, does nothing.
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
}

// For jobs that must not touch a destroyed model even when the timer is not one of its children.
// The delay goes to schedule() in seconds: 1500 ms is passed as 1.5.
std::function<void()> ReceiverModel::scheduleWhileAlive(std::chrono::milliseconds delay, std::function<void()> fire)
{
    return schedule(std::chrono::duration<double>(delay).count(),
                    [fire = std::move(fire), alive = std::weak_ptr<bool>(alive_)] {
                        // The lock fails once alive_ itself is gone; the flag covers the time
                        // while the destructor is still running.
                        const auto living = alive.lock();
                        if (living && *living) fire();
                    });
}

// The service link.

void ReceiverModel::request(std::string_view method, Json params, ReplyHandler done)
{
    // The id is dropped, so a reply asked for this way cannot be abandoned through forgetReply().
    send(method, std::move(params), std::move(done));
}

// For requests a role may later give up on. The id comes back only while the reply is still
// awaited; with no id, `done` has already been called.
std::optional<std::int64_t> ReceiverModel::requestAction(std::string_view method, Json params, ReplyHandler done)
{
    const auto id = send(method, std::move(params), std::move(done));
    // send() returns an id even when the write failed. If request 7 fails that way, its handler
    // has run and left callbacks_, so there is nothing to mark or to abandon.
    if (!id || !callbacks_.contains(*id)) return std::nullopt;
    actionReplies_.insert(*id);
    return id;
}

// May call `done` before it returns, when no service runs or the write fails, so callers must have
// their own state in order beforehand.
std::optional<std::int64_t> ReceiverModel::send(std::string_view method, Json params, ReplyHandler done)
{
    if (!stdin_ || !serviceRunning()) {
        // While a relaunch is pending, the restart's own sentence is the error. A caller that
        // shows it leaves errorMessage_ equal to restartErrorMessage_, and serviceAnsweredReady()
        // can still clear it.
        done(std::unexpected(
            serviceError(restartErrorMessage_.value_or(std::string(ReceiverServiceLink::notRunningText)))));
        return std::nullopt;
    }
    const std::int64_t id = ++sequence_;
    const std::string line = ReceiverServiceLink::requestLine(id, method, params);
    // Filed before the write, so that the failure path below finds the handler in the same place
    // as a reply would.
    callbacks_.insert_or_assign(id, std::move(done));
    if (const auto written = writeLine(stdin_.get(), line, system_.writeDeadline); written.error != 0) {
        const int error = written.error;
        // A timeout means the child is not reading, and a partial line spoils whatever follows it.
        // Other errors with nothing written leave the link as it is.
        if (error == ETIMEDOUT || written.partial) breakLink();
        const auto waiting = callbacks_.find(id);
        if (waiting != callbacks_.end()) {
            // Taken out of the map before it is called, because the handler may send again and
            // change callbacks_.
            ReplyHandler handler = std::move(waiting->second);
            callbacks_.erase(waiting);
            handler(std::unexpected(
                ReceiverServiceLink::Error{ReceiverServiceLink::Error::Kind::write, std::strerror(error), error}));
        }
    }
    return id;
}

// Reads until the pipe is empty, both when the notifier fires and once more when the child has
// ended. buffer_ carries an unfinished line from one chunk to the next.
void ReceiverModel::readOutput()
{
    Service* service = process_.get();
    if (service == nullptr || !service->child.output()) return;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(service->child.output().get(), chunk, sizeof chunk);
        if (n > 0) {
            ReceiverServiceLink::feed(buffer_, std::string_view(chunk, static_cast<std::size_t>(n)),
                                      [this](std::string_view line) { onLine(line); });
            // Handlers run while the lines are fed. If one of them led to another process_,
            // `service` would point to a destroyed object, and the rest of this read would go into
            // the new child's buffer.
            if (process_.get() != service) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // End of stream (or a broken pipe): nothing more will come.
        if (service->output != nullptr) service->output->setEnabled(false);
        return;
    }
}

// What the child writes to its error stream is thrown away, but it has to be read: a full pipe
// would block the child in its next write there.
void ReceiverModel::drainErrors()
{
    if (!process_ || !process_->child.errors()) return;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(process_->child.errors().get(), chunk, sizeof chunk);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // errno means something only after a negative result, hence the test for 0 first. The
        // notifier is switched off because a descriptor at its end stays readable and would fire
        // again and again.
        if (n == 0 || errno != EAGAIN) {
            if (process_->errors != nullptr) process_->errors->setEnabled(false);
        }
        return;
    }
}

// classify() needs to know which ids are awaited, so a reply that was forgotten or has already
// timed out reaches no handler.
void ReceiverModel::onLine(std::string_view line)
{
    auto classified = ReceiverServiceLink::classify(
        line, [this](std::int64_t id) { return callbacks_.contains(id); }, chatConnectionsAside);
    if (auto* reply = std::get_if<ReceiverServiceLink::Reply>(&classified)) {
        const auto waiting = callbacks_.find(reply->id);
        if (waiting == callbacks_.end()) return;
        ReplyHandler handler = std::move(waiting->second);
        // Removed before the handler runs, since handlers send further requests and may fail or
        // forget others.
        callbacks_.erase(waiting);
        // Erased whatever the outcome, so no id stays marked after its reply. The mark matters
        // only for an error that came without an error object, which an action shows as the advice
        // to check the connection.
        const bool action = actionReplies_.erase(reply->id) > 0;
        if (action && reply->errorWithoutObject) {
            handler(std::unexpected(serviceError(std::string(ReceiverServiceLink::checkConnectionText))));
        } else if (auto* error = std::get_if<ReceiverServiceLink::Error>(&reply->outcome)) {
            handler(std::unexpected(std::move(*error)));
        } else {
            handler(std::move(std::get<Json>(reply->outcome)));
        }
    } else if (auto* event = std::get_if<ReceiverServiceLink::Event>(&classified)) {
        handle(event->name, event->params, std::move(event->aside));
    }
}

std::any ReceiverModel::readChatConnections(const FastJsonView* value)
{
    return ReceiverConnectionWizard::readParsedChatConnections(value);
}

// Handles what the service sends unasked. Several events only prompt further requests; "profiles"
// brings a whole snapshot along.
void ReceiverModel::handle(const std::string& event, const Json& params, std::any aside)
{
    if (event == "hostPrerequisites") {
        wizard_.receivePreparation(params);
    } else if (event == "claudePluginStatus") {
        applyWizardPlugin(params);
    } else if (event == "accountAuthorization") {
        // A missing or non-boolean "pending" counts as finished: busy is lifted and the refresh
        // fetches how the authorization turned out.
        setBusy(StrictJson::boolean(StrictJson::member(params, "pending")).value_or(false));
        if (!busy_) refresh();
    } else if (event == "openURL") {
        if (integrated_) {
            // An integrated receiver opens no sign-in page of its own: it cancels the login the
            // service began and says where to sign in. The reply matters only if the cancel fails,
            // when its error replaces that text.
            request("account/loginCancel", Json::object(), [this](Reply reply) {
                if (!reply) setError(reply.error().description);
            });
            setError(std::string(loginElsewhereText));
            return;
        }
        const auto* url = StrictJson::member(params, "url");
        // Which addresses count as openable depends on whether this is a review run; one that does
        // not pass is dropped without a message.
        if (url != nullptr && url->is_string() && ReceiverServiceLink::openable(url->get<std::string>(), isReview_)
            && system_.workspace) {
            system_.workspace->openURL(url->get<std::string>());
        }
    } else if (event == "profiles") {
        // The cast by pointer gives null when the aside is empty or holds another type, and
        // apply() then reads the connections from `params` instead.
        apply(params, now(), std::any_cast<ReceiverConnectionWizard::ChatConnections>(&aside));
    }
    // "status", "delivery" and unknown events change nothing here.
}

void ReceiverModel::refresh()
{
    request("profiles/get", Json::object(), [this](Reply reply) {
        if (!reply) {
            setError(reply.error().description);
            // Remembered so that the next success takes back this refresh's error and no other: if
            // a failed copy has put its own message up since, the two texts differ and the newer
            // one stays.
            refreshErrorMessage_ = reply.error().description;
            invalidateChatConnections();
            return;
        }
        apply(*reply, now());
        set(Property::serviceReady, serviceReady_, true);
        serviceAnsweredReady();
        if (refreshErrorMessage_) {
            if (errorMessage_ == refreshErrorMessage_) setError(std::nullopt);
            refreshErrorMessage_.reset();
        }
    });
}

// The service child.

void ReceiverModel::launchService()
{
    ReceiverServiceLaunch::Inputs inputs;
    inputs.resources = system_.resources;
    inputs.home = system_.home;
    // Without a lookup every variable counts as unset, so the plan falls back on what the other
    // inputs give.
    inputs.lookup = system_.lookup ? system_.lookup : ReceiverPersonality::EnvironmentLookup(
                                                          [](std::string_view) { return std::nullopt; });
    inputs.executable = system_.executable;
    inputs.integrated = integrated_;
    inputs.desktopBuild = system_.desktopBuild;
    inputs.arguments = system_.arguments;
    auto plan = ReceiverServiceLaunch::plan(inputs);
    // A launch that cannot be planned shows its error and ends here; no relaunch is scheduled, and
    // the same goes for a failed spawn below.
    if (!plan) {
        setError(plan.error());
        return;
    }
    set(Property::isReview, isReview_, plan->review);
    // A write to a child that went away must be that request's error, not the
    // end of this process.
    std::signal(SIGPIPE, SIG_IGN);
    // Half a line left by the previous child would otherwise become the start of the new child's
    // first line.
    buffer_.clear();
    auto child = ReceiverChildProcess::spawn(plan->child, ReceiverChildProcess::Streams::pipes);
    if (!child) {
        setError(std::string(launchFailedText));
        return;
    }
    // Taken out before the child moves into Service, so that stdin_ can be closed on its own, by
    // breakLink() or shutdown(), while the child is still held.
    UniqueFd input = std::move(child->input());
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    auto service = std::make_unique<Service>(std::move(*child));
    service->output = new QSocketNotifier(service->child.output().get(), QSocketNotifier::Read, this);
    service->errors = new QSocketNotifier(service->child.errors().get(), QSocketNotifier::Read, this);
    // A process descriptor becomes readable when its process ends, so the end arrives through the
    // event loop like the output does.
    service->end = new QSocketNotifier(service->child.pidFd(), QSocketNotifier::Read, this);
    connect(service->output, &QSocketNotifier::activated, this, [this] { readOutput(); });
    connect(service->errors, &QSocketNotifier::activated, this, [this] { drainErrors(); });
    // Captured by value, so an end reported late for an earlier child is recognised by its pid and
    // ignored.
    const pid_t pid = service->child.pid();
    connect(service->end, &QSocketNotifier::activated, this, [this, pid] { serviceEnded(pid); });
    process_ = std::move(service);
    stdin_ = std::move(input);
    // Must come last: send() refuses as long as stdin_ and process_ are not both in place.
    boot();
}

// The first exchange with a new child. The plugin's status is asked for only after the profiles
// arrived, and a failure there is passed over because the receiver works on without it shown.
void ReceiverModel::boot()
{
    request("profiles/autoStart", Json::object(), [this](Reply reply) {
        if (!reply) {
            setError(reply.error().description);
            return;
        }
        apply(*reply, now());
        set(Property::serviceReady, serviceReady_, true);
        serviceAnsweredReady();
        request("claude/pluginStatus", Json::object(), [this](Reply plugin) {
            if (plugin) applyWizardPlugin(*plugin);
        });
    });
}

// Tells the restart policy that this child got as far as answering, then clears the restart
// sentence, but only if no other error has taken its place on screen.
void ReceiverModel::serviceAnsweredReady()
{
    serviceRestart_.ready(now());
    if (restartErrorMessage_) {
        if (errorMessage_ == restartErrorMessage_) setError(std::nullopt);
        restartErrorMessage_.reset();
    }
}

// True when the reply was still awaited, false when it was already answered or failed. After it, a
// late answer finds no handler.
bool ReceiverModel::forgetReply(std::int64_t id)
{
    if (callbacks_.erase(id) == 0) return false;
    actionReplies_.erase(id);
    return true;
}

void ReceiverModel::failAllWaiting(const std::string& description)
{
    // The map is emptied first because a handler may send again; that would change the map under
    // the loop, and the new request must not be failed along with the old ones.
    auto waiting = std::exchange(callbacks_, {});
    actionReplies_.clear();
    for (auto& [id, handler] : waiting) handler(std::unexpected(serviceError(description)));
}

// Only closes the input and kills the child. The other waiting requests are failed, and a relaunch
// considered, when the child's end reaches serviceEnded().
void ReceiverModel::breakLink()
{
    stdin_.reset();
    if (process_) process_->child.kill();
}

void ReceiverModel::serviceEnded(pid_t pid)
{
    if (!process_ || process_->child.pid() != pid) return;
    if (process_->end != nullptr) process_->end->setEnabled(false);
    // Replies the child wrote just before it ended are still in the pipe; they
    // count before its end does.
    readOutput();
    // The handlers run by that last read may have changed process_, so the check is repeated
    // before the child is asked for its status.
    if (!process_ || process_->child.pid() != pid) return;
    const std::optional<int> status = process_->child.ended();
    // The exit status has meaning only for a normal exit; a child ended by a signal never counts
    // as one that lost the lock.
    const bool lockLossExit = status && WIFEXITED(*status)
        && WEXITSTATUS(*status) == ReceiverSingleInstance::serviceAlreadyRunningExit;
    // An end that was asked for, by shutdown() or by an acknowledged stop, is reported to the
    // policy as such.
    const bool stopping = serviceStopping_ || gracefulStop_.acknowledged;
    const auto outcome = serviceRestart_.ended(lockLossExit, stopping, now());

    if (std::holds_alternative<ReceiverServiceRestartPolicy::Leave>(outcome)) {
        if (system_.lockedRoot) {
            ReceiverSingleInstance::recordServiceLockLoss(*system_.lockedRoot, system_.pid, now());
        }
        // Set before the quit is requested, so that notePersonStop() and recordPersonStop() do not
        // write this departure down as a person's decision.
        leavingForLockLoss_ = true;
        if (system_.requestTermination) system_.requestTermination();
        return;
    }
    set(Property::serviceReady, serviceReady_, false);
    const std::string sentence(failedToStartText);
    if (gracefulStop_.acknowledged) {
        // The service ended because it was asked to: no failure to show, and
        // the stop's flags stay until the app ends (or the update's "exit").
        failAllWaiting(sentence);
        return;
    }
    setBusy(false);
    setError(sentence);
    // Handlers often put their own error up, so the restart sentence below is set after them and
    // is the one that remains.
    failAllWaiting(sentence);
    if (const auto* restart = std::get_if<ReceiverServiceRestartPolicy::Restart>(&outcome)) {
        const std::string text = sentence + " " + std::string(ReceiverServiceRestartPolicy::restartingNote);
        setError(text);
        // Kept for two uses: requests made during the wait fail with this same text, and the first
        // good answer knows which message to clear.
        restartErrorMessage_ = text;
        stdin_.reset();
        cancelRestart();
        scheduleRestart(restart->delaySeconds);
    }
}

void ReceiverModel::scheduleRestart(double seconds)
{
    serviceRestartTask_ = schedule(seconds, [this, alive = std::weak_ptr<bool>(alive_)] {
        const auto living = alive.lock();
        if (!living || !*living) return;
        serviceRestartTask_ = nullptr;
        // Things may have changed during the delay: the app may be shutting down, a stop may have
        // been acknowledged, or a service may run already.
        if (serviceStopping_ || gracefulStop_.acknowledged || serviceRunning()) return;
        launchService();
    });
}

void ReceiverModel::cancelRestart()
{
    // The member is emptied before the cancel function is called, so a second call finds nothing
    // to cancel.
    if (serviceRestartTask_) std::exchange(serviceRestartTask_, nullptr)();
}

// The flag goes first, so that neither a pending relaunch nor the child's end can start a new
// service from here on.
void ReceiverModel::shutdown()
{
    serviceStopping_ = true;
    cancelRestart();
    if (stopDeadlineTask_) std::exchange(stopDeadlineTask_, nullptr)();
    updateStop_.stopPoll();
    stdin_.reset();
    // A service that acknowledged its stop is already ending by itself and is left to finish.
    if (!gracefulStop_.acknowledged && serviceRunning()) process_->child.terminate();
}

// The first reason given wins; later ones, and any given after a lost lock, are ignored.
void ReceiverModel::notePersonStop(std::string_view reason)
{
    if (personStopReason_ || leavingForLockLoss_) return;
    personStopReason_ = std::string(reason);
}

// Writes the noted reason to the locked state root. Nothing is written in a preview, without a
// lock or when nobody's stop was noted.
void ReceiverModel::recordPersonStop()
{
    if (isPreview_ || !personStopReason_ || leavingForLockLoss_ || !system_.lockedRoot) return;
    ReceiverSingleInstance::recordPersonStop(*system_.lockedRoot, system_.pid, now(), *personStopReason_);
}

// The graceful stop.

void ReceiverModel::stopReceiver(bool forUpdate, std::string_view reason)
{
    if (isPreview_) {
        if (system_.requestTermination) system_.requestTermination();
        return;
    }
    if (!forUpdate && !noteExplicitReceiverStop()) {
        // The receipt's message stays shown; a system quit need not wait for a stop that never starts.
        emit stopUnconfirmed();
        return;
    }
    // A repeated request that begin() refuses sends nothing and leaves the flags and the deadline
    // of the stop under way alone.
    if (!gracefulStop_.begin()) return;
    set(Property::stoppingReceiver, stoppingReceiver_, true);
    setBusy(true);
    setError(std::nullopt);
    // The answer may come before send() returns, when no service runs or the write fails;
    // stopFailed() has then done its work already.
    const auto id = send("receiver/stop", Json::object(), [this, forUpdate, why = std::string(reason)](Reply reply) {
        if (reply && StrictJson::boolean(StrictJson::member(*reply, "stopped")) == true) {
            if (stopDeadlineTask_) std::exchange(stopDeadlineTask_, nullptr)();
            // The flags stay set: the app is on its way out (or waits for "exit").
            gracefulStop_.complete(true);
            if (!forUpdate) notePersonStop(why);
            updateStop_.stopConfirmed();
            return;
        }
        stopFailed(reply ? std::string(stopUnconfirmedText) : reply.error().description);
    });
    // Nothing is awaited any more, so there is no deadline to set; one set now would outlast the
    // stop it belongs to.
    if (!id || !callbacks_.contains(*id)) return;
    // A service that stays alive but never answers must not keep the app from
    // quitting: past the deadline the stop counts as failed, and a quit goes on.
    stopDeadlineTask_ = schedule(std::chrono::duration<double>(system_.stopDeadline).count(),
                                 [this, forUpdate, stopId = *id, alive = std::weak_ptr<bool>(alive_)] {
                                     const auto living = alive.lock();
                                     if (!living || !*living) return;
                                     stopDeadlineTask_ = nullptr;
                                     // Erasing decides between answer and deadline: 0 means the
                                     // reply was handled already, 1 means it never came and a late
                                     // one will now find no handler.
                                     if (callbacks_.erase(stopId) == 0) return;
                                     // Lets canFinishTermination() agree to the quit requested
                                     // below although the service still runs. An update's stop
                                     // only fails here and does not end the app.
                                     if (!forUpdate) stopUnanswered_ = true;
                                     stopFailed(std::string(stopUnconfirmedText));
                                     if (!forUpdate && system_.requestTermination) system_.requestTermination();
                                 });
}

// Takes back what stopReceiver() set, so that another stop can be tried, and tells the update
// handshake as well as the listeners. The text is set after busy is lifted so that it is what
// remains on screen.
void ReceiverModel::stopFailed(std::string text)
{
    if (stopDeadlineTask_) std::exchange(stopDeadlineTask_, nullptr)();
    gracefulStop_.complete(false);
    set(Property::stoppingReceiver, stoppingReceiver_, false);
    setBusy(false);
    updateStop_.stopFailed();
    setError(std::move(text));
    emit stopUnconfirmed();
}

bool ReceiverModel::canFinishTermination() const
{
    return gracefulStop_.canExit(serviceRunning()) || stopUnanswered_;
}

// State from the service.

void ReceiverModel::apply(const Json& snapshot, std::int64_t observedAtMs,
                          ReceiverConnectionWizard::ChatConnections* chatConnections)
{
    const auto* management = StrictJson::object(StrictJson::member(snapshot, "management"));
    const auto* generation = StrictJson::member(management, "accountGeneration");
    // A generation that is missing or not a string is passed on as unknown rather than as an
    // error.
    std::optional<std::string> accountGeneration = generation != nullptr && generation->is_string()
        ? std::optional<std::string>(generation->get<std::string>())
        : std::nullopt;
    // Comes before the rest of the snapshot is taken in, so what belonged to the former account is
    // dropped before the new account's data arrives.
    if (wizard_.observeAccount(std::move(accountGeneration))) {
        // Another account: nor may the tray's quick copy.
        set(Property::quickCopyNotice, quickCopyNotice_, std::nullopt);
        set(Property::quickCopyPurpose, quickCopyPurpose_, ReceiverConnectionWizard::CopyPurpose::newChat);
    }

    account_.foldManagement(snapshot);
    const auto* installations = StrictJson::object(StrictJson::member(snapshot, "hostInstallations"));
    set(Property::hostInstallations, hostInstallations_, installations != nullptr ? *installations : Json::object());
    set(Property::displayObservedAt, displayObservedAt_, observedAtMs);
    // A snapshot without this part leaves the last known plugin status in place, whereas missing
    // host installations above are replaced by an empty object.
    if (const auto* plugin = StrictJson::object(StrictJson::member(snapshot, "claudePluginStatus"))) {
        applyWizardPlugin(*plugin);
    }

    account_.foldSignIn(snapshot);
    set(Property::chatConnections, chatConnections_,
        chatConnections != nullptr
            ? std::move(*chatConnections)
            : ReceiverConnectionWizard::ChatConnections::read(StrictJson::member(snapshot, "chatConnections")));

    // An invocation may stay chosen only while it is still offered.
    const std::vector<std::string> offered =
        ReceiverChatConnectionGate::offeredInvocations(visibleChatConnections(observedAtMs));
    // The offered list comes from the connections stored just above, so this has to follow that
    // step; earlier, the choice would be judged by the previous snapshot.
    wizard_.keepOffered(offered);
    wizard_.change().wizard.observedMacReady(wizardMacReady(observedAtMs));
    notifyConnectionLists(true, observedAtMs);
    // Reads the wizard's host only after the steps above have had their effect on the wizard.
    wizard_.change().hostPreparation.select(wizard_.state().wizard.host, connectionListScope());
}

void ReceiverModel::applyWizardPlugin(const Json& status)
{
    set(Property::claudePluginDisplay, claudePluginDisplay_, ReceiverHostPresentation::pluginStatus(&status));
    // The display and the wizard are fed from the same status, whether it came by event, by
    // boot()'s request or within a snapshot.
    wizard_.observePlugin(ReceiverConnectionWizard::Plugin::read(&status));
}

void ReceiverModel::wizardWillChange()
{
    // The callback does not say which part of the wizard is about to change, so everything read
    // from it is announced.
    for (const Property property : {Property::wizard, Property::wizardPlugin, Property::hostPreparation,
                                    Property::wizardNotice, Property::wizardChecking, Property::selectedInvocation}) {
        emit willChange(property);
    }
}

void ReceiverModel::invalidateChatConnections()
{
    set(Property::chatConnections, chatConnections_, ReceiverConnectionWizard::ChatConnections::unavailable());
    // With the connections marked unavailable, a choice made among them cannot be checked any more
    // and is dropped.
    wizard_.change().selectedInvocation.reset();
    notifyConnectionLists(false, now());
    emit chatConnectionsInvalidated();
}

// The roles' callbacks into the model.

ReceiverAttentionActions::Services ReceiverModel::attentionServices()
{
    ReceiverAttentionActions::Services services;
    services.now = [this] { return now(); };
    services.busy = [this] { return busy_; };
    services.request = [this](std::string_view method, Json params,
                              std::function<void(ReceiverAttentionActions::Reply)> done) {
        return requestAction(method, std::move(params), describedReply(std::move(done)));
    };
    services.abandon = [this](std::int64_t id) { return forgetReply(id); };
    services.schedule = [this](double seconds, std::function<void()> fire) { schedule(seconds, std::move(fire)); };
    services.refresh = [this] { refresh(); };
    // Without a clipboard function the copy counts as failed, so the caller does not report a
    // success.
    services.copyText = [this](std::string_view text) { return system_.copyText && system_.copyText(text); };
    services.willChange = [this](ReceiverAttentionActions::Change change) {
        using Change = ReceiverAttentionActions::Change;
        // There is no default branch: a new kind of change needs its own case here, or its
        // property changes unannounced.
        switch (change) {
        case Change::actionNotes: emit willChange(Property::actionNotes); return;
        case Change::rewaking: emit willChange(Property::rewaking); return;
        case Change::rewakeResults: emit willChange(Property::rewakeResults); return;
        case Change::reattaching: emit willChange(Property::reattaching); return;
        case Change::reattachResults: emit willChange(Property::reattachResults); return;
        case Change::trayCard: emit willChange(Property::trayCard); return;
        case Change::trayDetail: emit willChange(Property::trayDetail); return;
        }
    };
    // Looked up at the moment of the call, so presentTrayDetail may be set long after these
    // services were built.
    services.presentDetail = [this] {
        if (presentTrayDetail) presentTrayDetail();
    };
    services.environment = system_.displayEnvironment;
    return services;
}

ReceiverLoginItemClient::Services ReceiverModel::loginItemServices()
{
    ReceiverLoginItemClient::Services services;
    // Evaluated at each question rather than once, because isReview_ is settled only when the
    // service is launched.
    services.mayAsk = [this] { return integrated_ && !isPreview_ && !isReview_; };
    if (system_.integratedMode) services.embeddedBundle = system_.bundle;
    services.ask = system_.loginItemRequest;
    // Qt drops the job if the model goes first.
    services.post = [this](std::function<void()> job) {
        // Called from the client's worker thread; the queued call runs the job on the model's own
        // thread.
        QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
    };
    services.now = [this] { return now(); };
    services.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
        return scheduleWhileAlive(delay, std::move(fire));
    };
    services.willChange = [this](ReceiverLoginItemClient::Change change) {
        switch (change) {
        case ReceiverLoginItemClient::Change::status: emit willChange(Property::loginItemStatus); return;
        case ReceiverLoginItemClient::Change::ownerPID: emit willChange(Property::loginItemOwnerPID); return;
        case ReceiverLoginItemClient::Change::changing: emit willChange(Property::loginItemChanging); return;
        }
    };
    return services;
}

ReceiverUpdateStopHandshake::Setup ReceiverModel::updateStopSetup() const
{
    ReceiverUpdateStopHandshake::Setup setup;
    // The environment is checked here as well as in live(), so a System filled in some other way
    // gets no update root either while its environment is unknown.
    if (system_.displayEnvironment != ReceiverHostPresentation::Environment::unknown) {
        setup.root = system_.updateStopRoot;
    }
    setup.endpoint = std::string(system_.displayEnvironment.server());
    setup.pid = system_.pid;
    setup.bundle = system_.bundle;
    setup.executable = system_.executable;
    setup.trust = system_.trust;
    return setup;
}

ReceiverUpdateStopHandshake::Services ReceiverModel::updateStopServices()
{
    ReceiverUpdateStopHandshake::Services services;
    services.now = [this] { return now(); };
    services.takesPart = [this] { return integrated_ && !isPreview_ && !isReview_; };
    services.processAlive = system_.processAlive;
    // Being for an update, this stop skips noteExplicitReceiverStop() and notePersonStop(), so it
    // is not recorded as a person's choice.
    services.stopForUpdate = [this] { stopReceiver(true, "app_quit"); };
    services.requestTermination = [this] {
        if (system_.requestTermination) system_.requestTermination();
    };
    services.showError = [this](std::string text) { setError(std::move(text)); };
    services.makePoll = [this](const std::string& folder, std::string name, std::function<void()> tick) {
        return std::unique_ptr<ReceiverUpdateStopHandshake::Poll>(
            std::make_unique<UpdateStopPoll>(this, folder, std::move(name), std::move(tick)));
    };
    return services;
}

ReceiverAccount::Services ReceiverModel::accountServices()
{
    ReceiverAccount::Services services;
    services.busy = [this] { return busy_; };
    services.setBusy = [this](bool busy) { setBusy(busy); };
    services.showError = [this](std::string text) { setError(std::move(text)); };
    services.request = [this](std::string_view method, Json params, std::function<void(ReceiverAccount::Reply)> done) {
        // Returns the id that `abandon` takes; no id means the reply has already been delivered.
        return requestAction(method, std::move(params), describedReply(std::move(done)));
    };
    services.abandon = [this](std::int64_t id) { return forgetReply(id); };
    services.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
        return scheduleWhileAlive(delay, std::move(fire));
    };
    // Stamped with the time it is applied. No parsed connections come with it, so apply() reads
    // them from the snapshot.
    services.applySnapshot = [this](const Json& snapshot) { apply(snapshot, now()); };
    services.refresh = [this] { refresh(); };
    services.willChange = [this](ReceiverAccount::Change change) {
        switch (change) {
        case ReceiverAccount::Change::management: emit willChange(Property::management); return;
        case ReceiverAccount::Change::appAccountMatch: emit willChange(Property::appAccountMatch); return;
        case ReceiverAccount::Change::appAccountState: emit willChange(Property::appAccountState); return;
        case ReceiverAccount::Change::signedIn: emit willChange(Property::signedIn); return;
        }
    };
    services.toggleDeadline = system_.toggleDeadline;
    return services;
}
