/*
 * Sorts receiver processes by their paths and decides which to end, from the passed values alone,
 * without reading the system or keeping state.
 */
#include "desktop/supervision/DesktopUpdateStrayReceiver.h"

namespace DesktopUpdateReceiverCopy {

Kind classify(const std::optional<std::string>& bundlePath, const std::optional<std::string>& executablePath,
              std::string_view embeddedPath, std::string_view expectedExecutable)
{
    if (!bundlePath || !executablePath) return Kind::invalid;
    if (*bundlePath == embeddedPath) return *executablePath == expectedExecutable ? Kind::ours : Kind::invalid;
    const std::string prefix = *bundlePath + "/Contents/MacOS/";
    if (bundlePath->ends_with(".app") && executablePath->starts_with(prefix)) {
        const std::string_view rest = std::string_view(*executablePath).substr(prefix.size());
        // The executable must lie directly in the folder: for "/A/R.app",
        // "/A/R.app/Contents/MacOS/r" is another copy, while "/A/R.app/Contents/MacOS/x/r" is
        // invalid.
        return rest.find('/') == std::string_view::npos ? Kind::otherCopy : Kind::invalid;
    }
    return Kind::invalid;
}

} // namespace DesktopUpdateReceiverCopy

namespace DesktopUpdateStrayReceiver {

bool sameStateRoot(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        if (argument == "--preview" || argument == "--state-directory") return false;
    }
    return true;
}

bool terminate(std::int32_t pid, std::optional<std::int32_t> attemptPID, std::optional<std::int32_t> lockParent,
               bool sameStateRoot, bool stale)
{
    if (!sameStateRoot) return false;
    // Stale code outranks the two exemptions below, so even the attempt's own process or the lock
    // holder's parent is ended.
    if (stale) return true;
    // An empty optional equals no pid and so exempts nothing.
    return attemptPID != pid && lockParent != pid;
}

bool terminateAtLaunch(std::int32_t pid, std::optional<std::int32_t> lockParent, bool sameStateRoot,
                       std::optional<std::chrono::duration<double>> age, bool stale)
{
    if (stale) return sameStateRoot;
    if (!age) return false;
    // An age of exactly 30 seconds is enough.
    return sameStateRoot && *age >= launchMinimumAge && lockParent != pid;
}

} // namespace DesktopUpdateStrayReceiver
