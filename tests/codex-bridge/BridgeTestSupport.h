#pragma once

// Processes, pipes and sockets for the bridge's tests: every wait has a
// deadline so that a broken bridge fails a test instead of hanging it.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace BridgeTestSupport {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds defaultDeadline = 20s;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe makePipe();

// A private directory under /tmp, kept short so socket paths fit; removed
// with everything in it.
class TempDirectory final {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads until end of file, or fails the deadline (then absent).
std::optional<std::string> readToEnd(int descriptor, std::chrono::milliseconds deadline = defaultDeadline);
// Reads exactly `count` bytes, or absent on end of file or the deadline.
std::optional<std::string> readExactly(int descriptor, std::size_t count,
                                       std::chrono::milliseconds deadline = defaultDeadline);
// True when the descriptor has something to read (or its end) within the wait.
bool readable(int descriptor, std::chrono::milliseconds wait);
bool writeText(int descriptor, const std::string& text);

// A child's end: the exit status, or the signal that ended it.
struct Exit {
    bool exited = false;
    int status = -1;
    int signal = 0;
    bool operator==(const Exit&) const = default;
};
inline Exit exitedWith(int status) { return Exit{true, status, 0}; }

class Child final {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();
    pid_t pid() const { return pid_; }
    // Waits for the end; absent when the deadline passed (the child still runs).
    std::optional<Exit> wait(std::chrono::milliseconds deadline = defaultDeadline);
    // True while the child has not ended, checked after the given pause.
    bool stillRunningAfter(std::chrono::milliseconds pause);
    void kill();

private:
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
};

// Runs `body` in a forked child whose descriptor N is descriptors[N] of the
// test (-1 leaves that number closed); every other descriptor is closed. The
// child ends with body's result.
Child forkWithDescriptors(const std::vector<int>& descriptors, const std::function<int()>& body);

// Starts an executable with its descriptors arranged the same way.
Child spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<int>& descriptors);

// Starts an executable as another user (the test must be root).
Child spawnAs(unsigned uid, unsigned gid, const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<int>& descriptors);

// A root of the child's own, in a private mount namespace: the system's
// folders, `shared` folders bound at their own paths and `files` installed at
// paths of our choosing (the official installation paths, which do not exist
// here). `scratch` is an empty folder to build it on.
struct PrivateRoot {
    std::string scratch;
    std::vector<std::string> shared;
    std::vector<std::pair<std::string, std::string>> files; // path inside, source file outside
};
// Whether this test may make mount namespaces: as root, or only inside a user
// namespace (whose processes cannot inspect processes outside it).
enum class PrivateRoots { unavailable, asRoot, inUserNamespace };
PrivateRoots privateRootsAvailable();
Child spawnInPrivateRoot(const PrivateRoot& root, const std::string& program,
                         const std::vector<std::string>& arguments, const std::vector<int>& descriptors);

// The fake Codex executables built beside the tests.
std::string fixture(const std::string& name);

// A fake Codex peer listening at `socketPath`; ready when constructed.
class FakePeer final {
public:
    FakePeer(const std::string& program, const std::string& socketPath, const std::string& mode);
    // The same peer running as another user (the test must be root).
    FakePeer(const std::string& program, const std::string& socketPath, const std::string& mode, unsigned uid,
             unsigned gid);
    bool ready() const { return ready_; }
    Child& process() { return child_; }
    // Waits for the peer to end and returns its status.
    std::optional<Exit> finish(std::chrono::milliseconds deadline = defaultDeadline);

private:
    Child child_;
    bool ready_ = false;
};

// Creates a listening socket at `path` (for tests that must see whether a
// connection was attempted).
UniqueFd listenAt(const std::string& path);
// True when a connection is waiting on the listener within the wait.
bool connectionPending(int listener, std::chrono::milliseconds wait);

} // namespace BridgeTestSupport
