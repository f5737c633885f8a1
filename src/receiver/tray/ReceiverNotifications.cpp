/*
 * Connects the permission alerts with the status file and makes up for a folder that does not
 * exist yet. A state reported by the alerts object is written to the file; if that fails because
 * the folder is missing or has the wrong mode, an inotify watch is set on the state root. When the
 * folder shows up there, the permission is refreshed, which leads to another write, and a
 * successful write ends the watch. The public requests do nothing unless the receiver is
 * integrated and in neither preview nor review mode.
 */
#include "receiver/tray/ReceiverNotifications.h"

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

ReceiverNotifications::ReceiverNotifications(Context context, std::shared_ptr<ReceiverNotificationCenter> center,
                                             ReceiverAttentionAlerts::Open open, QObject* parent)
    : QObject(parent), context_(std::move(context))
{
    // Answers of the center come back through the event loop; once this object
    // is gone they are dropped with it.
    auto hop = [this](std::function<void()> work) {
        // The queued connection defers the work even when the call comes from this object's own
        // thread, so it does not run inside the caller.
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    };
    auto onState = [this](ReceiverNotificationState state) { recordNotificationState(state); };
    alerts_ = ReceiverAttentionAlerts::create(std::move(open), std::move(center), onState, hop);
}

ReceiverNotifications::~ReceiverNotifications()
{
    // The watch is removed while the inotify descriptor is still open; the descriptor itself is
    // closed later, when the members are destroyed.
    stopWatching();
    // The notifier goes before the descriptor it watches is closed.
    delete notifier_;
}

bool ReceiverNotifications::enabled() const
{
    return context_.integrated && !context_.preview && !context_.review;
}

std::int64_t ReceiverNotifications::now() const
{
    if (context_.nowMs) return context_.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReceiverNotifications::prepareNotifications()
{
    if (enabled()) alerts_->prepare();
}

void ReceiverNotifications::refreshNotifications()
{
    if (enabled()) alerts_->refresh();
}

void ReceiverNotifications::requestNotificationBanner(std::function<void()> openSettings)
{
    if (enabled()) alerts_->requestBanner(std::move(openSettings));
}

// Absent when the receiver is not enabled, the home directory is empty or the environment is
// unknown. Development and production have separate folders, so they do not overwrite each other's
// status.
std::optional<std::string> ReceiverNotifications::statusRoot() const
{
    using Environment = ReceiverHostPresentation::Environment;
    if (!enabled() || context_.home.empty()) return std::nullopt;
    std::string folder;
    if (context_.environment == Environment::production) folder = "Movra Receiver PROD";
    else if (context_.environment == Environment::dev) folder = "Movra Desktop Receiver";
    else return std::nullopt;
    return context_.home + "/Library/Application Support/" + folder;
}

void ReceiverNotifications::recordNotificationState(ReceiverNotificationState state)
{
    const auto root = statusRoot();
    if (!root) return;
    // A failed write is not passed on to the caller. It either starts the watch below or waits for
    // the next report.
    const auto written = ReceiverNotificationStatusFile::write(state, *root, now());
    if (written) {
        stopWatching();
        emit statusWritten(state);
        return;
    }
    // Waiting for the shared folder: it is made by the desktop app later.
    struct stat info {};
    const std::string folder = *root + "/" + std::string(ReceiverNotificationStatusFile::folder);
    // The mode is compared with all permission and special bits, so 0755 counts as not ready. If
    // the folder is a directory of mode 0700, the write failed for another reason and watching for
    // the folder would not help.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 07777) != 0700) {
        watchForFolder(*root);
    }
}

void ReceiverNotifications::watchForFolder(const std::string& root)
{
    // One watch is enough: a retry that fails again comes back here and keeps the existing one.
    if (watch_ >= 0) return;
    if (!inotify_) {
        // The descriptor and its notifier are made at the first need and kept for later watches.
        // Non-blocking mode is required because folderEvents reads until nothing is left.
        inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_) return;
        notifier_ = new QSocketNotifier(inotify_.get(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ReceiverNotifications::folderEvents);
    }
    // Made, moved in, or given its mode after it was made.
    watch_ = ::inotify_add_watch(inotify_.get(), root.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW);
}

// Removes only the watch. Resetting watch_ to -1 makes repeated calls harmless and lets
// watchForFolder add a new watch later.
void ReceiverNotifications::stopWatching()
{
    if (watch_ >= 0 && inotify_) ::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
}

void ReceiverNotifications::folderEvents()
{
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool appeared = false;
    // Drains the queue; on the non-blocking descriptor an empty queue makes read return -1, which
    // ends the loop.
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event{};
            // Copying the header out avoids reading it in place at an offset that may not be
            // suitably aligned.
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            const char* name = buffer.data() + offset + sizeof(inotify_event);
            // The kernel pads the name with NUL bytes and counts them in event.len, so the length
            // is compared separately to demand the exact folder name. Events on the root itself
            // carry no name and are skipped.
            if (event.len > 0 && std::strncmp(name, ReceiverNotificationStatusFile::folder.data(), event.len) == 0
                && std::strlen(name) == ReceiverNotificationStatusFile::folder.size()) {
                appeared = true;
            }
            // Records vary in size, so the step is the header plus this event's padded name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    // Refreshing once after draining turns several events, such as create and mode change, into
    // one report. Without an active watch the events are leftovers and are ignored.
    if (appeared && watch_ >= 0) refreshNotifications();
}
