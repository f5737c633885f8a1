#include "relay/session/ClaudeDeliveredWindow.h"
#include "relay/session/ClaudePendingRPC.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string idOf(int n)
{
    std::string id = "id-";
    id += std::to_string(n);
    return id;
}

TEST(ClaudeDeliveredWindowTest, The4097thIdEvictsTheFirstRecorded)
{
    ClaudeDeliveredWindow window;
    for (int n = 1; n <= 4096; ++n) {
        std::string digest = "d";
        digest += std::to_string(n);
        window.record(idOf(n), digest);
    }
    EXPECT_EQ(window.count(), 4096u);
    EXPECT_EQ(window.digest(idOf(1)).value_or(""), "d1");

    window.record(idOf(4097), "d4097");
    EXPECT_EQ(window.count(), 4096u);
    EXPECT_FALSE(window.digest(idOf(1)).has_value());
    EXPECT_EQ(window.digest(idOf(2)).value_or(""), "d2");
    EXPECT_EQ(window.digest(idOf(4097)).value_or(""), "d4097");

    // The evicted id counts as new again, and evicts the next oldest.
    window.record(idOf(1), "again");
    EXPECT_EQ(window.digest(idOf(1)).value_or(""), "again");
    EXPECT_FALSE(window.digest(idOf(2)).has_value());
}

TEST(ClaudeDeliveredWindowTest, AReRecordedIdKeepsItsFirstPlace)
{
    ClaudeDeliveredWindow window(3);
    window.record("a", "1");
    window.record("b", "2");
    window.record("a", "1");
    window.record("c", "3");
    window.record("d", "4");
    EXPECT_FALSE(window.digest("a").has_value());
    EXPECT_TRUE(window.digest("b").has_value());
    EXPECT_EQ(window.count(), 3u);
    window.record("b", "2b");
    EXPECT_EQ(window.digest("b").value_or(""), "2b");
    // Recorded again, "b" kept its place: it is the next to go.
    window.record("e", "5");
    EXPECT_FALSE(window.digest("b").has_value());
    EXPECT_EQ(window.digest("c").value_or(""), "3");
    EXPECT_EQ(window.digest("e").value_or(""), "5");
}

// Ids and digests are held in place, up to the window's longest: a longer
// one is refused, not cut.
TEST(ClaudeDeliveredWindowTest, TakesIdsAndDigestsUpToTheLongestItHolds)
{
    ClaudeDeliveredWindow window(4);
    const std::string longest(ClaudeDeliveredWindow::maxLength, 'f');
    const std::string over = longest + "0";
    EXPECT_TRUE(window.record(longest, longest));
    EXPECT_EQ(window.digest(longest).value_or(""), longest);
    EXPECT_FALSE(window.record(over, "d"));
    EXPECT_FALSE(window.record("a", over));
    EXPECT_FALSE(window.digest(over).has_value());
    EXPECT_FALSE(window.digest("a").has_value());
    EXPECT_EQ(window.count(), 1u);
    // A refused digest leaves the one recorded before.
    EXPECT_FALSE(window.record(longest, over));
    EXPECT_EQ(window.digest(longest).value_or(""), longest);
    EXPECT_TRUE(window.record("", ""));
    EXPECT_EQ(window.digest("").value_or("x"), "");
}

TEST(ClaudeDeliveredWindowTest, StorageStaysBoundedOverManyIds)
{
    ClaudeDeliveredWindow window;
    for (int n = 0; n < 50000; ++n) window.record(idOf(n), "d");
    EXPECT_EQ(window.count(), 4096u);
    for (int n = 50000 - 4096; n < 50000; ++n) ASSERT_TRUE(window.digest(idOf(n)).has_value()) << n;
    for (int n = 0; n < 50000 - 4096; n += 97) ASSERT_FALSE(window.digest(idOf(n)).has_value()) << n;
}

