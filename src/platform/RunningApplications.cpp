/*
 * Reads process entries from /proc and pins single processes by pidfd so they can be signalled and
 * awaited. scan walks the listing and read takes one pid; both pass an opened process directory to
 * readAt, which builds the entry from its stat data, executable path and arguments. A process that
 * ends midway drops out of the result instead of failing the scan. The pid and start time of an
 * entry are what Handle::open needs to make sure that it pins the same process later.
 */
#include "platform/RunningApplications.h"

#include "platform/ProcessStamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

namespace RunningApplications {

namespace {

// What the kernel appends to the link target of /proc/PID/exe once the file has been unlinked.
constexpr std::string_view deletedSuffix = " (deleted)";
constexpr std::string_view bundleTail = "/Contents/MacOS/";

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Demanding a first digit of 1 to 9 turns away "self", "0" and "-1"; from_chars then refuses "12a"
// through the end check and 2147483648 as out of range.
std::optional<std::int32_t> pidOf(const char* name)
{
    const std::string_view text(name);
    if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

// An empty area gives an empty list, while a failed read gives no list; readAt still returns the
// entry in both cases.
std::optional<std::vector<std::string>> argumentsAt(int procDirectory)
{
    UniqueFd fd(::openat(procDirectory, "cmdline", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string area;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        area.append(chunk, static_cast<std::size_t>(count));
        // Tested after each append, so exactly 65536 bytes pass. A longer area is given up whole,
        // since a cut list would look like a complete one.
        if (area.size() > maxArgumentBytes) return std::nullopt;
    }
    return splitArguments(area);
}

std::optional<Application> readAt(int procDirectory, std::int32_t pid, std::uint32_t uid, std::string reported,
                                  bool arguments)
{
    const auto fields = ProcessStamp::readStatAt(procDirectory);
    if (!fields || fields->pid != pid) return std::nullopt;
    // A zombie has ended; only its exit status is left for its parent.
    if (fields->ended()) return std::nullopt;
    Application application;
    application.pid = pid;
    application.parent = fields->parent;
    application.uid = uid;
    application.startTicks = fields->startTicks;
    // For "/opt/A.app/Contents/MacOS/A (deleted)" this sets codeChanged and leaves the plain path,
    // from which the bundle becomes "/opt/A.app".
    if (reported.ends_with(deletedSuffix)) {
        reported.resize(reported.size() - deletedSuffix.size());
        application.codeChanged = true;
    }
    // Must come before the next line, which moves the path away.
    application.bundlePath = bundleOf(reported);
    application.executablePath = std::move(reported);
    if (arguments) application.arguments = argumentsAt(procDirectory);
    return application;
}

} // namespace

std::optional<std::string> bundleOf(std::string_view executablePath)
{
    // Searching from the end finds the innermost bundle: for
    // "/A.app/Contents/Helpers/B.app/Contents/MacOS/B" the result is the B.app folder, not A.app.
    const auto tail = executablePath.rfind(bundleTail);
    if (tail == std::string_view::npos) return std::nullopt;
    const std::string_view name = executablePath.substr(tail + bundleTail.size());
    // An executable in a subfolder of MacOS does not count as the bundle's own.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string_view bundle = executablePath.substr(0, tail);
    const auto slash = bundle.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view folder = bundle.substr(slash + 1);
    // More than four characters are needed so that a folder named just ".app" is refused.
    if (folder.size() <= 4 || !folder.ends_with(".app")) return std::nullopt;
    return std::string(bundle);
}

// Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The final NUL leaves
// nothing behind it, so no extra empty argument appears.
std::vector<std::string> splitArguments(std::string_view area)
{
    std::vector<std::string> result;
    while (!area.empty()) {
        const auto end = area.find('\0');
        result.emplace_back(area.substr(0, end));
        if (end == std::string_view::npos) break;
        area.remove_prefix(end + 1);
    }
    return result;
}

std::expected<std::vector<Application>, Error> scan(const Filter& filter)
{
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return std::unexpected(Error::unavailable);
    // fdopendir takes the descriptor over; keep our own for openat.
    std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(::dup(proc.get())));
    if (!listing) return std::unexpected(Error::unavailable);
    const auto self = static_cast<std::uint32_t>(::getuid());

    std::vector<Application> result;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each turn because the calls below may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(Error::unavailable);
            break;
        }
        // A file system may leave the type unknown; O_DIRECTORY in the openat below then decides.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        const auto pid = pidOf(entry->d_name);
        if (!pid) continue;
        UniqueFd directory(::openat(proc.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!directory) continue; // ended since it was listed
        struct stat status {};
        if (::fstat(directory.get(), &status) != 0) continue;
        // /proc/PID belongs to the process's effective user (root when it is
        // not dumpable, as after a set-uid start).
        const auto uid = static_cast<std::uint32_t>(status.st_uid);
        if (!filter.otherUsers && uid != self) continue;
        auto reported = ProcessStamp::executableAt(directory.get());
        if (!reported) continue;
        // The filter sees the path without the suffix, just as the entry will show it, but the
        // original string stays whole so that readAt can still set codeChanged. Running it here
        // saves the stat and argument reads for rejected processes.
        if (filter.executable) {
            std::string_view path = *reported;
            if (path.ends_with(deletedSuffix)) path.remove_suffix(deletedSuffix.size());
            if (!filter.executable(path)) continue;
        }
        if (auto application = readAt(directory.get(), *pid, uid, std::move(*reported), filter.arguments)) {
            result.push_back(std::move(*application));
        }
    }
    return result;
}

// Applies no user filter, unlike scan, and gives the same empty result for every failure.
std::optional<Application> read(std::int32_t pid, bool arguments)
{
    if (pid < 1) return std::nullopt;
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    struct stat status {};
    if (::fstat(directory->get(), &status) != 0) return std::nullopt;
    // /proc also opens thread ids it does not list; those name no process.
    if (ProcessStamp::readThreadGroupAt(directory->get()) != pid) return std::nullopt;
    auto reported = ProcessStamp::executableAt(directory->get());
    if (!reported) return std::nullopt;
    return readAt(directory->get(), pid, static_cast<std::uint32_t>(status.st_uid), std::move(*reported), arguments);
}

// The closing signal 0 delivers nothing but fails if the process has been reaped or may not be
// signalled by this one, so neither case yields a Handle. Pids below 2 are refused outright, which
// leaves out the init process.
std::optional<Handle> Handle::open(std::int32_t pid, std::uint64_t startTicks)
{
    if (pid < 2) return std::nullopt;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return std::nullopt;
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto fields = ProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != pid || fields->startTicks != startTicks) return std::nullopt;
    // The pidfd was taken first: while its process has not been reaped the pid
    // cannot name another one, so the start time just read is that process's.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) return std::nullopt;
    return Handle(std::move(pidfd), pid);
}

