/*
 * Pins down how one host's row in the tray turns its state and counters into text and a tone, and
 * how an app identifier plus an endpoint resolve to an environment. The checks are tables of cases
 * run through a loop, each traced by name so that a failure points at its entry. A row is built by
 * the row() helper, counters are set on it afterwards, and label(), tone(), annotation() and the
 * attention methods are read back. Expected strings are compared exactly, so a change of wording
 * has to be made here too.
 */
#include "receiver/tray/ReceiverHostPresentation.h"
#include "common/ReceiverMcpEndpoints.h"

#include <gtest/gtest.h>

namespace {

using namespace ReceiverHostPresentation;

// Counters and the plugin flag are left at Row's own defaults; a test that needs them sets them on
// the returned row.
Row row(Host host, State state, std::string detail = "") { return Row{.host = host, .state = state, .detail = std::move(detail)}; }

TEST(HostRow, LabelAndToneByState)
{
    struct Case {
        State state;
        const char* label;
        Tone tone;
    };
    const Case cases[] = {
        {State::missing, "미설치", Tone::neutral},        {State::unknown, "설치 확인 필요", Tone::neutral},
        {State::checking, "상태 확인 중", Tone::neutral}, {State::disconnected, "미연결", Tone::waiting},
        {State::preparing, "준비 중", Tone::waiting},     {State::ready, "연결됨", Tone::good},
        {State::error, "연결 오류", Tone::bad},           {State::paused, "일시 중지", Tone::waiting},
        {State::needsLogin, "로그인 필요", Tone::waiting},
    };
    // The host stays claude throughout, so label and tone are compared by state alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Row r = row(Host::claude, c.state);
        EXPECT_EQ(r.label(), c.label);
        EXPECT_EQ(r.tone(), c.tone);
    }
}

