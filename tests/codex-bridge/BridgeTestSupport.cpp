/*
 * Starts child processes with an exact set of open descriptors and gives tests pipes, sockets and
 * timed reads to talk to them. Each start forks first; the child then does any preparation, such
 * as changing user or entering a private root, moves its descriptors into place and runs a program
 * or a function. The parent holds the process in a Child, which collects its end once, remembers
 * it, and kills what still runs when it is destroyed. The timed reads turn their deadline into one
 * fixed end point, so interrupted or partial reads do not extend it. FakePeer joins these parts:
 * it spawns a server and waits for its ready line on a pipe.
 */
#include "codex-bridge/BridgeTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace BridgeTestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever; past the end it gives
// 0, which still polls once.
int remainingMs(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Puts the wanted descriptors at 0..3 and closes everything else; runs in a
// forked child only.
void arrangeDescriptors(const std::vector<int>& descriptors)
{
    // Two passes, because a target number may also be a source still needed: with {5, 0}, moving 5
    // straight to 0 would destroy the 0 meant for 1. Parking copies from 1000 upwards first keeps
    // them clear of the targets. Copies made by dup2 also lose close-on-exec, so they survive
    // execv.
    std::vector<int> parked(descriptors.size(), -1);
    for (std::size_t index = 0; index < descriptors.size(); ++index) {
        if (descriptors[index] >= 0)
            parked[index] = ::fcntl(descriptors[index], F_DUPFD, 1000);
    }
    for (std::size_t index = 0; index < parked.size(); ++index) {
        const int target = static_cast<int>(index);
        if (parked[index] >= 0)
            ::dup2(parked[index], target);
        else
            ::close(target);
    }
    ::close_range(static_cast<unsigned>(descriptors.size()), ~0U, 0);
}

bool writeFile(const std::string& path, const std::string& text)
{
    // No O_CREAT: the file must already exist, as the ones under /proc/self do.
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return file.valid() && writeText(file.get(), text);
}

// The mount namespace: as root directly, otherwise inside a user namespace
// that maps only our own ids, so the child keeps its identity.
bool enterMountNamespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    // Read before the unshare: inside a new user namespace without a map these calls no longer
    // give our own ids.
    const auto uid = std::to_string(::getuid());
    const auto gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // The order matters: without privilege the kernel accepts a gid_map only after setgroups is
    // denied. Each map line reads inside id, outside id, count, so uid 1000 gives "1000 1000 1".
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", uid + " " + uid + " 1")
        && writeFile("/proc/self/gid_map", gid + " " + gid + " 1");
}

bool bindAt(const std::string& root, const std::string& path)
{
    std::error_code error;
    // Judged by the error and not by the return value, which is also false when the folder already
    // exists.
    std::filesystem::create_directories(root + path, error);
    return !error && ::mount(path.c_str(), (root + path).c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Runs in the forked child: builds the root and enters it.
bool enterPrivateRoot(const PrivateRoot& root)
{
    if (!enterMountNamespace())
        return false;
    // Propagation is cut first; otherwise the mounts that follow could show up in the namespace
    // the test came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", root.scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return false;
    const std::string& base = root.scratch;
    for (const char* name : {"/usr", "/etc", "/dev", "/proc", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"}) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(name, error);
        if (error || !std::filesystem::exists(status))
            continue;
        // A link such as /bin to usr/bin is copied as a link, so it resolves inside the new root
        // to the /usr bound there. Binding it would follow it instead.
        if (std::filesystem::is_symlink(status)) {
            std::filesystem::copy_symlink(name, base + name, error);
            if (error)
                return false;
        } else if (!bindAt(base, name)) {
            return false;
        }
    }
    for (const auto& path : root.shared) {
        if (!bindAt(base, path))
            return false;
    }
    // These are real copies on the tmpfs, made executable for everyone. A path below a folder
    // bound above would be written through to the real folder. If making the parent folders fails,
    // the copy fails too and reports it.
    for (const auto& [inside, source] : root.files) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(base + inside).parent_path(), error);
        std::filesystem::copy_file(source, base + inside, error);
        if (error || ::chmod((base + inside).c_str(), 0755) != 0)
            return false;
    }
    // The chdir completes the chroot, which by itself leaves the working directory outside the new
    // root.
    return ::chroot(base.c_str()) == 0 && ::chdir("/") == 0;
}

// The pointers borrow from `program` and `arguments`, which must outlive the result. The program's
// own path is argv[0], and execv needs the null at the end.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Forks; the child runs `prepare`, arranges its descriptors and executes the program.
Child forkExec(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<int>& descriptors, const std::function<bool()>& prepare)
{
    auto argv = argumentVector(program, arguments);
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        // Status 125 means the preparation failed and 127 that execv did. _exit skips the exit
        // handlers and buffered output copied from the test process.
        if (prepare && !prepare())
            ::_exit(125);
        // Comes after `prepare`, which may open files of its own; whatever it leaves open is
        // closed here.
        arrangeDescriptors(descriptors);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return Child(pid);
}

} // namespace

