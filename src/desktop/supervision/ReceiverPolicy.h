#pragma once

// The pure rules of the receiver launch: whether to reuse a running receiver,
// launch the embedded one or stay blocked, and which variables the launched
// receiver gets on top of the desktop app's own environment.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct ReceiverCandidate {
    std::string path;                    // the running receiver app's bundle
    std::optional<std::string> endpoint; // that bundle's service endpoint
    bool temporary = false;
    bool argumentsKnown = false;         // its command line could be read
    bool operator==(const ReceiverCandidate&) const = default;
};

struct ReceiverDecision {
    struct Reuse {
        std::string path;
        bool operator==(const Reuse&) const = default;
    };
    struct Launch {
        bool operator==(const Launch&) const = default;
    };
    // Why nothing can be started, for the settings window and diagnostics.
    enum class Reason : std::uint8_t { unexplainedLiveLock, accountEndpoint, argumentsUnknown, otherEndpoint, several };
    struct Blocked {
        Reason reason = Reason::several;
        bool operator==(const Blocked&) const = default;
    };
    std::variant<Reuse, Launch, Blocked> value;
    bool operator==(const ReceiverDecision&) const = default;
};

namespace ReceiverPolicy {
ReceiverDecision decide(const std::string& endpoint, const std::optional<std::string>& accountEndpoint,
                        const std::vector<ReceiverCandidate>& candidates, bool unexplainedLiveLock);
} // namespace ReceiverPolicy

namespace ReceiverLaunchEnvironment {
enum class Failure : std::uint8_t { invalidCodexHome };
using Variables = std::map<std::string, std::string>;

// The person's home from the user database, not from $HOME.
std::optional<std::string> systemUserHome();
// The variables the launched receiver gets besides its parent's.
std::expected<Variables, Failure> overrides(const Variables& parent, const std::optional<std::string>& isolatedHome,
                                            const std::optional<std::string>& systemUserHome,
                                            const std::function<bool(const std::string&)>& isDirectory = {});
// The launched receiver's whole environment: the parent's with `overrides`
// replacing, so the display and session variables reach the app.
std::vector<std::string> merged(const Variables& parent, const Variables& overrides);
// The calling process's environment.
Variables current();
} // namespace ReceiverLaunchEnvironment
