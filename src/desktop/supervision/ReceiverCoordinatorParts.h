#pragma once

// What the files of ReceiverCoordinator share and nobody else needs: the
// resolved places of the embedded receiver and the /proc look-ups behind the
// process finding.

#include "desktop/supervision/ReceiverCoordinator.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReceiverCoordinator::Paths {
    std::string embedded;           // resolved receiver bundle
    std::string expectedExecutable; // resolved executable of that bundle
    std::string retired;            // where it lies after a self-update moved the app aside
};

// The running receivers as the launch-or-reuse decision sees them.
struct ReceiverCoordinator::Survey {
    std::vector<ReceiverCandidate> candidates;
    std::map<std::string, Application> remembered; // by bundle path, the candidates to reuse
};

namespace ReceiverCoordinatorProcesses {

using Reason = ReceiverCoordinator::Blocker::Reason;

// The path with every link resolved; none when it does not exist.
std::optional<std::string> resolved(const std::string& path);
bool mentions(const std::vector<std::string>& arguments, std::string_view word);
// The /proc scan for a few executables: one readlink per process decides
// whether it is read further, which keeps a machine of many processes cheap.
std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error> quickScan(
    const RunningApplications::Filter& filter);
// Whether the process holding the service lock has ended: gone, or a zombie
// whose parent has not collected it yet.
bool lockHolderEnded(std::int32_t pid);

} // namespace ReceiverCoordinatorProcesses