TEST(HostRow, AnnotationTakesTheFirstRuleThatApplies)
{
    struct Case {
        const char* name;
        Row row;
        const char* annotation;
    };
    // Takes the row by value and returns the changed copy, which lets a table entry set counters
    // inline without a named variable per case.
    auto with = [](Row r, auto change) {
        change(r);
        return r;
    };
    // Several entries also set a field of a later rule, which is what proves the order. With
    // attention 2 and ended 1 the unread text wins; with ended 1 and legacyReconnect 2 the ended
    // text wins. A ready row reads "정상" even with stalePlugin 3, while a preparing row with the
    // same count asks for a plugin reload, unless pluginAttached is set. Otherwise the detail is
    // cut at its first " · ", so "A·B" stays whole.
    const Case cases[] = {
        {"attention wins", with(row(Host::claude, State::ready), [](Row& r) { r.attention = 2, r.ended = 1; }),
         "메시지 2건 읽지 않음"},
        {"wake block names the host",
         with(row(Host::codex, State::error), [](Row& r) { r.wakeBlocked = 3, r.ended = 1; }),
         "Codex 채팅 3개 깨울 수 없음"},
        {"ended", with(row(Host::claude, State::ready), [](Row& r) { r.ended = 1, r.legacyReconnect = 2; }),
         "채팅 1개 연결 끊김"},
        {"legacy", with(row(Host::codex, State::ready), [](Row& r) { r.legacyReconnect = 2; }),
         "채팅 2개 · 다시 연결 필요"},
        {"ready before stale", with(row(Host::claude, State::ready), [](Row& r) { r.stalePlugin = 3; }), "정상"},
        {"stale plugin", with(row(Host::claude, State::preparing, "a · b"), [](Row& r) { r.stalePlugin = 3; }),
         "플러그인 다시 불러오기 필요"},
        {"stale but attached",
         with(row(Host::claude, State::preparing, "설치됨 · 연결 확인 중"),
              [](Row& r) { r.stalePlugin = 3, r.pluginAttached = true; }),
         "설치됨"},
        {"detail before the first separator", row(Host::claude, State::preparing, "설치됨 · 연결 확인 중 · 더"),
         "설치됨"},
        {"whole detail", row(Host::codex, State::checking, "현재 연결 상태를 확인하고 있습니다."),
         "현재 연결 상태를 확인하고 있습니다."},
        {"separator needs its spaces", row(Host::codex, State::error, "A·B"), "A·B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.row.annotation(), c.annotation);
    }
}

TEST(HostRow, AttentionLineAndRewakeNeedUnreadMessages)
{
    Row codex = row(Host::codex, State::ready);
    Row claude = row(Host::claude, State::ready);
    // Without unread messages there is no line at all, rather than a line with a zero count.
    EXPECT_EQ(codex.attentionLine(), std::nullopt);
    EXPECT_FALSE(codex.canRewake());
    codex.attention = 1;
    claude.attention = 5;
    EXPECT_EQ(codex.attentionLine(), "Codex 채팅이 메시지 1건을 아직 읽지 않았습니다");
    EXPECT_EQ(claude.attentionLine(), "Claude Code 채팅이 메시지 5건을 아직 읽지 않았습니다");
    // One unread message is enough for Codex, while five do not make a Claude row rewakeable: the
    // host decides as well as the count.
    EXPECT_TRUE(codex.canRewake());
    EXPECT_FALSE(claude.canRewake());
}

TEST(HostRow, DetailRowTexts)
{
    // The second argument is the terminal share of the first; at 0 its parenthesis is dropped.
    EXPECT_EQ(staleNotice(2, 0), "Claude 채팅 2개 · /reload-plugins 필요");
    EXPECT_EQ(staleNotice(2, 1), "Claude 채팅 2개(터미널 1) · /reload-plugins 필요");
    // Exactly one chat gets wording without a number. Zero falls under the counted form, as two
    // does.
    EXPECT_EQ(endedLine(1), "이 Claude 채팅의 연결이 끊겼습니다");
    EXPECT_EQ(endedLine(0), "Claude 채팅 0개의 연결이 끊겼습니다");
    EXPECT_EQ(endedLine(2), "Claude 채팅 2개의 연결이 끊겼습니다");
    EXPECT_EQ(legacyNotice(3), "Codex 채팅 3개 · 연결 방식이 오래되어 다시 연결이 필요합니다");
    EXPECT_EQ(endedCount(4), "연결이 끊긴 Claude 채팅 4개");
    EXPECT_EQ(endedNotice(4), "연결이 끊긴 Claude 채팅 4개 · 목록에서 지우기");
}

TEST(DisplayEnvironment, ResolvesOnlyMatchingIdentifierAndEndpoint)
{
    // Held as std::string because the table stores optional strings and one case appends a slash
    // to an endpoint.
    const std::string development(ReceiverMcpEndpoints::development);
    const std::string web(ReceiverMcpEndpoints::productionWeb);
    const std::string connect(ReceiverMcpEndpoints::productionConnect);
    const std::string devId = "com.movra.desktop-receiver";
    const std::string prodId = "com.movra.desktop-receiver.prod";
    struct Case {
        std::optional<std::string> identifier;
        std::optional<std::string> endpoint;
        Environment expected;
    };
    // Both halves must agree: a known identifier with the other environment's endpoint is unknown,
    // as is either half missing. Matching is exact, so a trailing slash or an extra ".dev" suffix
    // also fails.
    const Case cases[] = {
        {devId, development, Environment::dev},
        {prodId, web, Environment::production},
        {prodId, connect, Environment::production},
        {devId, connect, Environment::unknown},
        {prodId, development, Environment::unknown},
        {devId, std::nullopt, Environment::unknown},
        {prodId, std::nullopt, Environment::unknown},
        {prodId, connect + "/", Environment::unknown},
        {std::nullopt, development, Environment::unknown},
        {"com.movra.desktop-receiver.dev", development, Environment::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.value_or("-") + " " + c.endpoint.value_or("-"));
        EXPECT_EQ(Environment::resolve(c.identifier, c.endpoint), c.expected);
    }
}

TEST(DisplayEnvironment, ServerIsTheEnvironmentsEndpoint)
{
    EXPECT_EQ(Environment(Environment::dev).server(), ReceiverMcpEndpoints::development);
    // Production resolves from two endpoints but reports this one, so server() does not
    // necessarily return the endpoint that was passed to resolve().
    EXPECT_EQ(Environment(Environment::production).server(), ReceiverMcpEndpoints::productionConnect);
    EXPECT_EQ(Environment(Environment::unknown).server(), "확인할 수 없음");
    for (std::string_view endpoint : {ReceiverMcpEndpoints::development, ReceiverMcpEndpoints::productionWeb,
                                      ReceiverMcpEndpoints::productionConnect}) {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(endpoint.starts_with("https://"));
        EXPECT_TRUE(endpoint.ends_with("/mcp"));
    }
}

} // namespace
