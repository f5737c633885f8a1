/*
 * Folds a run of equal feed failures into one line: `last_` is the failure last logged, `repeats_`
 * how often it came back since.
 */
#include "desktop/updates/DesktopUpdateFailureLog.h"

namespace {

std::string repeated(std::size_t repeats)
{
    return repeats == 1 ? std::string("once more") : std::to_string(repeats) + " more times";
}

} // namespace

std::optional<std::string> DesktopUpdateFailureLog::failed(const DesktopUpdateError& error)
{
    if (last_ && last_->kind == error.kind && last_->detail == error.detail) {
        ++repeats_;
        return std::nullopt;
    }
    std::string line = "update feed read failed: " + error.detail;
    // Three "timeout" failures and then "refused": the second and third return none and raise
    // `repeats_` to 2, so this line ends with "timeout" repeated 2 more times.
    if (repeats_ > 0) line += " (the failure before, \"" + last_->detail + "\", repeated " + repeated(repeats_) + ")";
    last_ = error;
    repeats_ = 0;
    return line;
}

std::optional<std::string> DesktopUpdateFailureLog::succeeded()
{
    if (!last_) return std::nullopt;
    std::string line = "update feed read again";
    if (repeats_ > 0) line += " (\"" + last_->detail + "\" repeated " + repeated(repeats_) + ")";
    last_.reset();
    repeats_ = 0;
    return line;
}
