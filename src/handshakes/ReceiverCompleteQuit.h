#pragma once

// The tray's complete quit in an embedded receiver ends the outer desktop app
// first: every running copy at the outer bundle's path is asked to end and
// awaited, and only then is the receiver itself stopped. The wait is driven
// by the owner's timer (0.1-second polls), never by blocking.

#include "platform/RunningApplications.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ReceiverCompleteQuit {

struct Application {
    std::string bundlePath;                   // links resolved
    std::optional<std::string> executablePath; // links resolved
    std::optional<std::string> identifier;     // the bundle identifier
    std::function<bool()> isTerminated;
    // Asks the application to end; false when the request could not be delivered.
    std::function<bool()> terminate;
};

enum class Failure : std::uint8_t {
    invalidMain,    // a running copy at the outer app's path is not the expected executable or identifier
    mainNotStopped, // it did not end in time, the request was refused, or the wait was given up
};

using Clock = std::chrono::steady_clock;

// One complete quit in progress.
class Run final {
public:
    // Picks the running copies of the outer app and asks each to end. With
    // none running the result is already `ended()`.
    static std::expected<Run, Failure> start(std::vector<Application> applications, const std::string& bundlePath,
                                             const std::string& executablePath, const std::string& identifier,
                                             Clock::duration timeout, Clock::time_point now);

    // One poll: true once every copy has ended, false while the wait goes on,
    // `mainNotStopped` once the time is up.
    std::expected<bool, Failure> poll(Clock::time_point now) const;
    bool ended() const;

private:
    std::vector<Application> matches_;
    Clock::time_point deadline_{};
};

// Pins one scanned process; absent when that fails.
using OpenHandle =
    std::function<std::optional<RunningApplications::Handle>(const RunningApplications::Application& process)>;

// The running applications as the complete quit sees them: every process of
// this user that runs the main executable (CFBundleExecutable) of the X.app
// whose Contents/MacOS holds it, with that bundle's identifier; other tools
// in the same folder are no application. Asking one to end sends it SIGTERM
// through a pidfd; it counts as ended once that process has ended. A process
// that could not be pinned counts as ended only when it is gone; one that
// still runs can be neither asked nor awaited. Absent when the processes
// could not be listed: nobody may then be taken for ended.
std::optional<std::vector<Application>> runningApplications(const OpenHandle& open = [](const RunningApplications::Application& p) {
    return RunningApplications::Handle::open(p);
});

} // namespace ReceiverCompleteQuit