// An ended process counts as success, since the wanted state is reached; a refusal such as EPERM
// returns false. errno is read before ended() runs, because its poll could overwrite it.
bool Handle::signal(int number) const
{
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0) return true;
    // Already gone: there is nothing left to ask.
    return errno == ESRCH && ended();
}

bool Handle::terminate() const { return signal(SIGTERM); }

bool Handle::kill() const { return signal(SIGKILL); }

bool Handle::ended() const
{
    pollfd exited{pidfd_.get(), POLLIN, 0};
    // The zero timeout makes this a look without waiting; a poll error counts as not ended.
    return ::poll(&exited, 1, 0) == 1;
}

bool Handle::waitForEnd(Clock::time_point deadline) const
{
    for (;;) {
        // Rounded up so that 0.4 ms left waits 1 ms; rounded down it would become 0 and end the
        // wait early. The time is recomputed on each turn, so interrupting signals do not lengthen
        // the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // With the deadline already past, one poll with timeout 0 still runs, so a process that
        // has ended is reported as such. Longer waits are cut to INT_MAX milliseconds and
        // continued by the loop.
        const int timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
        pollfd exited{pidfd_.get(), POLLIN, 0};
        const int ready = ::poll(&exited, 1, timeout);
        if (ready == 1) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && timeout == 0) return false;
    }
}

} // namespace RunningApplications
