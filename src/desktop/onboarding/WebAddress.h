#pragma once

// An absolute web address split by RFC 3986, its parts kept as written
// (percent-encoded), for rules that compare addresses exactly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct WebAddress {
    std::string text;
    std::string scheme; // lower case as written, compared exactly
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<std::uint32_t> port;
    std::string path;                 // percent-encoded, as written
    std::optional<std::string> query; // percent-encoded, without "?"; present even when empty
    std::optional<std::string> fragment;

    static constexpr std::size_t maximumBytes = 16384;
    static std::optional<WebAddress> parse(std::string_view text);

    // The path with its escapes decoded; absent for a malformed escape.
    std::optional<std::string> decodedPath() const;
    // 443 for "https", 80 for anything else, unless a port is given.
    std::uint32_t effectivePort() const;
    bool sameOrigin(const WebAddress& other) const;

    // The query as names and decoded values; "+" stands for a space. Absent
    // without a query, for an item without "=", a repeated name or a
    // malformed escape.
    std::optional<std::map<std::string, std::string>> fields() const;
};

// Decodes %XX escapes strictly; absent for a malformed one.
std::optional<std::string> percentDecoded(std::string_view text);