Pipe makePipe()
{
    int ends[2] = {-1, -1};
    // Close-on-exec keeps the ends out of executed programs, unless arrangeDescriptors places them
    // there on purpose.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TempDirectory::TempDirectory()
{
    // A writable array, because mkdtemp replaces the six X in place. The result has 15 characters.
    char pattern[] = "/tmp/cxb-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    path_ = pattern;
}

TempDirectory::~TempDirectory()
{
    // With an error code, a failed removal is ignored instead of thrown from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> readToEnd(int descriptor, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    std::string text;
    char buffer[65536];
    for (;;) {
        // A hang-up is reported even though only POLLIN is asked for, so a closed writer wakes the
        // poll and the read then returns 0.
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is the deadline and a negative value an error; either way the bytes gathered so far
        // are dropped.
        if (ready <= 0)
            return std::nullopt;
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> readExactly(int descriptor, std::size_t count, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    std::string text;
    char buffer[65536];
    while (text.size() < count) {
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remainingMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // Never asks for more than is missing, so bytes after the first `count` stay in the
        // descriptor for the next reader.
        const std::size_t wanted = std::min(sizeof buffer, count - text.size());
        const ssize_t got = ::read(descriptor, buffer, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        // Unlike in readToEnd, an early end of file is a failure here. A count of 0 returns an
        // empty text without reading.
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool readable(int descriptor, std::chrono::milliseconds wait)
{
    pollfd entry{descriptor, POLLIN, 0};
    // Hang-ups and errors also count, since poll reports them unasked.
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

// Repeats short writes until all is sent; empty text succeeds without touching the descriptor.
// There is no deadline: on a blocking pipe, text larger than its free space waits for a reader.
bool writeText(int descriptor, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The source is left with pid -1, so its destructor does not kill the process that has moved here.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), exit_(other.exit_) {}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        // The process held so far is ended and collected first, or nothing would own it any more.
        kill();
        pid_ = std::exchange(other.pid_, -1);
        exit_ = other.exit_;
    }
    return *this;
}

Child::~Child()
{
    kill();
}

std::optional<Exit> Child::wait(std::chrono::milliseconds deadline)
{
    // A process can be collected only once, so later calls answer from the stored end. The check
    // on the pid also matters: waitpid with -1 would collect any child of the test.
    if (exit_ || pid_ < 0)
        return exit_;
    const auto end = Clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            // An exit with 3 becomes {true, 3, 0}, and a death by SIGKILL {false, -1, 9}.
            exit_ = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status), 0}
                                      : Exit{false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
            return exit_;
        }
        if (ended < 0 && errno != EINTR)
            return std::nullopt;
        // Checked after waitpid, so even a deadline of 0 looks once.
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

bool Child::stillRunningAfter(std::chrono::milliseconds pause)
{
    return !wait(pause).has_value();
}

void Child::kill()
{
    // Both guards protect other processes: signalling pid -1 would reach every process we may
    // signal, and the pid of a collected child may already belong to another.
    if (pid_ < 0 || exit_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the child is collected, so no zombie is left; SIGKILL cannot be caught or
    // ignored.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = Exit{false, -1, SIGKILL};
}

// The body works on a copy of the test's memory, so what it changes there stays in the child. Only
// the low 8 bits of its result come back as the status.
Child forkWithDescriptors(const std::vector<int>& descriptors, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        arrangeDescriptors(descriptors);
        ::_exit(body());
    }
    return Child(pid);
}

Child spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<int>& descriptors)
{
    return forkExec(program, arguments, descriptors, {});
}

Child spawnAs(unsigned uid, unsigned gid, const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<int>& descriptors)
{
    return forkExec(program, arguments, descriptors, [uid, gid] {
        // Groups, then gid, then uid: once the uid is given up, the right to change the others is
        // gone. Setting real, effective and saved ids together leaves no way back.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
    });
}

PrivateRoots privateRootsAvailable()
{
    // Tried in a child, because a successful unshare would move the test process itself into the
    // new namespace.
    const pid_t pid = ::fork();
    if (pid < 0)
        return PrivateRoots::unavailable;
    if (pid == 0) {
        // The plain unshare comes first so that 0 stands for success without a user namespace; 1
        // means that one was needed, 2 that neither worked.
        if (::unshare(CLONE_NEWNS) == 0)
            ::_exit(0);
        ::_exit(enterMountNamespace() ? 1 : 2);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return PrivateRoots::unavailable;
    switch (WEXITSTATUS(status)) {
    case 0:
        return PrivateRoots::asRoot;
    case 1:
        return PrivateRoots::inUserNamespace;
    default:
        return PrivateRoots::unavailable;
    }
}

Child spawnInPrivateRoot(const PrivateRoot& root, const std::string& program,
                         const std::vector<std::string>& arguments, const std::vector<int>& descriptors)
{
    // Capturing by reference is enough, as the child uses its own copy of `root` before this
    // call's frame ends. `program` is looked up inside the new root.
    return forkExec(program, arguments, descriptors, [&root] { return enterPrivateRoot(root); });
}

std::string fixture(const std::string& name)
{
    return std::string(MOVRA_BINARY_DIR) + "/tests/codex-bridge/" + name;
}

FakePeer::FakePeer(const std::string& program, const std::string& socketPath, const std::string& mode)
{
    Pipe announcements = makePipe();
    const UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    child_ = spawn(program, {"serve", socketPath, mode}, {nothing.get(), announcements.write.get(), 2});
    // With the test's own write end closed, a peer that dies early gives end of file at once
    // instead of using up the deadline.
    announcements.write.reset();
    // Six bytes are exactly "ready\n"; anything else, or nothing, leaves ready_ false.
    ready_ = readExactly(announcements.read.get(), 6) == std::optional<std::string>("ready\n");
}

FakePeer::FakePeer(const std::string& program, const std::string& socketPath, const std::string& mode, unsigned uid,
                   unsigned gid)
{
    Pipe announcements = makePipe();
    const UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    child_ = spawnAs(uid, gid, program, {"serve", socketPath, mode}, {nothing.get(), announcements.write.get(), 2});
    announcements.write.reset();
    ready_ = readExactly(announcements.read.get(), 6) == std::optional<std::string>("ready\n");
}

std::optional<Exit> FakePeer::finish(std::chrono::milliseconds deadline)
{
    return child_.wait(deadline);
}

UniqueFd listenAt(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps one byte of sun_path for the terminating null, which the zeroed address supplies.
    if (path.size() >= sizeof(address.sun_path))
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Counts the family field, the path and its null: on Linux a path of 103 bytes gives 2 + 103 +
    // 1 = 106.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0
        || ::listen(listener.get(), 4) != 0)
        return {};
    return listener;
}

bool connectionPending(int listener, std::chrono::milliseconds wait)
{
    // A listening socket polls as readable while a connection waits to be accepted; the connection
    // stays in the queue.
    return readable(listener, wait);
}

} // namespace BridgeTestSupport
