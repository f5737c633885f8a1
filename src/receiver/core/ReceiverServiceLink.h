#pragma once

// The receiver app's side of the JSON-lines link with the receiver service:
// request lines, cutting the child's output into lines, and telling replies
// from events. Pure; the model owns the state it works on.

#include <nlohmann/json.hpp>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

class FastJsonView;

namespace ReceiverServiceLink {

// An unterminated rest longer than this is thrown away.
inline constexpr std::size_t maxUnterminatedBytes = 1000000;

inline constexpr std::string_view notRunningText = "연결 서비스를 실행할 수 없습니다.";
inline constexpr std::string_view checkConnectionText = "연결을 확인하세요.";

// The error a reply handler receives: the link's own (domain "Movra", code 1)
// or a failed write to the child.
struct Error {
    enum class Kind { service, write };
    Kind kind = Kind::service;
    std::string description;
    int code = 1;  // 1 for the link's own errors, the errno of a failed write
    static constexpr std::string_view domain = "Movra";

    bool operator==(const Error&) const = default;
};

struct Reply {
    std::int64_t id = 0;
    // The result object, or the error the service sent.
    std::variant<nlohmann::json, Error> outcome;
    // "error" was there but no object (a text, say): the generic rule makes
    // that an empty result, which an action must not take for its success.
    bool errorWithoutObject = false;
};
struct Event {
    std::string name;
    nlohmann::json params;
    // What a ReadAside's reader made of its part of the params, when it did.
    std::any aside{};
};
struct Dropped {};
using Line = std::variant<Reply, Event, Dropped>;

// One request line, compact and ended by a line feed.
std::string requestLine(std::int64_t id, std::string_view method, const nlohmann::json& params);

// Classifies one line (without its line feed); `waiting` tells whether a reply
// handler waits under an identifier.
Line classify(std::string_view line, const std::function<bool(std::int64_t)>& waiting);

// A part of one event's params that the event's handler reads straight from
// the parsed line, never built as a tree; `path` names the members from the
// top of the line, "params" first. `read` gets that value, or null when the
// params have none; what it returns comes in the event's `aside`, and the
// value at the path as null. A line the quick reader leaves to the strict
// one comes whole, with no `aside`; so does every other line.
struct ReadAside {
    std::string_view event;
    std::span<const std::string_view> path;
    std::any (*read)(const FastJsonView* value) = nullptr;
};
Line classify(std::string_view line, const std::function<bool(std::int64_t)>& waiting, const ReadAside& aside);

// Appends `chunk` to `buffer` and hands every whole line to `onLine`, in order;
// then empties `buffer` when the unterminated rest exceeds the limit.
void feed(std::string& buffer, std::string_view chunk, const std::function<void(std::string_view)>& onLine);

// Whether an "openURL" event's address may be opened: "https" exactly, or in
// review mode "http" on the loopback host.
bool openable(std::string_view url, bool review);

// The scheme, "://" and host of a URL, without user, port, path or query;
// absent when the URL has no scheme or host.
std::optional<std::string> webAddress(std::string_view url);

} // namespace ReceiverServiceLink
