#pragma once

// The time limits of one RPC, from the rpc mode's start to the relay's wait
// for the receiver service's result.

#include <algorithm>
#include <chrono>

namespace ClaudeRPCLimits {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

inline constexpr std::chrono::seconds lifetime{30};    // the rpc mode's whole run
inline constexpr std::chrono::seconds eligibility{10}; // the client's wait for the eligibility answer
inline constexpr std::chrono::seconds submission{30};  // the relay's wait for "rpc-submit"
inline constexpr std::chrono::seconds result{8};       // the relay's wait for "rpc-result"
inline constexpr std::chrono::seconds reserve{14};     // what must be left before submitting
inline constexpr std::chrono::seconds relaySend{5};    // each line the relay sends
inline constexpr std::chrono::seconds clientSendCap{1};

// Submitting with less time left could end the rpc mode before the relay's
// own result wait does, leaving the outcome unknown.
inline bool canSubmit(Clock::time_point until, Clock::time_point now) { return until - now > reserve; }

// Each line the client sends: at most a second, and never past its deadline.
inline Seconds clientSend(Clock::time_point until, Clock::time_point now)
{
    return std::max(Seconds(0), std::min<Seconds>(clientSendCap, until - now));
}

// The client's wait for the eligibility answer, never past its deadline.
inline Seconds eligibilityWait(Clock::time_point until, Clock::time_point now)
{
    return std::max(Seconds(0), std::min<Seconds>(eligibility, until - now));
}

} // namespace ClaudeRPCLimits
