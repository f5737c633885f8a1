#pragma once

// The wizard's shared vocabulary: hosts, steps, prompt purposes, actions and the
// controls that carry them. Plain values, safe to copy and compare on any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ReceiverConnectionWizard {

enum class Host : std::uint8_t { codex, claude };

inline constexpr std::array<Host, 2> allHosts{Host::codex, Host::claude};

std::string_view rawValue(Host host);
// Exact, case-sensitive match of a raw value; nothing is trimmed.
std::optional<Host> hostFromRawValue(std::string_view raw);
// The display name.
std::string_view title(Host host);
// "<scheme>://connections-<raw value>", the page of one host's connected chats.
std::string connectionListURL(Host host, std::string_view scheme);

// "개발용" or "상용" for one of the build's MCP endpoints; case-sensitive, no
// normalisation. Prompts and connect phrases name only these endpoints.
std::optional<std::string> environmentName(std::string_view endpoint);

enum class Step : std::uint8_t { mac = 0, ai = 1, plugin = 2, mcp = 3, chat = 4, verify = 5 };

inline constexpr std::array<Step, 6> allSteps{Step::mac, Step::ai, Step::plugin,
                                              Step::mcp, Step::chat, Step::verify};
// The flow without the preparation step, and the one with it.
inline constexpr std::array<Step, 5> standardFlow{Step::mac, Step::ai, Step::mcp, Step::chat,
                                                  Step::verify};
inline constexpr std::array<Step, 6> pluginFlow{Step::mac, Step::ai, Step::plugin,
                                                Step::mcp, Step::chat, Step::verify};

int rawValue(Step step);
std::optional<Step> stepFromRawValue(std::int64_t raw);
std::string_view title(Step step);
std::vector<Step> flowSteps(bool withPlugin);

enum class CopyPurpose : std::uint8_t { newChat, mcp, updateProfile };

inline constexpr std::array<CopyPurpose, 3> allCopyPurposes{
    CopyPurpose::newChat, CopyPurpose::mcp, CopyPurpose::updateProfile};

std::string_view rawValue(CopyPurpose purpose);
inline std::string_view id(CopyPurpose purpose) { return rawValue(purpose); }
std::optional<CopyPurpose> copyPurposeFromRawValue(std::string_view raw);
std::string_view title(CopyPurpose purpose);
// The cyclic neighbour: a negative offset steps back one, zero or positive forward
// one; only the sign counts.
CopyPurpose shifted(CopyPurpose purpose, std::int64_t offset);

// What a control asks for. Three cases carry a value (a text or a host); the
// raw value is the case name alone.
class Action final {
public:
    enum class Case : std::uint8_t {
        selectInvocation,
        copyInvocation,
        hostConnections,
        startMac,
        cancelMac,
        openMac,
        back,
        next,
        close,
        codex,
        claude,
        prepareClaude,
        recheckClaude,
        prepareHost,
        refreshPreparation,
        recheckPreparation,
        openSetup,
        refresh,
        copyMCP,
        copyMCPPrompt,
        mcpMissing,
        mcpExisting,
        copyPrompt,
        copyReconnect,
        copyReload,
        copyUpdate,
        installOfficialCLI,
        check,
        anotherChat,
        helpStart,
        shareHelp,
        finish,
    };
    static constexpr std::size_t caseCount = 32;

    static Action selectInvocation(std::string text);
    static Action copyInvocation(std::string text);
    static Action hostConnections(Host host);
    static Action startMac() { return Action(Case::startMac, std::monostate{}); }
    static Action cancelMac() { return Action(Case::cancelMac, std::monostate{}); }
    static Action openMac() { return Action(Case::openMac, std::monostate{}); }
    static Action back() { return Action(Case::back, std::monostate{}); }
    static Action next() { return Action(Case::next, std::monostate{}); }
    static Action close() { return Action(Case::close, std::monostate{}); }
    static Action codex() { return Action(Case::codex, std::monostate{}); }
    static Action claude() { return Action(Case::claude, std::monostate{}); }
    static Action prepareClaude() { return Action(Case::prepareClaude, std::monostate{}); }
    static Action recheckClaude() { return Action(Case::recheckClaude, std::monostate{}); }
    static Action prepareHost() { return Action(Case::prepareHost, std::monostate{}); }
    static Action refreshPreparation() { return Action(Case::refreshPreparation, std::monostate{}); }
    static Action recheckPreparation() { return Action(Case::recheckPreparation, std::monostate{}); }
    static Action openSetup() { return Action(Case::openSetup, std::monostate{}); }
    static Action refresh() { return Action(Case::refresh, std::monostate{}); }
    static Action copyMCP() { return Action(Case::copyMCP, std::monostate{}); }
    static Action copyMCPPrompt() { return Action(Case::copyMCPPrompt, std::monostate{}); }
    static Action mcpMissing() { return Action(Case::mcpMissing, std::monostate{}); }
    static Action mcpExisting() { return Action(Case::mcpExisting, std::monostate{}); }
    static Action copyPrompt() { return Action(Case::copyPrompt, std::monostate{}); }
    static Action copyReconnect() { return Action(Case::copyReconnect, std::monostate{}); }
    static Action copyReload() { return Action(Case::copyReload, std::monostate{}); }
    static Action copyUpdate() { return Action(Case::copyUpdate, std::monostate{}); }
    static Action installOfficialCLI() { return Action(Case::installOfficialCLI, std::monostate{}); }
    static Action check() { return Action(Case::check, std::monostate{}); }
    static Action anotherChat() { return Action(Case::anotherChat, std::monostate{}); }
    static Action helpStart() { return Action(Case::helpStart, std::monostate{}); }
    static Action shareHelp() { return Action(Case::shareHelp, std::monostate{}); }
    static Action finish() { return Action(Case::finish, std::monostate{}); }

    Case kind() const { return kind_; }
    std::string_view rawValue() const;
    // The carried text of selectInvocation and copyInvocation.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    // The carried host of hostConnections.
    std::optional<Host> host() const;

    bool operator==(const Action&) const = default;
    std::size_t hash() const;

private:
    Action(Case kind, std::variant<std::monostate, std::string, Host> value)
        : kind_(kind), value_(std::move(value)) {}

    Case kind_;
    std::variant<std::monostate, std::string, Host> value_;
};

std::string_view rawValue(Action::Case kind);

// One button or selectable choice of a panel.
struct Control {
    Action action;
    std::string title{};
    bool enabled = true;
    std::optional<std::string> subtitle{};
    bool selected = false;

    // Controls of one action case share an identity, whatever they carry.
    std::string_view id() const { return action.rawValue(); }
    bool operator==(const Control&) const = default;
};

// A command card: the text shown and copied, and the action of its copy button.
struct Command {
    std::string text{};
    Action action;

    bool operator==(const Command&) const = default;
};

// True only for a JSON Boolean true; numbers, texts and null are false.
bool exactBool(const nlohmann::json* value);

} // namespace ReceiverConnectionWizard

template <>
struct std::hash<ReceiverConnectionWizard::Action> {
    std::size_t operator()(const ReceiverConnectionWizard::Action& action) const noexcept {
        return action.hash();
    }
};
