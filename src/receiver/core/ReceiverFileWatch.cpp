/*
 * Turns inotify events on a folder and its parent into at most one touched() per drained batch.
 * The constructor sets both watches and gives the descriptor to a socket notifier, which calls
 * read(). That drains the queue, decides whether the file or the folder itself is concerned,
 * renews the folder's watch if so, and signals last.
 */
#include "receiver/core/ReceiverFileWatch.h"
#include "platform/FolderEvents.h"

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t folderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE
    | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The folder made, moved in, or given its mode after it was made.
constexpr std::uint32_t parentEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

} // namespace

ReceiverFileWatch::ReceiverFileWatch(std::string folder, std::string name, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), name_(std::move(name))
{
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    const auto slash = folder_.rfind('/');
    // "/" or a name without a slash has no parent to watch, so fd_ stays -1 and watching() is
    // false. "/run/x/" splits into "/run" and "x".
    if (slash == std::string::npos || slash + 1 == folder_.size()) return;
    parent_ = slash == 0 ? std::string("/") : folder_.substr(0, slash);
    folderName_ = folder_.substr(slash + 1);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // The parent comes first: a folder made between the two calls is then still found by the
    // second.
    parentWatch_ = ::inotify_add_watch(fd_, parent_.c_str(), parentEvents);
    watchFolder();
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ReceiverFileWatch::read);
}

ReceiverFileWatch::~ReceiverFileWatch()
{
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void ReceiverFileWatch::watchFolder()
{
    // Adding the same folder again gives the same descriptor.
    folderWatch_ = ::inotify_add_watch(fd_, folder_.c_str(), folderEvents);
}

void ReceiverFileWatch::read()
{
    bool changed = false;
    bool folderChanged = false;
    FolderEvents::drain(fd_, [&](const FolderEvents::Event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: whatever happened, read again.
            changed = folderChanged = true;
        } else if (event.watch == folderWatch_ && folderWatch_ >= 0) {
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folderChanged = changed = true;
            else if (event.name == name_) changed = true;
        } else if (event.watch == parentWatch_ && event.name == folderName_) {
            folderChanged = changed = true;
        }
    });
    if (folderChanged) {
        // A watch follows the folder itself, not its path, so one moved away would go on reporting
        // here. If the path now leads nowhere, folderWatch_ becomes -1 until the parent reports
        // the folder.
        if (folderWatch_ >= 0) ::inotify_rm_watch(fd_, folderWatch_);
        watchFolder();
    }
    if (changed) emit touched();
}
