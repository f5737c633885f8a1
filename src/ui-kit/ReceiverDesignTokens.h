#pragma once

// The design token table as read from "receiver-design-tokens.json": colours,
// lengths and text sizes, and animation durations, looked up by name with a
// fallback at every call site so that a missing or damaged file never breaks a view.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReceiverDesignTokens {
    struct Rgb {
        double red = 0;
        double green = 0;
        double blue = 0;
        bool operator==(const Rgb&) const = default;
    };

    static constexpr std::string_view fileName = "receiver-design-tokens.json";

    // A group counts only when every member has the demanded form; absent otherwise.
    std::optional<std::map<std::string, std::vector<double>, std::less<>>> colors;
    std::optional<std::map<std::string, double, std::less<>>> metrics;
    std::optional<std::map<std::string, double, std::less<>>> motion;

    // Never fails: bytes that are not a JSON object give an empty table.
    static ReceiverDesignTokens parse(std::string_view bytes);
    // Reads the file at `path`; an unreadable file gives an empty table.
    static ReceiverDesignTokens load(const std::filesystem::path& path);
    // Where the table of the app whose bundle directory is `bundle` lives: the
    // bundle's own resource, else the copy inside the embedded receiver app.
    static std::optional<std::filesystem::path> locate(const std::filesystem::path& bundle);

    // Absent when the colour must fall back (no usable group, no such name, not three numbers).
    std::optional<Rgb> color(std::string_view name) const;
    double metric(std::string_view name, double fallback) const;
    double motionDuration(std::string_view name, double fallback) const;
};
