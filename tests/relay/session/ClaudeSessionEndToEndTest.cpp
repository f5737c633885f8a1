// A Claude Code session through the real executables of the assembled
// receiver bundle: the engine stand-in starts the receiver executable in its
// relay mode, the launcher starts the bundle's bridge, and RPC children of the
// engine (the receiver executable again, in its rpc mode) submit requests.

#include "SessionHarness.h"
#include "relay/trust/ClaudeEngineTrust.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using SessionHarness::Json;
using SessionHarness::Process;
namespace Frames = ClaudeSessionFrames;
namespace fs = std::filesystem;

// Sixty-four lower-case hex digits. The bridge takes this form; the slot test below shows it
// refusing sixty-four upper-case letters, and this same text one digit short.
const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Pads the decimal number with zeros to 48 characters: id(12) is 46 zeros and then "12". Different
// numbers give different ids, so an ack can be matched to the one frame it answers.
std::string id(int n)
{
    std::string text = std::to_string(n);
    return std::string(48 - text.size(), '0') + text;
}

// The frame that makes the relay eligible for RPC: the same reply is refused before it and
// forwarded after it. Its lease is the default one in replyInput, so keep the two equal.
Json ready(int n)
{
    return {{"type", "ready"},       {"request_id", id(n)}, {"session_id", SessionHarness::sessionID()},
            {"instance_id", SessionHarness::instanceID()}, {"context_id", "ctx-1"}, {"lease", "lease-1"},
            {"receiving", true}};
}

// The request id and the event id both come from n, so a second event(2) is an exact repeat of the
// first, while event(3) is new. The body is not ASCII, so the comparisons also cover how text
// survives the trip.
Json event(int n)
{
    return {{"type", "event"}, {"request_id", id(n)}, {"event_id", "ev-" + std::to_string(n)}, {"dispatch_id", "d-1"},
            {"body", "안녕하세요"}, {"reply_allowed", true}, {"automatic_response", false}};
}

// Answers event(2): "ev-2" and "d-1" are the ids that event builds. A changed id scheme there has
// to be followed here.
Json replyInput(const std::string& lease = "lease-1")
{
    return {{"version", 1}, {"operation", "reply"}, {"session_id", SessionHarness::sessionID()}, {"lease", lease},
            {"reply", {{"event_id", "ev-2"}, {"dispatch_id", "d-1"}, {"body", "답장"}}}};
}

Json relayLine(const Json& reported) { return Json::parse(reported.at("relay-out").get<std::string>(), nullptr, false); }
Json bridgeLine(const Json& reported) { return Json::parse(reported.at("from-bridge").get<std::string>(), nullptr, false); }

// Programs and home are prepared once for the whole suite, and each test begins from a fresh state
// directory. The setup stops at the first obstacle, so installation_ is set only when missing_ and
// skip_ are both empty; SetUp has to look at those two before anything uses stage().
class ClaudeSessionEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        missing_ = SessionHarness::missingPrograms(SESSION_BUNDLE);
        if (missing_) return;
        skip_ = SessionHarness::isolateHome();
        if (skip_) return;
        installation_ = std::make_unique<SessionHarness::Installation>(SessionHarness::Programs{
            .engine = SESSION_ENGINE, .bundle = SESSION_BUNDLE, .launcher = SESSION_LAUNCHER});
    }
    static void TearDownTestSuite()
    {
        // Undoes the setup in reverse order. This also runs after a setup that stopped early, when
        // there is no installation to reset.
        installation_.reset();
        SessionHarness::releaseHome();
    }

    void SetUp() override
    {
        // Programs that were not built are a failure, while a machine that cannot isolate the home
        // is a skip. The same reason counts as lacking root for an ordinary user and as lacking
        // the machine for root, whom more rights would not help.
        ASSERT_FALSE(missing_.has_value()) << *missing_;
        if (skip_ && ::geteuid() != 0) MOVRA_SKIP_LACKING(root) << *skip_;
        if (skip_) MOVRA_SKIP_LACKING(machine) << *skip_;
        installation_->freshState();
    }

    SessionHarness::Installation& stage() { return *installation_; }

    std::unique_ptr<Process> engine(bool waits = false)
    {
        auto process = std::make_unique<Process>(std::vector<std::string>{
            stage().engine, stage().receiver, stage().state, SessionHarness::metadata(waits).dump()});
        EXPECT_TRUE(process->next("relay-pid").has_value());
        return process;
    }

    // Always hands over the good challenge, with any extra arguments after it. It waits for
    // nothing; tests that need a bad challenge start the launcher themselves.
    std::unique_ptr<Process> launcher(const std::string& socket, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments{stage().launcher, stage().bridge, socket, challenge};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(arguments);
    }

    // The engine stand-in's verified identity, as the relay and bridge see it.
    std::string engineInstance(pid_t enginePid)
    {
        auto host = ClaudeEngineTrust::engine(enginePid);
        EXPECT_TRUE(host.has_value());
        // The failure is already recorded above; the empty text only avoids reading an empty
        // optional.
        return host ? host->instance() : std::string();
    }

    // Static because the suite's setup has no fixture object, and GoogleTest makes a new one for
    // each test.
    static inline std::optional<std::string> missing_;
    static inline std::optional<std::string> skip_;
    static inline std::unique_ptr<SessionHarness::Installation> installation_;
};

