// Failed feed reads in the log: once per failure until it changes.

#include "desktop/updates/DesktopUpdateFailureLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = DesktopUpdateError::Kind;

struct Read {
    std::optional<DesktopUpdateError> failure; // none: the read succeeded
    std::optional<std::string> line;           // what the log gets
};

DesktopUpdateError error(Kind kind, std::string detail) { return {kind, true, std::move(detail)}; }

TEST(DesktopUpdateFailureLog, LogsAFailureOnceUntilItsKindChanges)
{
    const auto status = error(Kind::feedUnreachable, "unexpected HTTP status");
    const auto refused = error(Kind::feedUnreachable, "connection refused");
    const auto unsigned_ = error(Kind::feedRefused, "unexpected HTTP status");
    const std::vector<Read> reads{
        {std::nullopt, std::nullopt},
        {status, "update feed read failed: unexpected HTTP status"},
        {status, std::nullopt},
        {status, std::nullopt},
        {status, std::nullopt},
        // Another detail of the same kind is another failure.
        {refused, "update feed read failed: connection refused "
                  "(the failure before, \"unexpected HTTP status\", repeated 3 more times)"},
        {refused, std::nullopt},
        // The same detail under another kind, too.
        {unsigned_, "update feed read failed: unexpected HTTP status "
                    "(the failure before, \"connection refused\", repeated once more)"},
        {std::nullopt, "update feed read again"},
        {std::nullopt, std::nullopt},
        // After a success the same failure is news again.
        {status, "update feed read failed: unexpected HTTP status"},
        {status, std::nullopt},
        {std::nullopt, "update feed read again (\"unexpected HTTP status\" repeated once more)"},
    };
    DesktopUpdateFailureLog log;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto line = reads[i].failure ? log.failed(*reads[i].failure) : log.succeeded();
        EXPECT_EQ(line, reads[i].line) << "read " << i;
    }
}

} // namespace
