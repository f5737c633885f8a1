#pragma once

// Every failure of the Codex host bridge is this one value: the cause is never
// reported, so callers cannot learn which check refused them.
enum class HostBridgeError {
    unsupported,
};
