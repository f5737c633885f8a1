#pragma once

// The progress line the relay and the bridge write to standard error: at most
// one line per role, stage and outcome in a process's life, and only when
// standard error leads back to the parent process.

#include <string>
#include <string_view>

namespace ClaudeNativeDiagnostics {

enum class Role { bridge, relay };
enum class Outcome { ok, failed };
enum class Stage {
    package,
    candidate,
    challenge,
    connect,
    hello,
    bridgePeer,
    hostLive,
    primarySlot,
    proofSent,
    relayPeer,
    helloSent,
    proofReceived,
    proofValidated,
    proofEmitted,
    streamClosed,
};

std::string_view rawValue(Role role);
std::string_view rawValue(Outcome outcome);
std::string_view rawValue(Stage stage);

// True when `stage` is one that `role` writes.
bool allowed(Role role, Stage stage);

// "MOVRA_CLAUDE_NATIVE_DIAG {...}" with its line feed.
std::string line(Role role, Stage stage, Outcome outcome);

// Never fails, never waits on a lock and never blocks on standard error.
void emit(Role role, Stage stage, Outcome outcome);

} // namespace ClaudeNativeDiagnostics
