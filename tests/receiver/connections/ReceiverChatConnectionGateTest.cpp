/*
 * Checks the conditions under which a connection list may be shown and its texts offered for
 * copying. An account and its management record yield a scope, a recorded reading is filtered by
 * readiness and age, and the filtered reading then decides which sentences and connect phrases
 * count as offered. The filter's result feeds the later checks, so a stale reading offers nothing.
 */
#include "receiver/connections/ReceiverChatConnectionGate.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ReceiverChatConnectionGate;
using Json = nlohmann::json;

namespace {

constexpr std::int64_t t0 = 1'800'000'000'000;

// The identifier, the receiving flag and the inbox are the parts the tests vary; the rest is fixed
// filler.
ChatConnections::Connection chat(std::int64_t id, bool receiving, std::optional<std::string> inboxId)
{
    ChatConnections::Connection c;
    c.id = id;
    c.host = Host::claude;
    c.accountName = "모브라";
    c.receiving = receiving;
    c.responsibilities = {{"#help", "배포", "d", true}};
    if (inboxId) c.inbox = ChatConnections::Inbox{*inboxId, "#help", std::nullopt};
    return c;
}

ChatConnections record()
{
    ChatConnections value;
    value.available = true;
    value.observedAtMs = static_cast<double>(t0);
    // Each chat covers one combination: receiving with an inbox, not receiving but with an inbox,
    // and receiving without an inbox.
    value.connections = {chat(0, true, "in-1"), chat(1, false, "in-2"), chat(2, true, std::nullopt)};
    return value;
}

// Stands in for the real phrase builder. It knows a single endpoint and puts the inbox identifier
// into the text, so a match shows which inbox the phrase was rebuilt from.
const ConnectPhrase phrase = [](const ChatConnections::Inbox& inbox, const std::vector<ChatConnections::Responsibility>&,
                                std::string_view endpoint) -> std::optional<std::string> {
    if (endpoint != "https://mcp") return std::nullopt;
    return "take over " + inbox.id;
};

} // namespace

TEST(ChatConnectionGate, ScopeNeedsEveryAccountConditionAndMatchingGenerations)
{
    // The generation appears twice, and a scope is given when both copies are equal strings.
    const Json management = {{"accountGeneration", "g-7"}, {"policy", {{"accountGeneration", "g-7"}}}};
    struct Case {
        const char* name;
        std::function<void(Account&, Json&)> edit;
        std::optional<std::string> scope;
    };
    const Case cases[] = {
        {"all conditions hold", [](Account&, Json&) {}, "g-7"},
        {"signed out", [](Account& a, Json&) { a.signedIn = false; }, std::nullopt},
        {"app account differs", [](Account& a, Json&) { a.appAccountMatch = false; }, std::nullopt},
        {"not connected", [](Account& a, Json&) { a.appAccountState = "pending"; }, std::nullopt},
        {"policy invalid", [](Account& a, Json&) { a.policyValid = false; }, std::nullopt},
        {"policy generation differs", [](Account&, Json& m) { m["policy"]["accountGeneration"] = "g-8"; },
         std::nullopt},
        {"policy generation a number", [](Account&, Json& m) { m["policy"]["accountGeneration"] = 7; }, std::nullopt},
        {"policy missing", [](Account&, Json& m) { m.erase("policy"); }, std::nullopt},
        {"management generation missing", [](Account&, Json& m) { m.erase("accountGeneration"); }, std::nullopt},
        {"management not an object", [](Account&, Json& m) { m = Json::array(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, because the account points at this object and the edit
        // changes it in place.
        Json m = management;
        Account account{true, true, "connected", true, &m};
        c.edit(account, m);
        EXPECT_EQ(connectionListScope(account), c.scope);
    }
    // With no management record at all there is no scope either.
    EXPECT_FALSE(connectionListScope(Account{true, true, "connected", true, nullptr}));
}

TEST(ChatConnectionGate, VisibleRecordNeedsAReadyMacAndFreshness)
{
    // A reading is still visible at an age of exactly 5000 ms and gone at 5001. One dated 1001 ms
    // in the future is refused as well, which covers a clock that has moved back.
    EXPECT_TRUE(visibleChatConnections(record(), true, t0 + 5000).available);
    EXPECT_FALSE(visibleChatConnections(record(), true, t0 + 5001).available);
    EXPECT_FALSE(visibleChatConnections(record(), true, t0 - 1001).available);
    EXPECT_FALSE(visibleChatConnections(record(), false, t0).available);
    EXPECT_EQ(visibleChatConnections(record(), true, t0).connections, record().connections);
}

TEST(ChatConnectionGate, ListKeys)
{
    EXPECT_EQ(listKey(std::nullopt), "all");
    EXPECT_EQ(listKey(Host::codex), "codex");
    EXPECT_EQ(listKey(Host::claude), "claude");
}

TEST(ChatConnectionGate, OnlyTextsRebuiltFromTheVisibleRecordAreOffered)
{
    const auto visible = visibleChatConnections(record(), true, t0);
    const auto sentences = offeredInvocations(visible);
    // Sentences follow the receiving flag, not the inbox: chats 0 and 2 supply them, although chat
    // 2 has no inbox.
    ASSERT_EQ(sentences.size(), 2u) << "the chat that stopped receiving offers nothing";
    EXPECT_EQ(sentences[0], record().connections[0].invocations().at(0));
    EXPECT_EQ(sentences[1], record().connections[2].invocations().at(0));
    EXPECT_TRUE(offeredInvocations(visibleChatConnections(record(), false, t0)).empty());

    struct Case {
        const char* name;
        ChatConnections visible;
        std::string text;
        std::string endpoint;
        bool offered;
    };
    // A phrase is accepted when it can be rebuilt from an inbox in the visible reading. Unlike the
    // sentences, this does not ask whether the chat is receiving, so "in-2" passes while "in-9"
    // does not.
    const Case cases[] = {
        {"current inbox", visible, "take over in-1", "https://mcp", true},
        {"inbox of a chat not receiving", visible, "take over in-2", "https://mcp", true},
        {"inbox the reading no longer has", visible, "take over in-9", "https://mcp", false},
        {"unknown endpoint", visible, "take over in-1", "https://other", false},
        {"stale reading", visibleChatConnections(record(), true, t0 + 5001), "take over in-1", "https://mcp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offersConnectPhrase(c.visible, c.text, c.endpoint, phrase), c.offered);
    }
    // Without a phrase builder nothing can be rebuilt, so nothing is offered.
    EXPECT_FALSE(offersConnectPhrase(visible, "take over in-1", "https://mcp", nullptr));
}
