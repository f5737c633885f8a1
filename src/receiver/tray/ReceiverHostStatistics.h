#pragma once

// The per-host counters of the routine inbox check, as display texts. The
// connection lists draw them; the tray's inbox check fills them.

#include <cstdint>
#include <optional>
#include <string>

namespace ReceiverConnectionWizard {

struct HostStatistics {
    std::optional<std::int64_t> checkedAt; // milliseconds since 1970
    std::optional<std::int64_t> confirmedTargets;
    std::string subscriptions = "미확인";
    std::string routes = "미확인";
    std::string accepted = "미확인";
    std::string pendingRead = "미확인";
    std::string read = "미확인";
    std::optional<std::string> journalScope;
};

} // namespace ReceiverConnectionWizard