// One session from start to end, and the order matters: the refused RPC has to come before ready,
// the repeated event before event(3), and the bridge's death last, since the relay goes with it.
TEST_F(ClaudeSessionEndToEndTest, HandshakeEventsRPCAndTheBridgesEnd)
{
    auto claude = engine();
    const auto socket = stage().socket();
    ASSERT_TRUE(socket.has_value());

    auto service = launcher(*socket);
    const auto bridgePid = service->next("bridge-pid");
    ASSERT_TRUE(bridgePid.has_value());
    const auto proof = service->next("proof");
    ASSERT_TRUE(proof.has_value());
    // The socket file appears at bind and takes its mode before the relay
    // listens: once the bridge got through, the mode is final.
    EXPECT_EQ(fs::status(*socket).permissions(), fs::perms(0600));
    ASSERT_TRUE((*proof)["proof"].is_string()) << proof->dump();
    const std::string proofText = (*proof)["proof"].get<std::string>();
    // Checked on the raw text, because the JSON parser skips trailing white space and would not
    // notice a missing line end.
    EXPECT_EQ(proofText.back(), '\n');
    const auto accepted = Frames::acceptProof(
        Json::parse(proofText),
        {.hostInstance = engineInstance(claude->pid()), .challenge = challenge, .engineVersion = "2.1.328"});
    ASSERT_TRUE(accepted.has_value()) << proofText;
    EXPECT_EQ(accepted->sessionID, SessionHarness::sessionID());

    // Not receiving yet: no relay is eligible, so the RPC child finds none.
    claude->send("rpc " + replyInput().dump());
    auto refused = claude->next("rpc-exit");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["rpc-exit"], 2);
    EXPECT_EQ(Json::parse((*refused)["stdout"].get<std::string>()), Frames::failure("HOST_PROOF_UNAVAILABLE"));
    EXPECT_EQ((*refused)["stderr"], "HOST_PROOF_UNAVAILABLE\n");

    service->send(ready(1).dump());
    service->send(event(2).dump());
    service->send(event(2).dump());
    // Three frames give three acks: a repeat is acknowledged again even though it is not delivered
    // again.
    for (const auto& expected : {Frames::ack(id(1)), Frames::ack(id(2)), Frames::ack(id(2))}) {
        const auto ack = service->next("from-bridge");
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(bridgeLine(*ack), expected);
    }
    for (const auto& expected : {ready(1), event(2)}) {
        const auto delivered = claude->next("relay-out");
        ASSERT_TRUE(delivered.has_value());
        EXPECT_EQ(relayLine(*delivered), expected);
    }

    claude->send("rpc " + replyInput().dump());
    const auto forwarded = service->next("from-bridge");
    ASSERT_TRUE(forwarded.has_value());
    // The request id is not the test's to choose. It is read from the forwarded frame and sent
    // back in the result, which ties the answer to the RPC child that waits for it.
    const Json rpcFrame = bridgeLine(*forwarded);
    EXPECT_EQ(rpcFrame["type"], "rpc");
    EXPECT_EQ(rpcFrame["input"], replyInput());
    service->send(Json{{"type", "rpc-result"}, {"request_id", rpcFrame["request_id"]}, {"result", {{"status", "success"}}}}.dump());
    const auto answered = claude->next("rpc-exit");
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["rpc-exit"], 0);
    // The child prints the bare result object as one line, without the type and request id that
    // wrapped it.
    EXPECT_EQ((*answered)["stdout"], "{\"status\":\"success\"}\n");
    EXPECT_EQ((*answered)["stderr"], "");

    // A second bridge is refused and learns nothing; the first goes on.
    {
        // Lives only in this block, so the second launcher is gone before the first bridge is
        // tried again.
        auto second = launcher(*socket);
        const auto secondProof = second->next("proof");
        ASSERT_TRUE(secondProof.has_value());
        EXPECT_TRUE((*secondProof)["proof"].is_null());
        const auto exit = second->next("bridge-exit");
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ((*exit)["bridge-exit"], 2);
        // Searched for rather than compared whole, so other text on standard error does not fail
        // this case.
        EXPECT_NE((*exit)["stderr"].get<std::string>().find("HOST_PROOF_UNAVAILABLE\n"), std::string::npos);
    }
    service->send(event(3).dump());
    const auto third = service->next("from-bridge");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(bridgeLine(*third), Frames::ack(id(3)));
    // The relay writes to Claude Code in order: the line after the first
    // event(2) shows that its copy never went out.
    const auto next = claude->next("relay-out");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(relayLine(*next), event(3)) << "the repeated event must reach Claude Code once";

    // The bridge dies: the relay ends with it and takes its socket file along.
    ::kill((*bridgePid)["bridge-pid"].get<pid_t>(), SIGKILL);
    const auto relayExit = claude->next("relay-exit");
    ASSERT_TRUE(relayExit.has_value());
    EXPECT_EQ((*relayExit)["relay-exit"], 0);
    // Looks at the path itself without following links, so even a dangling link left there would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*socket)));
}