// Against a plain model (a list in recording order), over ids drawn from a
// small pool so that ids come back, are evicted and recorded again, and the
// index's probe runs wrap around and close up after evictions.
TEST(ClaudeDeliveredWindowTest, KeepsExactlyTheLatestIdsOverLongMixedRuns)
{
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{16}}) {
        SCOPED_TRACE(capacity);
        ClaudeDeliveredWindow window(capacity);
        std::vector<std::pair<std::string, std::string>> model;
        std::uint32_t state = 12345;
        for (int step = 0; step < 4000; ++step) {
            state = state * 1103515245u + 12345u;
            const std::string id = idOf(static_cast<int>((state >> 8) % (3 * capacity + 3)));
            const std::string digest = std::to_string(step);
            const auto known = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == id; });
            if (known != model.end()) {
                known->second = digest;
            } else if (capacity > 0) {
                if (model.size() == capacity) model.erase(model.begin());
                model.emplace_back(id, digest);
            }
            window.record(id, digest);
            ASSERT_EQ(window.count(), model.size()) << step;
            if (step % 8 != 0) continue;
            for (int n = 0; n < static_cast<int>(3 * capacity + 3); ++n) {
                const auto inModel = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == idOf(n); });
                const auto found = window.digest(idOf(n));
                ASSERT_EQ(found.has_value(), inModel != model.end()) << step << " " << n;
                if (found) {
                    ASSERT_EQ(*found, inModel->second);
                }
            }
        }
    }
}

TEST(ClaudePendingRPCTest, TheFirstResultWinsAndWakesTheWaiter)
{
    ClaudePendingRPC pending;
    // A deadline far beyond the wait below: a waiter that ends was woken by the result.
    auto waiter = std::async(std::launch::async, [&] { return pending.wait(std::chrono::steady_clock::now() + TestSupport::scaled(120s)); });
    std::this_thread::sleep_for(50ms);
    pending.complete({{"status", "success"}});
    pending.complete({{"error", "late"}});
    ASSERT_EQ(waiter.wait_for(TestSupport::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(waiter.get().value().result, (nlohmann::json{{"status", "success"}}));
    EXPECT_EQ(pending.wait(std::chrono::steady_clock::now()).value().result, (nlohmann::json{{"status", "success"}}));
}

TEST(ClaudePendingRPCTest, WaitEndsEmptyAtTheDeadline)
{
    ClaudePendingRPC pending;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pending.wait(start + 200ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    pending.complete({{"late", true}});
    EXPECT_TRUE(pending.wait(start).has_value());
}

TEST(ClaudePendingRPCTest, TheAnswerIsWrittenByItsCompleterOnlyWhileTheWaiterWaits)
{
    // The client's socket as the completer sees it: takes 5 bytes at once.
    std::vector<std::string> writes;
    const ClaudePendingRPC::Writer socket = [&](std::string_view line) {
        writes.emplace_back(line);
        return std::min<std::size_t>(line.size(), 5);
    };
    {
        ClaudePendingRPC pending;
        pending.complete({{"status", "success"}}, "{\"status\":\"success\"}\n", socket);
        pending.complete({{"error", "late"}}, "late\n", socket);
        const auto answer = pending.wait(std::chrono::steady_clock::now());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result, (nlohmann::json{{"status", "success"}}));
        EXPECT_EQ(answer->line.substr(answer->written), "tus\":\"success\"}\n") << "the waiter writes the rest";
        EXPECT_EQ(writes, std::vector<std::string>{"{\"status\":\"success\"}\n"}) << "the late answer is not written";
    }
    writes.clear();
    {
        // A waiter that gave up answers the client itself: nothing more may reach it.
        ClaudePendingRPC pending;
        EXPECT_FALSE(pending.wait(std::chrono::steady_clock::now()).has_value());
        pending.complete({{"status", "success"}}, "{}\n", socket);
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(pending.wait(std::chrono::steady_clock::now()).value().written, 0u);
    }
}

} // namespace

#include "relay/session/ClaudeHostWatch.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The descriptor reports the end of its own process, already while it waits
// to be collected, and stays with it: once collected, its pid opens nothing.
TEST(ClaudeHostWatchTest, ReportsTheEndOfItsProcess)
{
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::close(gate[1]);
        (void)::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    const UniqueFd watch = ClaudeHostWatch::open(child);
    ASSERT_TRUE(watch.valid());
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(ClaudeHostWatch::ended(watch.get()));

    ::close(gate[1]);
    // A zombie first (WNOWAIT waits for the end and leaves it unreaped).
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(ClaudeHostWatch::ended(watch.get()));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ClaudeHostWatch::ended(watch.get()));
    EXPECT_FALSE(ClaudeHostWatch::open(child).valid());
}

} // namespace
