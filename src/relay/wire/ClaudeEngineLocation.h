#pragma once

// Where a Claude Code engine is installed for the current user, read from its
// executable's path: the engine the Claude desktop app keeps in the user's
// Application Support folder, or the command-line engine under the user's
// local share folder, named by its version. The desktop app's location has no
// Linux counterpart; it is recognised all the same and simply never occurs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class ClaudeEngineLocation final {
public:
    enum class Case { desktop, cli };

    using Resolver = std::function<std::string(const std::string&)>;

    // The oldest engine this system serves: 2.1.328.
    static constexpr std::array<std::uint32_t, 3> minimum{2, 1, 328};

    static ClaudeEngineLocation desktop(std::string version) { return {Case::desktop, std::move(version)}; }
    static ClaudeEngineLocation cli(std::string version) { return {Case::cli, std::move(version)}; }

    Case kind() const { return kind_; }
    const std::string& version() const { return version_; }

    // The text itself when it is three dot-separated numbers, each "0" or up to
    // nine digits without a leading zero, not below `minimum`; else absent.
    static std::optional<std::string> version(std::string_view text);
    // Absolute, no trailing "/", no NUL or line feed, at most 4095 bytes, no
    // empty, "." or ".." component, and unchanged by the resolver.
    static bool canonical(const std::string& path, const Resolver& resolver);
    static std::optional<ClaudeEngineLocation> classify(const std::string& path, const std::string& home,
                                                        const Resolver& resolver);

    bool operator==(const ClaudeEngineLocation&) const = default;

private:
    ClaudeEngineLocation(Case kind, std::string version) : kind_(kind), version_(std::move(version)) {}
    Case kind_;
    std::string version_;
};
