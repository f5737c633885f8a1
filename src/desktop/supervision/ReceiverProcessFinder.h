#pragma once

// Finds this installation's receiver apps among the running processes and
// tells what each one is: the embedded bundle's resolved places, ours or
// another copy's, running outdated code, its parent and its age. It keeps
// nothing between calls but the copy of what it reads, taken at construction.

#include "desktop/supervision/ReceiverCoordination.h"
#include "desktop/supervision/ReceiverPrivateFiles.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverProcessFinder final {
public:
    using Application = ReceiverCoordination::Application;
    using Failure = ReceiverCoordination::Failure;

    // The embedded receiver's places, every link resolved.
    struct Paths {
        std::string embedded;           // the receiver bundle
        std::string expectedExecutable; // the executable of that bundle
        std::string retired;            // where it lies after a self-update moved the app aside
    };
    struct DiagnosticProcesses {
        bool helper = false;
        bool worker = false;
    };

    using Scan = std::function<std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error>(
        const RunningApplications::Filter&)>;
    // What the finder reads: the places and names of the bundle's keys and
    // two look-ups of the system.
    struct Context {
        std::string bundlePath; // the desktop app's bundle
        std::string identifier; // the receiver's bundle identifier
        std::string endpoint;
        std::string stateRoot;
        std::function<double()> bootSeconds; // the clock of process start times
        Scan scan;
        static Context from(const ReceiverCoordination::Configuration& configuration,
                            const ReceiverCoordination::System& system);
    };

    explicit ReceiverProcessFinder(Context context);

    std::string embeddedPath() const;
    const std::string& stateRoot() const { return context_.stateRoot; }
    ReceiverPrivateFiles privateFiles() const;
    std::optional<Paths> paths() const;
    std::optional<std::string> expectedExecutable() const;
    // The embedded receiver, or the copy a self-update moved aside while it ran.
    bool ours(const Application& application, const Paths& paths) const;
    // Running code that is not the file the embedded bundle holds now.
    bool stale(const Application& application, const Paths& paths) const;
    std::optional<std::int32_t> processParent(std::int32_t pid) const;
    std::optional<std::chrono::duration<double>> age(const Application& application) const;
    // Running applications with the receiver's bundle identifier, in /proc's
    // order; a failure when /proc cannot be listed, never taken for none.
    std::expected<std::vector<Application>, Failure> runningReceivers() const;
    // The running receiver of the embedded bundle and executable, if any.
    std::optional<Application> installedHelper() const;
    DiagnosticProcesses diagnosticProcesses() const;

    // The path with every link resolved; none when it does not exist.
    static std::optional<std::string> resolved(const std::string& path);
    static bool mentions(const std::vector<std::string>& arguments, std::string_view word);
    // Whether the process holding the service lock has ended: gone, or a
    // zombie whose parent has not collected it yet.
    static bool lockHolderEnded(std::int32_t pid);

private:
    Context context_;
};
