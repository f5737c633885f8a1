#pragma once

// What the log gets of failed feed reads. A background read runs every few
// seconds in a test bundle and hourly otherwise; while the host stays down
// each read fails the same way, and a line per read buries everything else.
// A failure is logged when it differs from the last one (its kind or its
// detail); a read that succeeds after failures says how many there were.

#include "desktop/updates/DesktopUpdaterController.h"

#include <cstddef>
#include <optional>
#include <string>

class DesktopUpdateFailureLog final {
public:
    // The line for a failed read; none when it repeats the last failure.
    std::optional<std::string> failed(const DesktopUpdateError& error);
    // The line for a read that succeeded; none when the last one did too.
    std::optional<std::string> succeeded();

private:
    std::optional<DesktopUpdateError> last_;
    std::size_t repeats_ = 0;
};
