#pragma once

// Installing a prepared update when the desktop app quits, and starting the
// new build afterwards. The app spawns a small helper just before it ends;
// the helper waits for the app's end on a pidfd, swaps the staged bundle
// directory with the installed one in one step (renameat2 RENAME_EXCHANGE, so
// the path names a whole bundle at every moment), moves the old tree to the
// fixed name "<bundle>.retired" beside it (stale receivers are recognised by
// it, so the new build removes it only once none runs from it) and, when asked, starts the bundle's executable directly with
// "--movra-update-relaunch" once the new build is in place, adding
// "--movra-update-foreground" when the person asked for the install, so
// that the new build shows its window. The helper inherits the app's
// environment, so the relaunched app has its display, session bus and
// runtime folder, and the app's standard output and error, so the new build
// writes where the old one did. Neither gets any other descriptor of the
// app's (the web engine's sockets above all), or the old build's processes
// would live on with them.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UpdateInstall {

inline constexpr std::string_view retiredSuffix = ".retired";
inline constexpr std::string_view relaunchArgument = "--movra-update-relaunch";
inline constexpr std::string_view foregroundArgument = "--movra-update-foreground";
inline constexpr std::string_view helperName = "movra-update-helper";
// How long the helper waits for the app to end.
inline constexpr std::chrono::minutes exitDeadline{10};

enum class Error {
    badArguments,
    notEnded,  // the app did not end in time
    badStaged, // the staged bundle is not a directory beside the installed one
    swap,      // the staged tree could not be flushed or exchanged, or the exchange could not be
               // flushed (only then is the new bundle in place)
    retire,    // the old tree could not take its fixed name, or the name could not be flushed
    relaunch,
};

const char* describe(Error error);

std::string retiredPath(const std::string& bundle);

// What became of the retired tree (`removeRetired`).
enum class Retirement {
    absent,  // there is none, or it went while it was looked at
    removed,
    inUse,   // a process still runs an executable from it: it stays
    foreign, // a link (dangling or not), a file, anything but a folder: no install left it
    failed,  // a retired tree that stays: /proc could not be read, or the removal failed
};

// Removes `bundle`'s retired tree once no process runs from it. The tree is
// kept after an install only so that the old build's processes (a receiver,
// its service, a relay watcher) are still known as this installation's by
// their executable's path; a process whose executable /proc does not show
// (another user's) is not looked at. An install only ever leaves a folder
// there, so anything else of that name is someone else's: neither it nor
// what a link names is touched. `proc` is where the processes are listed.
Retirement removeRetired(const std::string& bundle, const std::string& proc = "/proc");

// The build of a bundle's Contents/Info.plist as the build writes it:
// "<key>CFBundleVersion</key>", white space, "<string>" digits "</string>".
// Nothing but that form is read; none for anything else.
std::optional<std::uint64_t> readBuild(const std::string& bundle);

// Waits until the process behind `pidfd` ends, at most `deadline`.
bool waitForExit(int pidfd, std::chrono::milliseconds deadline);

// Exchanges `staged` (a bundle directory in a folder beside `bundle`, on the
// same file system) with `bundle`, then gives the old tree the retired name,
// replacing an older retired tree. The staged folder is removed when empty.
// The staged tree's file system is synced before the exchange and the
// bundle's folder after each rename, so a power loss leaves a whole bundle.
std::expected<void, Error> swap(const std::string& bundle, const std::string& staged);

// Starts `bundle`/Contents/MacOS/`executable` with the relaunch argument (and
// the foreground one when asked) in a new session with `environment`:
// standard input on /dev/null, output and error this process's own.
std::expected<pid_t, Error> relaunch(const std::string& bundle, const std::string& executable, char* const* environment,
                                     bool foreground = false);

struct Request {
    pid_t pid = 0;             // the app to wait for
    std::string bundle;        // installed bundle
    std::string staged;        // staged bundle
    std::uint64_t build = 0;   // the prepared build
    std::string executable;    // name in Contents/MacOS to relaunch
    bool relaunch = false;
    bool foreground = false;   // the person asked for the install: the relaunch shows its window
};

std::vector<std::string> helperArguments(const std::string& helperPath, const Request& request);
std::expected<Request, Error> parseArguments(const std::vector<std::string_view>& arguments);

// A staging folder in use is held by a shared lock (flock) on the folder
// itself: the app takes it just before it spawns the helper and hands it over
// as the helper's descriptor `stagingLockFd`, so it is held without a gap
// until the helper ends. A start-up sweep removes only folders it can lock
// exclusively at once.
inline constexpr int stagingLockFd = 3;
// The shared lock on `folder` (a directory, not a link); invalid when it cannot be taken now.
UniqueFd holdStaging(const std::string& folder);
// The exclusive lock on an opened staging folder, when nobody holds it.
bool lockForRemoval(int folder);

// Spawns the helper in its own session with the caller's environment, its
// standard output and error, and `stagingLock` (when valid) as its
// descriptor `stagingLockFd`; none on failure.
std::optional<pid_t> spawnHelper(const std::vector<std::string>& arguments, char* const* environment,
                                 int stagingLock = -1);

// The helper's whole run: wait, swap, relaunch when asked and the build is in place.
std::expected<void, Error> run(const Request& request, char* const* environment,
                               std::chrono::milliseconds deadline = exitDeadline);

} // namespace UpdateInstall
