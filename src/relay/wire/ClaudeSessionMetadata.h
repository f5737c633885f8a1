#pragma once

#include <string>

// What Claude Code says about a session when it starts the relay. The
// connection value, surface, plugin version and capability list are checked but
// kept only inside `raw` and `json`, which travel on unchanged in the proof.
struct ClaudeSessionMetadata {
    std::string raw;            // exactly as read from standard input
    std::string json;           // `raw` as UTF-8 text
    std::string sessionID;      // "session_id"
    std::string workspace;      // "workspace"
    std::string engineVersion;  // "engine_version"
    std::string instanceID;     // "instance_id"
    bool refusals = false;      // the primary may send ticket refusals
    bool waits = false;         // the primary may send wait notices
    bool prompts = false;       // a reconnect wait may carry a prompt

    friend bool operator==(const ClaudeSessionMetadata&, const ClaudeSessionMetadata&) = default;
};
