#pragma once

// The chosen AI host's preparation: the service's snapshot of what this Mac has
// and lacks, and the state that decides which replies and events may change it.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"
#include "receiver/wizard/ReceiverOfficialGuide.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReceiverHostPreparation {
    using Host = ReceiverConnectionWizard::Host;

    // The update commands a snapshot may name; anything else is dropped.
    static constexpr std::array<std::string_view, 4> updateCommands{
        "claude update", "brew upgrade claude-code", "brew upgrade claude-code@latest",
        "npm install -g @anthropic-ai/claude-code@latest"};

    struct Candidate {
        std::string path{};
        std::optional<std::string> version{};
        std::optional<std::string> source{};
        bool selected = false;

        // The path with `home` shortened to "~", the version and how it was installed.
        std::string line(std::string_view home) const;

        bool operator==(const Candidate&) const = default;
    };

    struct Item {
        std::string kind{};
        bool required = false;
        std::string state{};
        std::optional<std::string> version{};
        std::optional<std::string> minimumVersion{};
        std::optional<std::string> source{};
        std::optional<std::string> updateCommand{};
        std::vector<Candidate> candidates{};
        bool officialPathInUse = false;

        std::string label() const;
        std::string summary() const;
        std::string title(std::optional<Host> host) const;

        bool operator==(const Item&) const = default;
    };

    struct CLIChange {
        std::string kind{};
        std::string to{};

        bool operator==(const CLIChange&) const = default;
    };

    struct Snapshot {
        Host host = Host::codex;
        std::string generation{};
        std::optional<std::string> requestID{};
        std::optional<std::string> operationID{};
        double observedAtMs = 0;
        std::string state{};
        std::string phase{};
        bool canPrepare = false;
        std::vector<Item> items{};
        std::optional<std::string> userAction{};
        std::optional<std::string> failure{};
        std::optional<CLIChange> cliChange{};
        std::optional<ReceiverOfficialGuide::Link> guide{};

        // Nothing when the object is invalid as a whole; optional values that
        // break their rule are dropped.
        static std::optional<Snapshot> read(const nlohmann::json* object);

        bool allRequiredReady() const;
        bool ready() const;
        const Item* cli() const;
        bool problem() const;
        bool officialNeeded() const;
        // The failure is one of the Claude Code command-line tool's own.
        bool cliFailed() const;

        bool operator==(const Snapshot&) const = default;
    };

    std::optional<Host> host{};
    std::optional<std::string> generation{};
    std::optional<Snapshot> value{};
    bool loading = false;
    std::int64_t querySerial = 0;
    std::optional<std::string> requestID{};
    std::optional<std::string> operationID{};
    bool failedRead = false;

    // Every change of host or account generation goes through here, so a reply
    // to a query sent before it is never applied.
    void select(std::optional<Host> newHost, const std::optional<std::string>& newGeneration);

    // The serial to hand back with the reply, or nothing when no query may go now.
    std::optional<std::int64_t> beginQuery();
    void finishQuery(const nlohmann::json* result, std::int64_t serial,
                     const std::optional<std::string>& currentGeneration);

    // The new lower-case request identifier, or nothing when no preparation may
    // start now (also when `makeIdentifier` fails).
    std::optional<std::string> beginPrepare(
        bool official, const std::function<std::optional<std::string>()>& makeIdentifier);
    // With a fresh random UUID.
    std::optional<std::string> beginPrepare(bool official);
    // Whether the object was taken as progress of the running preparation.
    bool accept(const nlohmann::json* object, const std::optional<std::string>& currentGeneration,
                bool event);
    void finishPrepare(const nlohmann::json* result, std::string_view request,
                       const std::optional<std::string>& currentGeneration);
    void prepareFailed(std::string_view request);

    bool running() const;
    bool canContinue() const;
    bool needsStep() const;

    // The preparation step's screen. `macReady` only enables or disables buttons;
    // a non-empty `notice` closes the explanation; `home` is shortened to "~" in
    // the paths of the installations found.
    ReceiverConnectionWizard::Panel panel(bool macReady, const std::optional<std::string>& notice,
                                          std::string_view home) const;

    // The command that updates the Claude Code command-line tool installed this way.
    static std::string_view updateCommand(const std::optional<std::string>& source);
    // The sentence appended to the preparation explanation; empty without a change.
    static std::string changeNotice(const std::optional<CLIChange>& change);

    bool operator==(const ReceiverHostPreparation&) const = default;

private:
    bool acceptSnapshot(const Snapshot& snapshot, const std::optional<std::string>& currentGeneration);
};
