#pragma once

// One connection check of the settings window: is the receiver app running,
// is its service running, and did the service's policy page answer for this
// account. The onboarding runs `observe`; the window shows `checkText`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ReceiverSettingsDiagnosis {
    static constexpr std::string_view unknown = "미확인";
    static constexpr std::int64_t automaticIntervalMs = 60'000;
    static constexpr std::string_view policyPath = "/api/desktop-receiver/policy";
    // Largest policy answer read; the real one is a few hundred bytes.
    static constexpr std::size_t maxPolicyBytes = 64 * 1024;

    // What the check is about; a check whose scope changed while it ran is void.
    struct Scope {
        std::optional<std::string> account;
        std::string epoch;
        std::optional<bool> paused;
        bool operator==(const Scope&) const = default;
    };
    struct Processes {
        bool helper = false; // the receiver app runs
        bool worker = false; // the receiver service runs
    };

    std::string receiver{unknown};
    std::string worker{unknown};
    std::string server{unknown};
    std::optional<std::int64_t> checkedAtMs{};

    bool operator==(const ReceiverSettingsDiagnosis&) const = default;

    static ReceiverSettingsDiagnosis unobserved() { return {}; }
    // No check yet, a check from the future (the clock was set back), or one
    // at least a minute old.
    bool automaticCheckDue(std::int64_t nowMs) const;

    // The server line for the scope at the check's start and the policy page's
    // body (none: the request failed).
    static std::string serverLine(const Scope& scope, const std::optional<std::string>& body);
    // Whether the server line needs the policy page at all.
    static bool needsRequest(const Scope& scope);

    // The check's result once the server line is known.
    static ReceiverSettingsDiagnosis complete(const Scope& first, const Scope& current, bool cancelled,
                                              const Processes& processes, std::string server, std::int64_t nowMs);

    using Get = std::function<void(std::string_view path, std::function<void(std::optional<std::string>)> done)>;
    // One check: takes the scope, fetches the policy page unless paused or
    // without an account, then takes the scope again and the processes.
    static void observe(std::function<Scope()> scope, std::function<Processes()> processes, const Get& get,
                        std::function<bool()> cancelled, std::function<std::int64_t()> clock,
                        std::function<void(ReceiverSettingsDiagnosis)> done);

    // The check label: "연결 상태 확인 중…" while running, else four lines.
    // `time` is the check time as the window formats it for the locale.
    static std::string checkText(const ReceiverSettingsDiagnosis& diagnosis, bool running,
                                 const std::optional<std::string>& time);
};
