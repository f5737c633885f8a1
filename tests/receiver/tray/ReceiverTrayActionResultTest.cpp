// The result lines of the tray's chat-attention actions: what each service
// reply reads as, and how long each line stays on show.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/tray/ReceiverReattach.h"
#include "receiver/tray/ReceiverRewake.h"
#include "receiver/tray/ReceiverTrayAction.h"
#include "receiver/tray/ReceiverTrayActionResult.h"

#include <gtest/gtest.h>

#include <ostream>

namespace ReceiverRewake {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to stand in the
// namespace of the type it prints. Without it a failed comparison would show raw bytes instead of
// the text.
void PrintTo(const Result& result, std::ostream* out) { *out << result.line << " | " << result.help << " @" << result.at; }
} // namespace ReceiverRewake
namespace ReceiverReattach {
void PrintTo(const Result& result, std::ostream* out)
{
    for (const auto& line : result.lines) *out << line << " | ";
    *out << "copy " << result.copy << " @" << result.at;
}
} // namespace ReceiverReattach
namespace ReceiverTrayActionResult {
// The working flag is printed because two notes can carry the same line and time and still differ
// in it.
void PrintTo(const Note& note, std::ostream* out) { *out << note.line << (note.working ? " (working)" : "") << " @" << note.at; }
} // namespace ReceiverTrayActionResult

using Json = nlohmann::json;
using ReceiverConnectionWizard::Host;
using Reply = ReceiverTrayActionResult::Reply;

namespace {

// A fixed moment in milliseconds, handed to the functions as the current time, so that results can
// be compared whole and ages are exact.
constexpr std::int64_t t0 = 1'700'000'000'000;

// The help text for n messages. In the wake-again table n is the requested count alone: 3
// requested with 2 already waking still reads as 3.
const std::string codexHelp(std::int64_t n)
{
    return "안 읽은 모브라 글 " + std::to_string(n) +
           "건을 Codex 채팅에 다시 알렸습니다. 채팅이 읽어야 처리됩니다. 읽지 않으면 다른 방법으로 다시 깨웁니다.";
}

} // namespace

// A count is accepted as a whole number up to and including 1,000,000, and 3.0 passes as 3.
// Booleans, strings, null, negatives, fractions, 1,000,001 and absent keys all read like zero,
// which gives the "nothing to clear" line and not an error.
TEST(ReceiverTrayActionResult, ClearAndRemoveCountOnlyWholeNumbersInRange)
{
    // One reply feeds both functions: "acknowledged" decides the cleared line and "dismissed" the
    // removed line, so a row can test two values at once.
    struct Case {
        Json reply;
        std::string cleared;
        std::string removed;
    };
    const std::string none = "지울 알림이 없습니다";
    const std::string noChats = "지울 채팅이 없습니다";
    // nlohmann::json turns a braced list of pairs that begin with a string into an object, so
    // these rows are JSON objects; the empty one has to be spelled Json::object().
    const Case cases[] = {
        {{{"acknowledged", 2}, {"dismissed", 2}}, "알림 2건을 지웠습니다 · 새 메시지만 다시 셉니다",
         "Claude 채팅 2개를 목록에서 지웠습니다 · 기록은 남습니다"},
        {{{"acknowledged", 3.0}, {"dismissed", 1}}, "알림 3건을 지웠습니다 · 새 메시지만 다시 셉니다",
         "Claude 채팅 1개를 목록에서 지웠습니다 · 기록은 남습니다"},
        {{{"acknowledged", 1'000'000}, {"dismissed", 1'000'001}},
         "알림 1000000건을 지웠습니다 · 새 메시지만 다시 셉니다", noChats},
        {{{"acknowledged", true}, {"dismissed", false}}, none, noChats},
        {{{"acknowledged", 0}, {"dismissed", 0}}, none, noChats},
        {{{"acknowledged", -1}, {"dismissed", 2.5}}, none, noChats},
        {{{"acknowledged", "2"}, {"dismissed", nullptr}}, none, noChats},
        {Json::object(), none, noChats},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Compares the whole note, so a finished result must also have its working flag off and
        // carry the time passed in. The dismissed result is checked by its line only.
        EXPECT_EQ(ReceiverTrayActionResult::acknowledged(Reply(c.reply), t0),
                  (ReceiverTrayActionResult::Note{c.cleared, false, t0}));
        EXPECT_EQ(ReceiverTrayActionResult::dismissed(Reply(c.reply), t0).line, c.removed);
    }
    // A reply that holds an error instead of JSON gives the same prefix in both functions,
    // followed by the error text unchanged.
    const Reply failed = std::unexpected(std::string("연결 서비스를 실행할 수 없습니다."));
    EXPECT_EQ(ReceiverTrayActionResult::acknowledged(failed, t0).line, "하지 못했습니다 · 연결 서비스를 실행할 수 없습니다.");
    EXPECT_EQ(ReceiverTrayActionResult::dismissed(failed, t0).line, "하지 못했습니다 · 연결 서비스를 실행할 수 없습니다.");
}

