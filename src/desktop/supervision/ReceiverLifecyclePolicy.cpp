/*
 * Keeps the pid of the followed receiver with what is known of its end, and picks the wait before
 * each reopen; ends reported for another pid are ignored.
 */
#include "desktop/supervision/ReceiverLifecyclePolicy.h"

#include <algorithm>

// Seeing the same pid again keeps endReported, so one end is not handled twice.
void ReceiverLifecyclePolicy::observed(std::int32_t newPid)
{
    if (pid != newPid) endReported = false;
    pid = newPid;
    stopped = false;
}

bool ReceiverLifecyclePolicy::ended(std::int32_t endedPid)
{
    if (pid != endedPid || stopped || endReported) return false;
    endReported = true;
    return true;
}

void ReceiverLifecyclePolicy::terminated(std::int32_t endedPid)
{
    if (pid == endedPid) stopped = true;
}

bool ReceiverLifecyclePolicy::resumeAfterUpdate(std::int32_t receiverPid)
{
    if (pid != receiverPid) return false;
    pid.reset();
    stopped = false;
    return true;
}

bool ReceiverLifecyclePolicy::reopenAfterUpdate(std::int32_t receiverPid)
{
    return resumeAfterUpdate(receiverPid) || canOpen(false);
}

std::chrono::seconds ReceiverReopenRetry::next(std::optional<std::chrono::duration<double>> ranFor)
{
    if (ranFor && *ranFor >= steady) step = 0;
    const auto delay = delays[std::min(step, delays.size() - 1)];
    // The step stops at 6, which the line above reads as the last delay, 300 s.
    step = std::min(step + 1, delays.size());
    return delay;
}
