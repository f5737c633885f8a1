/*
 * Exchanges an installed bundle folder with a staged one and starts the result. The app holds the
 * staging folder with holdStaging, builds a command line with helperArguments and starts the
 * helper with spawnHelper; the helper reads that line back with parseArguments and calls run. run
 * goes strictly in order: wait for the app's end, swap, check the build now installed, relaunch; a
 * failed step stops the ones after it. The old tree that swap sets aside is cleared by a separate
 * call to removeRetired.
 */
#include "platform/UpdateInstall.h"

#include "platform/ProcessStart.h"
#include "platform/UpdatePolicy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

namespace UpdateInstall {

namespace {

// Works on the text alone: "/opt/App" gives "/opt" and "/App" gives "/". The path must not end in
// a slash, as "/opt/App/" would give "/opt/App".
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The whole text has to be digits, so "12x" gives none. The limit of 19 digits keeps the value
// within 64 bits.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Starts a program of the installation in its own session with `environment`:
// standard input on /dev/null, output and error where ours go (the desktop
// app's log, and through the helper the relaunched app's), `passed` as its
// only other descriptors.
std::optional<pid_t> startInSession(std::vector<std::string> arguments, char* const* environment,
                                    std::vector<ProcessStart::Passed> passed = {})
{
    // The first argument is the program's path and is moved out into the plan; the rest become its
    // arguments.
    if (arguments.empty()) return std::nullopt;
    ProcessStart::Plan plan;
    plan.executable = std::move(arguments.front());
    plan.arguments.assign(std::make_move_iterator(arguments.begin() + 1), std::make_move_iterator(arguments.end()));
    // A null environment leaves the plan's environment unset, which differs from setting an empty
    // list.
    if (environment != nullptr) {
        plan.environment.emplace();
        for (char* const* entry = environment; *entry != nullptr; ++entry) plan.environment->emplace_back(*entry);
    }
    plan.streams = {ProcessStart::nullDevice, STDOUT_FILENO, STDERR_FILENO};
    plan.passed = std::move(passed);
    plan.newSession = true;
    auto started = ProcessStart::start(plan);
    if (!started) return std::nullopt;
    return started->pid;
}

} // namespace

const char* describe(Error error)
{
    switch (error) {
    case Error::badArguments: return "bad arguments";
    case Error::notEnded: return "the app did not end in time";
    case Error::badStaged: return "the staged bundle is unusable";
    case Error::swap: return "the bundles could not be exchanged";
    case Error::retire: return "the old bundle could not be retired";
    case Error::relaunch: return "the app could not be started again";
    }
    return "unknown";
}

std::string retiredPath(const std::string& bundle) { return bundle + std::string(retiredSuffix); }

// Looks at what the name holds, then at each process listed in proc, and deletes only when no
// listed executable lies in the tree. When the list cannot be read to its end the tree stays and
// the result is failed.
Retirement removeRetired(const std::string& bundle, const std::string& proc)
{
    const std::string retired = retiredPath(bundle);
    // A tree that went while it was looked at (another instance of the app
    // removed it) is no failed removal.
    const auto gone = [&retired] {
        struct stat status{};
        return ::lstat(retired.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    struct stat status{};
    // lstat looks at the name itself, so a link is not followed and ends as foreign below.
    if (::lstat(retired.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Retirement::absent : Retirement::failed;
    if (!S_ISDIR(status.st_mode)) return Retirement::foreign;
    // /proc names executables by their resolved path.
    std::error_code error;
    // The closing slash keeps "/opt/App.retired2/x" from counting as part of "/opt/App.retired".
    // On an error the canonical path is empty and the prefix a bare "/", which would match every
    // process, so the error is checked before the prefix is used.
    const std::string prefix = std::filesystem::canonical(retired, error).string() + "/";
    if (error) return gone() ? Retirement::absent : Retirement::failed;
    DIR* processes = ::opendir(proc.c_str());
    if (!processes) return Retirement::failed;
    bool inUse = false;
    // readdir returns null both at the end and on a failure, and only errno tells them apart, so
    // it has to be zero before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(processes)) {
        const std::string_view name = entry->d_name;
        // Only the numeric names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        char target[4096];
        // Only the start of the link is compared, so a path cut off at the buffer's size or one
        // the kernel marks with " (deleted)" still matches. A failed readlink gives a negative
        // size and the process is passed over.
        const ssize_t size = ::readlink((proc + "/" + std::string(name) + "/exe").c_str(), target, sizeof target);
        if (size > 0 && std::string_view(target, static_cast<std::size_t>(size)).starts_with(prefix)) {
            inUse = true;
            break;
        }
        // readlink may have set errno. The continue above can skip this line because nothing
        // before it touches errno.
        errno = 0;
    }
    // A list cut short is no proof that nothing runs from the tree.
    const bool listed = inUse || errno == 0;
    ::closedir(processes);
    // The verdict was taken before closedir, which can change errno itself.
    if (!listed) return Retirement::failed;
    if (inUse) return Retirement::inUse;
    // remove_all deletes links inside the tree as links and does not follow them.
    std::filesystem::remove_all(retired, error);
    return error && !gone() ? Retirement::failed : Retirement::removed;
}

// Finds the key in the raw text rather than parsing the XML: "<key>CFBundleVersion</key>", a line
// break and a tab, then "<string>42</string>" gives 42. A file that is too large, not regular or
// shaped differently gives none.
std::optional<std::uint64_t> readBuild(const std::string& bundle)
{
    const std::string path = bundle + "/Contents/Info.plist";
    // O_NONBLOCK keeps the open from hanging should the name be a FIFO, and O_NOFOLLOW refuses a
    // link. The fstat below then judges the file that was really opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    constexpr std::size_t maxBytes = 64 * 1024;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0
        && static_cast<std::size_t>(info.st_size) <= maxBytes) {
        // The extra byte shows a file that grew after fstat: 65537 bytes read is over the limit of
        // 65536, and the text is then emptied so that the search below finds nothing.
        text.resize(maxBytes + 1);
        std::size_t filled = 0;
        for (;;) {
            const ssize_t count = ::read(fd, text.data() + filled, text.size() - filled);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            filled += static_cast<std::size_t>(count);
            if (filled == text.size()) break;
        }
        text.resize(filled > maxBytes ? 0 : filled);
    }
    ::close(fd);
    constexpr std::string_view key = "<key>CFBundleVersion</key>";
    const std::size_t at = text.find(key);
    // A second key anywhere makes the answer ambiguous, so neither is taken.
    if (at == std::string::npos || text.find(key, at + 1) != std::string::npos) return std::nullopt;
    std::size_t position = at + key.size();
    // position may reach text.size() here, which compare still accepts; it then finds no
    // "<string>" and the result is none.
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n'))
        ++position;
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    if (text.compare(position, open.size(), open) != 0) return std::nullopt;
    position += open.size();
    const std::size_t end = text.find(close, position);
    if (end == std::string::npos) return std::nullopt;
    // Digits only, the rule of a build; anything else is no build.
    return DesktopUpdatePolicy::build(std::string_view(text).substr(position, end - position));
}

// A pidfd turns readable when its process ends, which works for a process that is not a child of
// this one. Returns false on the deadline and also when poll fails.
bool waitForExit(int pidfd, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The time left is worked out anew each round from a steady clock, so neither interrupting
        // signals nor a change of the system time stretch the wait. With 0 ms left it still polls
        // once without blocking.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd ended{pidfd, POLLIN, 0};
        // poll takes an int, so one round is capped at a minute; a wait of ten minutes takes about
        // ten rounds.
        const int result = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (result > 0) return true;
        if (result < 0 && errno != EINTR) return false;
    }
}

// Until renameat2 succeeds a failure leaves both trees where they were. After it `bundle` is the
// new tree, and an Error::retire means the old one is still at `staged`, or already has the
// retired name that could not be flushed.
std::expected<void, Error> swap(const std::string& bundle, const std::string& staged)
{
    if (bundle.empty() || bundle.front() != '/' || staged.empty() || staged.front() != '/')
        return std::unexpected(Error::badArguments);
    // For the bundle "/opt/App" and the staged "/opt/.new/App" the staging folder is "/opt/.new",
    // and both it and the bundle have the parent "/opt".
    const std::string stagingFolder = parentOf(staged);
    // The staging folder lies beside the bundle, so the exchange stays on one file system.
    if (parentOf(stagingFolder) != parentOf(bundle)) return std::unexpected(Error::badStaged);
    struct stat stagedInfo {};
    struct stat bundleInfo {};
    // lstat refuses a link in place of either bundle, as the exchange would move the link and not
    // the tree.
    if (::lstat(staged.c_str(), &stagedInfo) != 0 || !S_ISDIR(stagedInfo.st_mode)) return std::unexpected(Error::badStaged);
    if (::lstat(bundle.c_str(), &bundleInfo) != 0 || !S_ISDIR(bundleInfo.st_mode)) return std::unexpected(Error::badStaged);
    // The path check above cannot see a mount point, and a rename cannot cross file systems.
    if (stagedInfo.st_dev != bundleInfo.st_dev) return std::unexpected(Error::badStaged);
    // The extraction left the new tree's bytes in the page cache: they reach
    // the disk before its name does, or a power loss soon after the exchange
    // would leave the bundle with empty or short files.
    const UniqueFd stagedFd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // syncfs flushes the whole file system behind the descriptor, which covers each file of the
    // tree without walking it.
    if (!stagedFd || ::syncfs(stagedFd.get()) != 0) return std::unexpected(Error::swap);
    // Opened before the exchange, so a folder that cannot be opened is noticed while nothing has
    // changed yet.
    const UniqueFd parent(::open(parentOf(bundle).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::unexpected(Error::swap);
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(Error::swap);
    // The exchange is on the disk before the new build is started from it.
    if (::fsync(parent.get()) != 0) return std::unexpected(Error::swap);
    // `staged` now names the old tree.
    const std::string retired = retiredPath(bundle);
    std::error_code ignored;
    // A folder cannot be renamed onto one that is not empty, so an older retired tree goes first.
    // Its error can be ignored because the rename below fails if too much is left.
    std::filesystem::remove_all(retired, ignored);
    if (::rename(staged.c_str(), retired.c_str()) != 0 || ::fsync(parent.get()) != 0) return std::unexpected(Error::retire);
    ::rmdir(stagingFolder.c_str());
    // rmdir removes only an empty folder; if the staging folder still holds something it stays,
    // and the install counts as done all the same.
    return {};
}

std::expected<pid_t, Error> relaunch(const std::string& bundle, const std::string& executable, char* const* environment,
                                     bool foreground)
{
    // The name is joined to Contents/MacOS, so it must be a single component: "a/b" or ".." would
    // lead out of that folder.
    if (executable.empty() || executable.find('/') != std::string::npos || executable == "." || executable == "..")
        return std::unexpected(Error::badArguments);
    std::vector<std::string> arguments{bundle + "/Contents/MacOS/" + executable, std::string(relaunchArgument)};
    if (foreground) arguments.emplace_back(foregroundArgument);
    auto pid = startInSession(std::move(arguments), environment);
    if (!pid) return std::unexpected(Error::relaunch);
    return *pid;
}

// Writes the form that parseArguments reads, so an option added or renamed here must change there
// too. The helper's path comes first, where parseArguments expects the program name and skips it.
std::vector<std::string> helperArguments(const std::string& helperPath, const Request& request)
{
    std::vector<std::string> arguments{helperPath,         "--pid",    std::to_string(request.pid),
                                       "--bundle",         request.bundle, "--staged",
                                       request.staged,     "--build",  std::to_string(request.build),
                                       "--executable",     request.executable};
    if (request.relaunch) arguments.emplace_back("--relaunch");
    if (request.foreground) arguments.emplace_back("--foreground");
    return arguments;
}

// Options may come in any order, but each at most once, and an unknown name refuses the whole
// line.
std::expected<Request, Error> parseArguments(const std::vector<std::string_view>& arguments)
{
    Request request;
    bool pid = false, bundle = false, staged = false, build = false, executable = false;
    const auto bad = std::unexpected(Error::badArguments);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name == "--relaunch") {
            if (request.relaunch) return bad;
            request.relaunch = true;
            continue;
        }
        if (name == "--foreground") {
            if (request.foreground) return bad;
            request.foreground = true;
            continue;
        }
        if (i + 1 >= arguments.size()) return bad;
        // From here each name takes the next argument as its value, whatever it looks like: in
        // "--pid --bundle" the text "--bundle" is read as the pid and refused as no number.
        const std::string_view value = arguments[++i];
        // A repeated option fails its "not yet seen" test, matches no other branch and ends in the
        // refusal at the bottom.
        if (name == "--pid" && !pid) {
            const auto parsed = number(value);
            // Pids 0 and 1 never name the app, and the upper bound is the largest value a 32-bit
            // pid_t holds, so the cast keeps the number.
            if (!parsed || *parsed < 2 || *parsed > 0x7fffffff) return bad;
            request.pid = static_cast<pid_t>(*parsed);
            pid = true;
        } else if (name == "--bundle" && !bundle && value.starts_with('/')) {
            request.bundle = value;
            bundle = true;
        } else if (name == "--staged" && !staged && value.starts_with('/')) {
            request.staged = value;
            staged = true;
        } else if (name == "--build" && !build) {
            const auto parsed = DesktopUpdatePolicy::build(value);
            if (!parsed) return bad;
            request.build = *parsed;
            build = true;
        } else if (name == "--executable" && !executable) {
            // Taken as it stands; relaunch checks that it is a plain name before using it.
            request.executable = value;
            executable = true;
        } else {
            return bad;
        }
    }
    if (!pid || !bundle || !staged || !build || !executable) return bad;
    // Only a relaunch has a window to show.
    if (request.foreground && !request.relaunch) return bad;
    return request;
}

// A flock belongs to the open file and not to one descriptor, so a descriptor inherited by the
// helper keeps the lock after the app's own is closed. The result must therefore stay alive until
// spawnHelper has returned. LOCK_NB gives up at once when a sweep holds the folder.
UniqueFd holdStaging(const std::string& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return UniqueFd();
    return fd;
}

// An exclusive lock is refused while a shared one exists. Once taken it lasts as long as the
// descriptor, so the caller keeps `folder` open until the removal is over.
bool lockForRemoval(int folder) { return ::flock(folder, LOCK_EX | LOCK_NB) == 0; }

std::optional<pid_t> spawnHelper(const std::vector<std::string>& arguments, char* const* environment, int stagingLock)
{
    std::vector<ProcessStart::Passed> passed;
    // A negative stagingLock means there is no lock to hand over, and the helper starts without
    // that descriptor.
    if (stagingLock >= 0) passed.push_back({stagingLock, stagingLockFd});
    return startInSession(arguments, environment, std::move(passed));
}

std::expected<void, Error> run(const Request& request, char* const* environment, std::chrono::milliseconds deadline)
{
    // The pidfd is opened before getppid is asked: if the parent is still the app afterwards, the
    // pid was not reused in between and the pidfd is the app's.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, request.pid, 0));
    if (pidfd >= 0) {
        // The app is this helper's parent: once the parent is another process
        // the app has already ended, and the pid may name someone else.
        const bool ended = ::getppid() != request.pid || waitForExit(pidfd, deadline);
        ::close(pidfd);
        // ESRCH means the app has already gone, so the swap can go ahead. With any other error its
        // end cannot be proved, and the bundle is left alone.
        if (!ended) return std::unexpected(Error::notEnded);
    } else if (errno != ESRCH) {
        return std::unexpected(Error::notEnded);
    }
    // Any swap error stops here, even Error::retire, where the new bundle is already in place: the
    // app is then not started.
    if (auto swapped = swap(request.bundle, request.staged); !swapped) return swapped;
    if (!request.relaunch) return {};
    const auto build = readBuild(request.bundle);
    // Read from the installed path after the exchange, so it is the new tree that is judged. With
    // 42 prepared, 42 or 43 is started, while 41 or an unreadable build is not.
    if (!build || *build < request.build) return std::unexpected(Error::relaunch);
    auto started = relaunch(request.bundle, request.executable, environment, request.foreground);
    if (!started) return std::unexpected(started.error());
    return {};
}

} // namespace UpdateInstall