// The first status carries the wait notice, and the bridge's arrival brings a second without it.
// An RPC is then left unanswered on purpose, so that termination finds a client whose request has
// already gone out.
TEST_F(ClaudeSessionEndToEndTest, WaitNoticeThenTerminationAnswersPendingClientsUncertain)
{
    auto claude = engine(/*waits=*/true);
    const auto socket = stage().socket();
    ASSERT_TRUE(socket.has_value());
    const auto notice = claude->next("relay-out");
    ASSERT_TRUE(notice.has_value());
    const Json noticeFrame = relayLine(*notice);
    EXPECT_EQ(noticeFrame["type"], "status");
    EXPECT_EQ(noticeFrame["receiving"], false);
    EXPECT_TRUE(noticeFrame.contains("wait")) << noticeFrame.dump();

    auto service = launcher(*socket);
    ASSERT_TRUE(service->next("proof").has_value());
    const auto taken = claude->next("relay-out");
    ASSERT_TRUE(taken.has_value());
    const Json takenFrame = relayLine(*taken);
    // Compares the whole frame, so a leftover "wait" would fail it. The id is copied from the
    // frame because the test cannot know it beforehand.
    EXPECT_EQ(takenFrame, (Json{{"type", "status"}, {"request_id", takenFrame["request_id"]}, {"receiving", false}}));

    service->send(ready(1).dump());
    // Takes the ack of ready(1) off the queue. Without this the next line from the bridge would be
    // that ack and not the RPC, and the RPC might be sent before the relay is eligible.
    ASSERT_TRUE(service->next("from-bridge").has_value());
    claude->send("rpc " + replyInput().dump());
    // The request has to reach the service before the termination: only then is its outcome
    // unknown, rather than refused outright.
    const auto forwarded = service->next("from-bridge");
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(bridgeLine(*forwarded)["type"], "rpc");

    // Someone else's file in the same folder must outlive the relay.
    const std::string other = stage().socketDirectory + "/" + std::string(32, 'e') + ".sock";
    std::ofstream(other) << "not ours";

    claude->send("term");
    const auto uncertain = claude->next("rpc-exit");
    ASSERT_TRUE(uncertain.has_value());
    EXPECT_EQ((*uncertain)["rpc-exit"], 2);
    EXPECT_EQ(Json::parse((*uncertain)["stdout"].get<std::string>()), Frames::failure("DELIVERY_UNCERTAIN"));
    const auto relayExit = claude->next("relay-exit");
    ASSERT_TRUE(relayExit.has_value());
    EXPECT_EQ((*relayExit)["relay-exit"], 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(*socket)));
    EXPECT_TRUE(fs::is_regular_file(other));
    const auto bridgeExit = service->next("bridge-exit");
    ASSERT_TRUE(bridgeExit.has_value());
    // A bridge whose session had begun ends with 0 when the relay goes; the bridges that fail
    // before a session end with 2.
    EXPECT_EQ((*bridgeExit)["bridge-exit"], 0);
}

