/*
 * Decides what follows each end of the service child, from whether and how long that run was
 * ready.
 */
#include "receiver/core/ReceiverServiceRestartPolicy.h"

#include <algorithm>
#include <cmath>

void ReceiverServiceRestartPolicy::ready(std::int64_t nowMs)
{
    if (!readyAtMs) readyAtMs = nowMs;
}

ReceiverServiceRestartPolicy::Outcome ReceiverServiceRestartPolicy::ended(bool lockLossExit, bool stopping,
                                                                          std::int64_t nowMs)
{
    if (stopping) {
        readyAtMs.reset();
        return Stay{};
    }
    if (lockLossExit && !readyAtMs) return Leave{};
    if (readyAtMs && nowMs - *readyAtMs >= steadyReadyMs) attempts = 0;
    // Attempts 0, 1 and 2 wait 1, 2 and 4 seconds; 9 would give 512, cut to 300. Capping the
    // exponent keeps the narrowing cast in range.
    const double delay = std::min(std::ldexp(initialDelay, static_cast<int>(std::min<std::int64_t>(attempts, 20))),
                                  maximumDelay);
    ++attempts;
    readyAtMs.reset();
    return Restart{delay};
}
