/*
 * Checks the connection wizard's fixed vocabulary: hosts, steps, copy purposes, actions and strict
 * JSON booleans. Raw values serve as identifiers and must match to the letter, while titles are
 * display text. A raw value that names nothing is expected to give an empty optional, not a
 * fallback. The tests share no state, so their order does not matter.
 */
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace ReceiverConnectionWizard;
using Json = nlohmann::json;

TEST(WizardVocabulary, HostRawValuesAreExactAndCaseSensitive)
{
    struct Case { const char* raw; std::optional<Host> expected; };
    const Case cases[] = {
        {"codex", Host::codex}, {"claude", Host::claude}, {"Codex", std::nullopt},
        {" codex", std::nullopt}, {"codex ", std::nullopt}, {"CLAUDE", std::nullopt},
        {"", std::nullopt},
    };
    // Lookup neither trims nor folds case, so " codex" and "CLAUDE" both miss, and the empty
    // string is an ordinary miss.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(hostFromRawValue(c.raw), c.expected);
    }
    EXPECT_EQ(title(Host::claude), "Claude Code");
    EXPECT_EQ(title(Host::codex), "Codex");
    ASSERT_EQ(allHosts.size(), 2u);
    EXPECT_EQ(allHosts[0], Host::codex);
    for (Host host : allHosts)
        EXPECT_EQ(hostFromRawValue(rawValue(host)), host);
}

TEST(WizardVocabulary, ConnectionListURLNamesTheHostPage)
{
    EXPECT_EQ(connectionListURL(Host::claude, "movra-receiver-prod"),
              "movra-receiver-prod://connections-claude");
    EXPECT_EQ(connectionListURL(Host::codex, "movra-desktop-receiver"),
              "movra-desktop-receiver://connections-codex");
}

TEST(WizardVocabulary, StepRawValuesCoverZeroToFiveOnly)
{
    EXPECT_EQ(stepFromRawValue(-1), std::nullopt);
    EXPECT_EQ(stepFromRawValue(0), Step::mac);
    EXPECT_EQ(stepFromRawValue(5), Step::verify);
    EXPECT_EQ(stepFromRawValue(6), std::nullopt);
    // Index i is compared with the raw value of entry i, so allSteps must stay sorted by raw
    // value, starting at 0 and without gaps.
    for (std::size_t i = 0; i < allSteps.size(); ++i)
        EXPECT_EQ(rawValue(allSteps[i]), static_cast<int>(i));
    EXPECT_EQ(title(Step::plugin), "Claude 연결 준비");
    EXPECT_EQ(title(Step::chat), "현재 채팅·채널 연결");
    EXPECT_EQ(title(Step::mcp), "movra MCP 연결");
}

TEST(WizardVocabulary, StandardFlowLeavesOutThePreparationStep)
{
    // The flag adds just the plugin step, between ai and mcp; the other five keep their order in
    // both flows.
    const std::vector<Step> standard = flowSteps(false);
    EXPECT_EQ(standard, (std::vector<Step>{Step::mac, Step::ai, Step::mcp, Step::chat, Step::verify}));
    EXPECT_EQ(flowSteps(true), (std::vector<Step>{Step::mac, Step::ai, Step::plugin, Step::mcp,
                                                  Step::chat, Step::verify}));
}

TEST(WizardVocabulary, CopyPurposeShiftCountsOnlyTheSign)
{
    struct Case { CopyPurpose from; std::int64_t offset; CopyPurpose expected; };
    // The cycle runs updateProfile, newChat, mcp and back to updateProfile. Zero and positive
    // offsets move one place forward whatever their size, negative ones one place back: mcp by 7
    // gives updateProfile, just as by 1. INT64_MIN has no positive counterpart, so an
    // implementation that negated the offset would overflow.
    const Case cases[] = {
        {CopyPurpose::updateProfile, 0, CopyPurpose::newChat},
        {CopyPurpose::newChat, 0, CopyPurpose::mcp},
        {CopyPurpose::newChat, -1, CopyPurpose::updateProfile},
        {CopyPurpose::newChat, -5, CopyPurpose::updateProfile},
        {CopyPurpose::mcp, 1, CopyPurpose::updateProfile},
        {CopyPurpose::mcp, 7, CopyPurpose::updateProfile},
        {CopyPurpose::mcp, -1, CopyPurpose::newChat},
        {CopyPurpose::mcp, INT64_MIN, CopyPurpose::newChat},
        {CopyPurpose::updateProfile, INT64_MAX, CopyPurpose::newChat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.from)) + " by " + std::to_string(c.offset));
        EXPECT_EQ(shifted(c.from, c.offset), c.expected);
    }
    EXPECT_EQ(copyPurposeFromRawValue("updateProfile"), CopyPurpose::updateProfile);
    EXPECT_EQ(copyPurposeFromRawValue("UpdateProfile"), std::nullopt);
    EXPECT_EQ(title(CopyPurpose::mcp), "모브라 처음 연결");
}