// One engine serves every case, so a failed bridge that took the slot would make the last, proper
// one fail.
TEST_F(ClaudeSessionEndToEndTest, BridgesThatFailBeforeConnectingLeaveTheSlotEmpty)
{
    auto claude = engine();
    const auto socket = stage().socket();
    ASSERT_TRUE(socket.has_value());
    // The descriptors the launcher leaves out, one at a time. The proof goes out on 3.
    for (const char* missing : {"3", "4"}) {
        SCOPED_TRACE(missing);
        auto service = launcher(*socket, {"--without", missing});
        const auto proof = service->next("proof");
        ASSERT_TRUE(proof.has_value());
        EXPECT_TRUE((*proof)["proof"].is_null());
        const auto exit = service->next("bridge-exit");
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ((*exit)["bridge-exit"], 2);
        EXPECT_EQ((*exit)["stderr"], "HOST_PROOF_UNAVAILABLE\n");
    }
    // A challenge the bridge does not accept: nothing is connected.
    for (const std::string& bad : {std::string(64, 'A'), challenge.substr(1)}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> arguments{stage().launcher, stage().bridge, *socket, bad};
        Process service(arguments);
        const auto exit = service.next("bridge-exit");
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ((*exit)["bridge-exit"], 2);
        EXPECT_EQ((*exit)["stderr"], "HOST_PROOF_UNAVAILABLE\n");
    }
    // Arguments other than exactly "--socket" and a path.
    for (const std::string& arguments : {std::string("--socket"), "--socket " + *socket + " extra", "--socket=" + *socket}) {
        SCOPED_TRACE(arguments);
        // $1 is unquoted so that the shell splits it: "--socket PATH extra" becomes three
        // arguments. This needs a socket path without spaces. Descriptors 3 and 4 are opened so
        // that only the arguments are wrong. Standard error is redirected before standard output,
        // so it alone is captured, and the substitution drops its final newline.
        Process bridge({"/bin/sh", "-c",
                        "code=$(\"$0\" $1 2>&1 >/dev/null </dev/null 3>/dev/null 4</dev/null); "
                        "printf '{\"status\":%d,\"stderr\":\"%s\"}\\n' $? \"$code\"",
                        stage().bridge, arguments});
        const auto status = bridge.next("status");
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ((*status)["status"], 2);
        EXPECT_EQ((*status)["stderr"], "HOST_UNSUPPORTED");
    }
    // None of them took the slot: a proper bridge still can.
    auto service = launcher(*socket);
    const auto proof = service->next("proof");
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE((*proof)["proof"].is_string());
}

