#pragma once

// Pure rules for the receiver processes found at launch and during an update
// stop: which running receiver is this installation's, which strays to end,
// how long to wait for them, and when one runs stale code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DesktopUpdateReceiverCopy {
enum class Kind : std::uint8_t { ours, otherCopy, invalid };
Kind classify(const std::optional<std::string>& bundlePath, const std::optional<std::string>& executablePath,
              std::string_view embeddedPath, std::string_view expectedExecutable);
} // namespace DesktopUpdateReceiverCopy

namespace DesktopUpdateStaleReceiver {
// The code's files on disk changed since it was launched.
inline constexpr std::int32_t staticCodeChanged = -67034;
inline bool stale(std::int32_t validity) { return validity == staticCodeChanged; }
} // namespace DesktopUpdateStaleReceiver

namespace DesktopUpdateStrayReceiver {
inline constexpr std::chrono::seconds launchMinimumAge{30};
inline constexpr int staleReplaceLimit = 3;

// False for a receiver in preview mode or on another state root.
bool sameStateRoot(const std::vector<std::string>& arguments);
// During an update stop.
bool terminate(std::int32_t pid, std::optional<std::int32_t> attemptPID, std::optional<std::int32_t> lockParent,
               bool sameStateRoot, bool stale);
// When the desktop app starts; `age` absent when the process identity failed.
bool terminateAtLaunch(std::int32_t pid, std::optional<std::int32_t> lockParent, bool sameStateRoot,
                       std::optional<std::chrono::duration<double>> age, bool stale);
} // namespace DesktopUpdateStrayReceiver

namespace DesktopUpdateLaunchStrayWait {
enum class Step : std::uint8_t { wait, force, open };
inline constexpr std::chrono::seconds forceGrace{3};
template <typename TimePoint>
Step step(TimePoint now, TimePoint deadline, bool allEnded, bool staleRunning, bool forced)
{
    if (allEnded) return Step::open;
    if (now < deadline) return Step::wait;
    return staleRunning && !forced ? Step::force : Step::open;
}
} // namespace DesktopUpdateLaunchStrayWait
