#pragma once

// The receiver service's state as the tray and the wizard show it: one row per
// AI host with its state, tone, texts and counts, plus the account lines.
// Everything here is a pure function of its inputs.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverOfficialGuide.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverHostPresentation {

using Json = nlohmann::json;

// The wizard's host kind: the same two hosts, raw values and display names.
using Host = ReceiverConnectionWizard::Host;

enum class State : std::uint8_t { missing, unknown, checking, disconnected, preparing, ready, error, paused, needsLogin };

enum class Tone : std::uint8_t { neutral, waiting, good, bad };

std::string_view label(State state);
Tone tone(State state);

struct Row {
    Host host;
    State state;
    std::string detail;
    std::int64_t attention = 0;
    std::optional<ReceiverOfficialGuide::Link> guide{};
    std::int64_t stalePlugin = 0;
    std::int64_t legacyReconnect = 0;
    std::int64_t stalePluginTerminal = 0;
    std::int64_t ended = 0;
    std::int64_t wakeBlocked = 0;
    std::optional<std::string> wakeBlockedReason{};
    std::optional<std::string> wakeBlockedBuild{};
    bool pluginAttached = false;

    // Why the host's chats cannot be woken; absent without a wake block.
    std::optional<std::string> wakeNotice() const;
    std::string_view label() const { return ReceiverHostPresentation::label(state); }
    Tone tone() const { return ReceiverHostPresentation::tone(state); }
    // The one-line note under the host name on the tray's first screen.
    std::string annotation() const;
    // The sentence of the unread-messages row; absent without unread messages.
    std::optional<std::string> attentionLine() const;
    // Only Codex chats with unread messages can be woken again.
    bool canRewake() const;

    bool operator==(const Row&) const = default;
};

struct Snapshot {
    Row codex;
    Row claude;
    std::string login;
    std::string receiverAccount = "계정 연결 확인 필요";
    std::optional<std::string> appNotice{};

    const Row& row(Host host) const;
    // The rows' guide links, Codex first.
    std::vector<ReceiverOfficialGuide::Link> guides() const;

    bool operator==(const Snapshot&) const = default;
};

// Why the service paused receiving on the app's side.
struct AppSession {
    State state;
    std::string detail;
    std::string notice;

    bool operator==(const AppSession&) const = default;
};

// Builds both rows. `management` and `claudePlugin` may be absent; values of
// the wrong JSON type read as absent. `claudePlugin` is the stored result of
// `pluginStatus` and is used as it is.
Snapshot snapshot(const Json* management, const Json& installations, const Json* claudePlugin, bool signedIn,
                  bool matched, std::string_view accountState, bool fresh,
                  const std::optional<std::string>& webLogin);

// Normalises the service's Claude plugin status to "installationState",
// "installed", "requiresClientPluginLoad", "cliUpdated" and, when it makes a
// Claude guide link, the service's own "guide" value (the snapshot reads the
// link from it again); absent for an unknown installation state.
std::optional<Json> pluginStatus(const Json* status);

// A count written as an integer literal, from 1 to 2^53 - 1.
std::optional<std::int64_t> positiveCount(const Json* value);
bool positive(const Json* value);
// Claude chats on an earlier plugin that were opened in a terminal.
std::int64_t staleTerminal(const Json* hostStatus);
std::optional<AppSession> appSession(const std::optional<std::string>& reason);

// Texts of the tray's detail rows.
inline constexpr std::string_view endedChatLine = "이 Claude 채팅의 연결이 끊겼습니다";
std::string staleNotice(std::int64_t count, std::int64_t terminal);
std::string endedLine(std::int64_t count);
std::string legacyNotice(std::int64_t count);
std::string endedCount(std::int64_t count);
std::string endedNotice(std::int64_t count);

// The receiver's display environment and the MCP endpoint it stands for.
class Environment final {
public:
    enum Value : std::uint8_t { dev, production, unknown };

    constexpr Environment(Value value) : value_(value) {}

    // Absent texts never match; an absent endpoint reads as the empty text.
    static Environment resolve(std::optional<std::string_view> identifier, std::optional<std::string_view> endpoint);
    // The environment's MCP endpoint URL, or "확인할 수 없음".
    std::string_view server() const;

    constexpr Value value() const { return value_; }
    constexpr bool operator==(const Environment&) const = default;

private:
    Value value_;
};

} // namespace ReceiverHostPresentation