// The line depends on which counts are present. "rewoken" is read like "requested"; zero requested
// with some waking says so; zero of both means nothing to wake; and no usable request count,
// without a failure, gives the general line that names no number.
TEST(ReceiverTrayActionResult, WakeAgainRepliesReadAsTheirLines)
{
    struct Case {
        Json reply;
        std::string line;
        std::string help;
    };
    const std::string nothing = "깨울 글 없음(이미 읽음)";
    const std::string nothingHelp = "Codex 채팅이 읽지 않은 모브라 글이 없습니다.";
    // Taken from a default Attention, so the expected lines follow that class's wording instead of
    // repeating it here.
    const std::string wakeFailedAction = ReceiverConnectionWizard::ChatConnections::Attention{}.action();
    ReceiverConnectionWizard::ChatConnections::Attention queueFull;
    queueFull.count = 1;
    // With this detail the line ends in the label alone, while the help text adds the action after
    // it. Without a detail the line and the help are the same.
    queueFull.detail = ReceiverConnectionWizard::ChatConnections::Attention::Detail::queueFull;
    // An unusable "failed" value is not treated as zero the way other bad counts are: requested 3
    // with failed 1.5, true or an array reads as a failed wake. Only a proper 0, or no such key,
    // leaves the request line standing.
    const Case cases[] = {
        {{{"requested", 3}}, "깨우기 요청 3건", codexHelp(3)},
        {{{"rewoken", 2}}, "깨우기 요청 2건", codexHelp(2)},
        {{{"requested", 3}, {"waking", 2}}, "깨우기 요청 3건 · 이미 깨우는 중 2건", codexHelp(3)},
        {{{"requested", 3}, {"waking", 0}}, "깨우기 요청 3건", codexHelp(3)},
        {{{"requested", 0}, {"waking", 2}}, "이미 깨우는 중(2건)",
         "백그라운드로 이어가는 중인 메시지입니다. 그 결과를 기다립니다."},
        {{{"requested", 0}}, nothing, nothingHelp},
        {{{"requested", 0}, {"waking", 0}}, nothing, nothingHelp},
        {Json::object(), "다시 깨우기를 요청함", "다시 깨우기를 요청했습니다. 처리 안 된 메시지 수는 잠시 뒤 바뀝니다."},
        {{{"requested", true}}, "다시 깨우기를 요청함",
         "다시 깨우기를 요청했습니다. 처리 안 된 메시지 수는 잠시 뒤 바뀝니다."},
        {{{"requested", 2}, {"failed", 1}}, "깨우기 요청 2건 · 1건 못 깨움 · " + wakeFailedAction,
         "깨우기 요청 2건 · 1건 못 깨움 · " + wakeFailedAction},
        {{{"requested", 2}, {"failed", 1}, {"detail", "queue_full"}}, "깨우기 요청 2건 · 1건 못 깨움 · " + queueFull.label(),
         "깨우기 요청 2건 · 1건 못 깨움 · " + queueFull.label() + " · " + queueFull.action()},
        {{{"requested", 0}, {"failed", 2}}, "깨우지 못함 · " + wakeFailedAction, "깨우지 못함 · " + wakeFailedAction},
        // Failures without a request count, or with a count the reader refuses,
        // are never shown as a successful request.
        {{{"failed", 2}}, "깨우지 못함 · " + wakeFailedAction, "깨우지 못함 · " + wakeFailedAction},
        {{{"requested", 3}, {"failed", 1.5}}, "깨우지 못함 · " + wakeFailedAction, "깨우지 못함 · " + wakeFailedAction},
        {{{"requested", 3}, {"failed", true}}, "깨우지 못함 · " + wakeFailedAction, "깨우지 못함 · " + wakeFailedAction},
        {{{"requested", 3}, {"failed", Json::array({"codex"})}}, "깨우지 못함 · " + wakeFailedAction,
         "깨우지 못함 · " + wakeFailedAction},
        {{{"requested", 3}, {"failed", 0}}, "깨우기 요청 3건", codexHelp(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Compares line, help and time together, so a row with the right line but the wrong help
        // text fails.
        EXPECT_EQ(ReceiverRewake::result(Reply(c.reply), t0), (ReceiverRewake::Result{c.line, c.help, t0}));
    }
    // An error reply has no separate explanation, so its help text repeats the line.
    const auto failed = ReceiverRewake::result(std::unexpected(std::string("멈춤")), t0);
    EXPECT_EQ(failed.line, "깨우지 못함 · 멈춤");
    EXPECT_EQ(failed.help, failed.line);
    EXPECT_EQ(ReceiverRewake::noAnswer(t0).help,
              "20초 안에 수신기 서비스가 답하지 않아 깨웠는지 알 수 없습니다. 모브라 앱을 다시 열어 주세요. 버튼은 다시 "
              "누를 수 있습니다.");
}

// Counts of chats reattached, requested and removed share one line, joined by a dot, while chats
// left to copy get a line of their own. The waiting time is added only when the requested count
// stands alone on its line: 10 minutes for codex, 5 for claude. With one chat reattached as well,
// that ending is dropped.
TEST(ReceiverTrayActionResult, ReconnectRepliesReadAsTheirLines)
{
    struct Case {
        Json reply;
        Host host;
        std::vector<std::string> lines;
        // How many chats still need the text pasted by hand. It is kept as a number beside the
        // lines, and a refused value such as 1,000,001 leaves it at 0.
        std::int64_t copy;
    };
    const Case cases[] = {
        {{{"requested", 1}}, Host::codex, {"1개 연결 요청함 · 10분 안에 연결되지 않으면 목록에서 지웁니다"}, 0},
        {{{"requested", 1}}, Host::claude, {"1개 연결 요청함 · 5분 안에 그 채팅에 들어갑니다"}, 0},
        {{{"reattached", 1}, {"requested", 1}}, Host::codex, {"1개 다시 연결함 · 1개 연결 요청함"}, 0},
        {{{"reattached", 2}, {"removed", 3}}, Host::codex, {"2개 다시 연결함 · 3개 목록에서 지움"}, 0},
        {{{"copy", 1}}, Host::claude, {"남은 채팅 1개 · 그 채팅에 붙여 넣으면 다시 연결됩니다"}, 1},
        {{{"copy", 2}}, Host::claude, {"남은 채팅 2개 · 각 채팅에 붙여 넣으면 다시 연결됩니다"}, 2},
        {{{"requested", 1}, {"copy", 1}}, Host::codex,
         {"1개 연결 요청함 · 10분 안에 연결되지 않으면 목록에서 지웁니다",
          "남은 채팅 1개 · 그 채팅에 붙여 넣으면 다시 연결됩니다"},
         1},
        {Json::object(), Host::codex, {"다시 연결할 채팅이 없습니다"}, 0},
        {{{"requested", -1}, {"reattached", 1.5}, {"removed", false}, {"copy", 1'000'001}}, Host::codex,
         {"다시 연결할 채팅이 없습니다"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Result is filled in the order lines, time, copy, which differs from the order of the
        // fields in Case.
        EXPECT_EQ(ReceiverReattach::result(Reply(c.reply), c.host, t0), (ReceiverReattach::Result{c.lines, t0, c.copy}));
    }
    EXPECT_EQ(ReceiverReattach::result(std::unexpected(std::string("멈춤")), Host::codex, t0).lines,
              std::vector<std::string>{"하지 못했습니다 · 멈춤"});
}

// Notes and reattach results show from 1,000 ms before their own time until just under 20,000 ms
// after it. The wake-again line ends just under 8,000 ms and has no early limit in these rows: it
// still shows at -60,000.
TEST(ReceiverTrayActionResult, LinesStayOnShowForTheirDisplayTime)
{
    struct Case {
        const char* name;
        // Milliseconds from the result's time to now. A negative age means the result is stamped
        // later than the clock reads, as after the clock was set back.
        std::int64_t age;
        bool note;
        bool rewake;
        bool reattach;
    };
    const Case cases[] = {
        {"a second ahead", -1000, true, true, true},
        {"just over a second ahead", -1001, false, true, false},
        {"far ahead", -60'000, false, true, false},
        {"just made", 0, true, true, true},
        {"last moment of the wake-again line", 7999, true, true, true},
        {"end of the wake-again line", 8000, true, false, true},
        {"last moment of a note", 19'999, true, false, true},
        {"end of a note", 20'000, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t now = t0 + c.age;
        EXPECT_EQ(ReceiverTrayActionResult::shown(ReceiverTrayActionResult::Note{"x", false, t0}, now), c.note);
        EXPECT_EQ(ReceiverRewake::shown(ReceiverRewake::Result{"x", "x", t0}, now), c.rewake);
        EXPECT_EQ(ReceiverReattach::shown(ReceiverReattach::Result{{"x"}, t0, 0}, now), c.reattach);
    }
    // A working note has no display time: it still shows an hour later, and also an hour before
    // its own stamp, so something else has to replace it.
    EXPECT_TRUE(ReceiverTrayActionResult::shown(ReceiverTrayActionResult::working(t0), t0 + 3'600'000));
    EXPECT_TRUE(ReceiverTrayActionResult::shown(ReceiverTrayActionResult::working(t0), t0 - 3'600'000));
}

TEST(ReceiverTrayActions, EveryActionRunsItsOwnMember)
{
    using Kind = ReceiverTrayAction::Kind;
    std::vector<std::string> ran;
    // The name is captured by value because the parameter is gone once record returns; ran is
    // captured by reference so that all members write to the same list.
    auto record = [&ran](std::string name) {
        return [&ran, name] { ran.push_back(name); };
    };
    auto recordHost = [&ran](std::string name) {
        return [&ran, name](Host h) { ran.push_back(name + ":" + std::string(ReceiverConnectionWizard::rawValue(h))); };
    };
    // The five required members are filled by position: host, help, copy, open, quit. The three in
    // the middle and the last take no argument, so swapping two of them still compiles and only
    // the recorded names would show it.
    ReceiverTrayActions actions{recordHost("host"), record("help"), record("copy"), record("open"), record("quit")};
    actions.acknowledgeAttention = recordHost("acknowledge");
    actions.rewake = recordHost("rewake");
    actions.guide = recordHost("guide");
    actions.copyReload = record("copyReload");
    actions.dismissEnded = record("dismissEnded");
    actions.update = record("update");
    actions.detail = [&ran](const std::string& text) { ran.push_back("detail:" + text); };
    actions.reconnectLegacy = record("reconnectLegacy");
    // card takes an optional host, and "none" records a call without one.
    actions.card = [&ran](std::optional<Host> h) {
        ran.push_back("card:" + (h ? std::string(ReceiverConnectionWizard::rawValue(*h)) : std::string("none")));
    };
    actions.reattach = recordHost("reattach");
    actions.copyConnection = recordHost("copyConnection");
    // Kind::back has no member of its own: it runs card without a host, so its row expects the
    // same "card:none" as a card action with no host.
    const std::pair<ReceiverTrayAction, std::string> cases[] = {
        {ReceiverTrayAction::of(Kind::host, Host::claude), "host:claude"},
        {ReceiverTrayAction::of(Kind::acknowledgeAttention, Host::codex), "acknowledge:codex"},
        {ReceiverTrayAction::of(Kind::rewake, Host::codex), "rewake:codex"},
        {ReceiverTrayAction::of(Kind::guide, Host::claude), "guide:claude"},
        {ReceiverTrayAction::detail("긴 글"), "detail:긴 글"},
        {ReceiverTrayAction::of(Kind::card, Host::claude), "card:claude"},
        {ReceiverTrayAction::of(Kind::card), "card:none"},
        {ReceiverTrayAction::of(Kind::reattach, Host::codex), "reattach:codex"},
        {ReceiverTrayAction::of(Kind::copyConnection, Host::claude), "copyConnection:claude"},
        {ReceiverTrayAction::of(Kind::help), "help"},
        {ReceiverTrayAction::of(Kind::copy), "copy"},
        {ReceiverTrayAction::of(Kind::open), "open"},
        {ReceiverTrayAction::of(Kind::quit), "quit"},
        {ReceiverTrayAction::of(Kind::copyReload), "copyReload"},
        {ReceiverTrayAction::of(Kind::dismissEnded), "dismissEnded"},
        {ReceiverTrayAction::of(Kind::update), "update"},
        {ReceiverTrayAction::of(Kind::reconnectLegacy), "reconnectLegacy"},
        {ReceiverTrayAction::of(Kind::back), "card:none"},
    };
    for (const auto& [action, expected] : cases) {
        SCOPED_TRACE(expected);
        // Emptied before each action, so comparing the whole list proves that exactly one member
        // ran, with the right host or text.
        ran.clear();
        actions.perform(action);
        EXPECT_EQ(ran, std::vector<std::string>{expected});
    }
}

// Members beyond the required five may be left unset, and an action for one of them must then do
// nothing.
TEST(ReceiverTrayActions, ARecordWithOnlyTheFiveRequiredMembersIgnoresTheRest)
{
    using Kind = ReceiverTrayAction::Kind;
    int runs = 0;
    // All five raise the same counter, so a count of 0 at the end also shows that no action fell
    // back to one of the required members.
    ReceiverTrayActions actions{[&runs](Host) { ++runs; }, [&runs] { ++runs; }, [&runs] { ++runs; },
                                [&runs] { ++runs; }, [&runs] { ++runs; }};
    // These kinds are sent with a host, those in the next loop without one; back belongs there
    // because it depends on the unset card member.
    for (Kind kind : {Kind::acknowledgeAttention, Kind::rewake, Kind::guide, Kind::card, Kind::reattach,
                      Kind::copyConnection})
        actions.perform(ReceiverTrayAction::of(kind, Host::codex));
    for (Kind kind : {Kind::copyReload, Kind::dismissEnded, Kind::update, Kind::reconnectLegacy, Kind::back})
        actions.perform(ReceiverTrayAction::of(kind));
    actions.perform(ReceiverTrayAction::detail("x"));
    EXPECT_EQ(runs, 0);
    // Equality takes in the text of a detail action, not just its kind.
    EXPECT_NE(ReceiverTrayAction::detail("a"), ReceiverTrayAction::detail("b"));
    EXPECT_EQ(ReceiverTrayAction::of(Kind::rewake, Host::codex), ReceiverTrayAction::of(Kind::rewake, Host::codex));
}
