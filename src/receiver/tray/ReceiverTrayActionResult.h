#pragma once

// The notes the tray's keyed chat-attention actions leave for the tray to show,
// and how each service reply becomes one.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverTrayActionResult {

struct Note {
    std::string line;
    // The action still runs.
    bool working = false;
    // Milliseconds since 1970.
    std::int64_t at = 0;

    bool operator==(const Note&) const = default;
};

// A service reply: the result object, or the error's description.
using Reply = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view workingTitle = "지우는 중…";
inline constexpr std::string_view busy = "다른 작업이 끝난 뒤 다시 눌러 주세요";
inline constexpr std::string_view copiedLine = "연결 요청을 복사했습니다 · 그 채팅에 붙여 넣어 주세요";
inline constexpr std::string_view copyFailedLine = "복사하지 못했습니다 · 다시 눌러 주세요";
inline constexpr std::string_view failedPrefix = "하지 못했습니다 · ";
// A live service that let an action's answer time pass.
inline constexpr std::string_view noAnswerLine = "응답이 없습니다 · 모브라 앱을 다시 열어 주세요";
// Milliseconds a finished note stays on show.
inline constexpr std::int64_t shownFor = 20'000;

// A reply count: a number (never a Boolean) with an integral value from 0 to
// 1,000,000; anything else, and a missing key, is absent.
std::optional<std::int64_t> count(const nlohmann::json& result, std::string_view key);

Note working(std::int64_t at);
Note busyNote(std::int64_t at);
Note copied(bool copied, std::int64_t at);
Note noAnswer(std::int64_t at);
Note acknowledged(const Reply& reply, std::int64_t at);
Note dismissed(const Reply& reply, std::int64_t at);

// The entries of a map of notes or results that `shown(entry, now)` keeps on show.
template <typename Key, typename Entry, typename Shown>
std::map<Key, Entry> keptOnShow(const std::map<Key, Entry>& entries, std::int64_t now, Shown shown)
{
    std::map<Key, Entry> kept;
    for (const auto& [key, entry] : entries)
        if (shown(entry, now)) kept.emplace(key, entry);
    return kept;
}

// Working notes always, finished ones from 1 second before `at` to 20 seconds after.
bool shown(const Note& note, std::int64_t now);
std::map<std::string, Note> shown(const std::map<std::string, Note>& notes, std::int64_t now);

} // namespace ReceiverTrayActionResult