TEST_F(ClaudeSessionEndToEndTest, TheBridgeKeepsItsWriteDeadlinesWhenAReaderStalls)
{
    // Waits 90 seconds, longer than the 60 allowed, so a slow bridge still reports its time. The
    // lower bound shows that the bridge waited for its reader instead of failing at once. A failed
    // ASSERT leaves only this lambda, and the test goes on to its next case.
    const auto ended = [&](Process& service, int status) {
        const auto exit = service.next("bridge-exit", 90s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ((*exit)["bridge-exit"], status);
        EXPECT_GE((*exit)["seconds"].get<double>(), 4.5);
        // A safety net: a write without its deadline would never end at all.
        EXPECT_LT((*exit)["seconds"].get<double>(), 60.0);
    };
    const auto stalled = [&](const std::string& socket, std::vector<std::string> extra, int status) {
        ended(*launcher(socket, extra), status);
    };
    // This bridge never reaches a relay: it waits out its deadline beside the next case.
    auto failing = launcher("/tmp/none.sock", {"--stall", "error", "--without", "4"});
    {
        SCOPED_TRACE("descriptor 3 full: the proof cannot be handed over");
        auto claude = engine();
        const auto socket = stage().socket();
        ASSERT_TRUE(socket.has_value());
        stalled(*socket, {"--stall", "proof"}, 2);
        // The relay had answered this bridge's challenge: it ends with it.
        EXPECT_TRUE(claude->next("relay-exit").has_value());
    }
    {
        SCOPED_TRACE("standard error full while reporting a failure");
        // Started before the previous case, so much of its wait has already passed; the seconds
        // checked are those in its own report.
        ended(*failing, 2);
    }
    {
        SCOPED_TRACE("the receiver service stops reading the session");
        // The first case's engine has used this state already, so the new relay begins from a
        // clean one and socket() cannot find an old path.
        stage().freshState();
        auto claude = engine();
        const auto socket = stage().socket();
        ASSERT_TRUE(socket.has_value());
        // Status 0, unlike the two cases above: the proof was handed over, so the stall ends a
        // running session rather than a failed start.
        stalled(*socket, {"--stall", "output", "--push", "20000", "1024", ready(1).dump()}, 0);
        const auto relayExit = claude->next("relay-exit");
        ASSERT_TRUE(relayExit.has_value());
        EXPECT_EQ((*relayExit)["relay-exit"], 0);
    }
}

TEST_F(ClaudeSessionEndToEndTest, RelayModesRefuseAParentThatIsNoEngine)
{
    // Started by this test rather than by an engine.
    for (const char* mode : {"--claude-session-relay-watch", "--claude-session-relay-rpc"}) {
        SCOPED_TRACE(mode);
        // The shell stands where an engine should be as the parent. Only standard error is
        // captured, and the substitution strips its newline, hence the bare code expected below.
        Process relay({"/bin/sh", "-c",
                       "code=$(\"$0\" \"$1\" --state-directory \"$2\" 2>&1 >/dev/null </dev/null); "
                       "printf '{\"status\":%d,\"stderr\":\"%s\"}\\n' $? \"$code\"",
                       stage().receiver, mode, stage().state});
        const auto status = relay.next("status");
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ((*status)["status"], 2);
        EXPECT_EQ((*status)["stderr"], "HOST_UNSUPPORTED");
    }
}

// The stand-in engine is signed with the test vendor key, which the test
// bundle trusts (every session above). The product bundle trusts the product
// key only: the same engine starting the product's receiver is refused at the
// engine check and no relay socket appears.
TEST_F(ClaudeSessionEndToEndTest, TheProductBundleRefusesAnEngineSignedWithTheTestKey)
{
    const std::string productReceiver = std::string(PRODUCT_BUNDLE) + "/Contents/MacOS/MovraDesktopReceiver";
    ASSERT_TRUE(fs::exists(productReceiver));
    // Resolves links on both sides. Were the two paths the same file, the refusal below would say
    // nothing about the product's key.
    ASSERT_NE(fs::canonical(productReceiver), fs::canonical(stage().receiver));

    // Started directly because engine() always uses the test bundle's receiver.
    Process claude({stage().engine, productReceiver, stage().state, SessionHarness::metadata(false).dump()});
    ASSERT_TRUE(claude.next("relay-pid").has_value());
    const auto relayExit = claude.next("relay-exit");
    ASSERT_TRUE(relayExit.has_value());
    EXPECT_EQ((*relayExit)["relay-exit"], 2);
    EXPECT_EQ((*relayExit)["stderr"], "HOST_PROOF_UNAVAILABLE\n");
    // A short wait is enough: the relay has already exited, so it can no longer create a socket.
    EXPECT_FALSE(stage().socket(200ms).has_value());
}

} // namespace
