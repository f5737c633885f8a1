#pragma once

// The words the receiver coordinator and its roles share: what the desktop
// app's bundle says, what they ask of the system, a running receiver app, and
// why the receiver is blocked.

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/ReceiverConsentOwner.h"
#include "desktop/supervision/ReceiverPolicy.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/RunningApplications.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Bundle;

namespace ReceiverCoordination {

using Cancel = std::function<void()>;
using Milliseconds = std::chrono::milliseconds;

enum class Failure : std::uint8_t { invalid, conflict };
enum class Mode : std::uint8_t { idle, owned, reused, replacing, started, stopped, reopening, lockLost, blocked };
std::string_view word(Mode mode);

inline constexpr std::string_view embeddedName = "Contents/Helpers/Movra Desktop Receiver.app";
// Where a self-update keeps the replaced bundle, beside the new one: a
// receiver still running from there is this installation's, and stale.
inline constexpr std::string_view retiredSuffix = ".retired";

// What the information keys of the desktop app's bundle say.
struct Configuration {
    bool enabled = false;
    std::string bundlePath;        // the desktop app's bundle
    std::string desktopIdentifier; // its CFBundleIdentifier
    std::string endpoint;
    std::string identifier;        // the receiver's bundle identifier
    std::string callbackScheme;
    std::string stateDirectoryName = "Movra Receiver Invalid";
    static Configuration from(const Bundle& bundle);
};

// Everything the coordinator asks of the system. `live` binds the real
// look-ups; the caller still supplies the three loop hooks.
struct System {
    std::function<std::int64_t()> nowMs;    // wall clock, milliseconds since 1970
    std::function<double()> bootSeconds;    // seconds since boot, the clock of process start times
    // A one-shot timer on the main thread; the result cancels it.
    std::function<Cancel(Milliseconds, std::function<void()>)> schedule;
    // Calls back on the main thread whenever `fd` is readable, until cancelled.
    std::function<Cancel(int fd, std::function<void()>)> watchReadable;
    std::function<std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error>(
        const RunningApplications::Filter&)>
        scan;
    // Starts a new instance of the bundle; the new process's pid.
    std::function<std::optional<std::int32_t>(const std::string& bundle, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment)>
        launch;
    ReceiverLaunchEnvironment::Variables environment; // the desktop app's own
    std::optional<std::string> systemUserHome;
    std::string home;          // the person's home, where the state root lies
    std::string ownExecutable; // the desktop app's executable
    std::int32_t ownPid = 0;
    ReceiverUpdateTermination::TrustCheck trust;
    std::function<std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure>(std::int32_t)> verifyOwner;
    std::function<std::optional<std::string>()> newAttemptId;
    DesktopUpdateHostOwnership::Probe ownership;
    // The owner check of an update stop reads both bundles in full, seconds
    // under load: `work` runs it off the main thread and `post` brings its
    // answer back, from any thread, to the main thread (nowhere once that
    // loop has gone). Without both the check runs in place.
    std::function<void(std::function<void()>)> work;
    std::function<void(std::function<void()>)> post;

    static System live();
};

// A running receiver app, pinned by a pidfd so that signals and the end
// watch reach this very process.
struct Application {
    RunningApplications::Application process;
    std::shared_ptr<const RunningApplications::Handle> handle;
    // When this coordinator launched it, on the clock of `System::bootSeconds`.
    std::optional<double> launchedAt;
    std::int32_t pid() const { return process.pid; }
    bool terminated() const { return !handle || handle->ended(); }
};

// Why the receiver is blocked, with the process that holds it when there
// is one: shown by the settings window and the diagnostics.
struct Blocker {
    enum class Reason : std::uint8_t {
        invalidBundle,       // the embedded bundle is missing or names another identifier or endpoint
        unreadableState,     // the service lock or the account file cannot be read
        foreignExecutable,   // a running receiver whose executable is not its own bundle's
        unexplainedLiveLock, // the live service belongs to no receiver app of this bundle
        accountEndpoint,     // the account file names another endpoint
        argumentsUnknown,    // a running receiver whose arguments cannot be read, or one without a lock
        processesUnlisted,   // the running processes cannot be listed
        otherEndpoint,       // the running receiver uses another endpoint
        several,             // more than one running receiver
        couldNotEnd,         // a stale receiver refused to end
        invalidEnvironment,  // CODEX_HOME is not an absolute, existing folder
        launchFailed,        // the embedded receiver did not start
        revealFailed,        // a page could not be handed to the receiver
    };
    Reason reason = Reason::launchFailed;
    std::optional<std::int32_t> pid;
    std::string executable;
    bool operator==(const Blocker&) const = default;
};
std::string_view describe(Blocker::Reason reason);

} // namespace ReceiverCoordination