TEST(WizardVocabulary, ActionRawValueIgnoresTheCarriedValue)
{
    EXPECT_EQ(Action::hostConnections(Host::claude).rawValue(), "hostConnections");
    EXPECT_EQ(Action::selectInvocation("아무 문장").rawValue(), "selectInvocation");
    EXPECT_EQ(Action::installOfficialCLI().rawValue(), "installOfficialCLI");
    EXPECT_EQ(Action::copyMCPPrompt().rawValue(), "copyMCPPrompt");
    EXPECT_EQ(Action::hostConnections(Host::claude).host(), Host::claude);
    // An action that carries nothing answers host() with an empty optional but text() with a null
    // pointer, so callers must test text() before dereferencing it.
    EXPECT_EQ(Action::next().host(), std::nullopt);
    EXPECT_EQ(Action::next().text(), nullptr);
}

TEST(WizardVocabulary, ActionsCompareByCaseAndCarriedValue)
{
    const Action first = Action::copyInvocation("A");
    const Action second = Action::copyInvocation("B");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Action::copyInvocation("A"));
    EXPECT_NE(Action::selectInvocation("A"), first);
    EXPECT_NE(Action::hostConnections(Host::codex), Action::hostConnections(Host::claude));
    EXPECT_NE(Action::codex(), Action::claude());

    // A control's id is the case name of its action, so these two share an id although their
    // actions differ. Code that keys on id() cannot tell them apart.
    const Control a{first, "복사", true, std::nullopt, false};
    const Control b{second, "복사", true, std::nullopt, false};
    EXPECT_EQ(a.id(), "copyInvocation");
    EXPECT_EQ(a.id(), b.id());

    // Six values go in and copyInvocation with "A" is there twice, which leaves five. Equal
    // actions must also hash alike, or the duplicate could survive.
    std::unordered_set<Action> set{first, second, Action::copyInvocation("A"),
                                   Action::hostConnections(Host::codex),
                                   Action::hostConnections(Host::claude), Action::next()};
    EXPECT_EQ(set.size(), 5u);
}

TEST(WizardVocabulary, ActionRawValuesAreDistinctCaseNames)
{
    std::unordered_set<std::string_view> names;
    // The cast relies on the cases being numbered from 0 to caseCount - 1. Two cases sharing a
    // name would leave the set smaller than caseCount.
    for (std::size_t i = 0; i < Action::caseCount; ++i)
        names.insert(rawValue(static_cast<Action::Case>(i)));
    EXPECT_EQ(names.size(), Action::caseCount);
    EXPECT_EQ(rawValue(Action::Case::finish), "finish");
    EXPECT_EQ(rawValue(Action::Case::selectInvocation), "selectInvocation");
}

TEST(WizardVocabulary, ExactBoolIsTrueOnlyForJsonTrue)
{
    struct Case { const char* name; std::optional<Json> value; bool expected; };
    const Case cases[] = {
        {"true", Json(true), true},     {"false", Json(false), false},
        {"1", Json(1), false},          {"1.0", Json(1.0), false},
        {"text true", Json("true"), false}, {"null", Json(nullptr), false},
        {"array", Json::array({true}), false}, {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing value is passed as a null pointer, which has to read as false just like a
        // value of the wrong type.
        EXPECT_EQ(exactBool(c.value ? &*c.value : nullptr), c.expected);
    }
}
