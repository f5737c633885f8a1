/*
 * Checks a small requirement language that is parsed into a list of clauses and then matched
 * against signing facts. The first two tests fix which texts parse and into what, with anything
 * outside the accepted forms refused as a whole. The last test takes two parsed requirements and
 * runs them over hand-filled signing records, so no signed file is needed.
 */
#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"

#include <gtest/gtest.h>

using Kind = CodeRequirement::Clause::Kind;

TEST(CodeRequirement, ParsesTheFormsTheSystemWrites)
{
    struct Case {
        const char* text;
        std::vector<CodeRequirement::Clause> clauses;
    };
    // Clauses are kept in the order of the text. An anchor clause carries an empty value, the
    // equals sign after identifier is optional, and tabs or outer spaces do not matter.
    const Case cases[] = {
        {"anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier \"com.anthropic.claude-code\"",
         {{Kind::anchorGeneric, ""}, {Kind::team, "Q6L2SF6YDW"}, {Kind::identifier, "com.anthropic.claude-code"}}},
        {"anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\"",
         {{Kind::anchorGeneric, ""}, {Kind::team, "2DC432GLL2"}}},
        {"identifier \"com.movra.desktop-receiver\"", {{Kind::identifier, "com.movra.desktop-receiver"}}},
        {"identifier = \"x\"", {{Kind::identifier, "x"}}},
        {"  anchor\tapple generic  ", {{Kind::anchorGeneric, ""}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        const auto requirement = CodeRequirement::parse(item.text);
        ASSERT_TRUE(requirement);
        // Compares the whole list, so an extra, missing or reordered clause fails as well.
        EXPECT_EQ(requirement->clauses(), item.clauses);
    }
}

TEST(CodeRequirement, RefusesEverythingElse)
{
    // These are near misses: "and" is the one joiner, with no "or", negation or brackets, and it
    // needs a clause on both sides. Values must be quoted, closed, non-empty and without escapes,
    // and the certificate form must name subject.OU and have its equals sign.
    for (const char* text : {
             "",
             "anchor apple",
             "anchor apple generic or identifier \"x\"",
             "anchor apple generic and",
             "and identifier \"x\"",
             "identifier x",
             "identifier \"\"",
             "identifier \"a\\\"b\"",
             "identifier \"unterminated",
             "certificate leaf[subject.CN] = \"T\"",
             "certificate leaf[subject.OU] \"T\"",
             "anchor trusted",
             "!identifier \"x\"",
             "(identifier \"x\")",
             "identifier \"x\" identifier \"y\"",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CodeRequirement::parse(text));
    }
}

TEST(CodeRequirement, EveryClauseMustHoldAndAdHocNeverSatisfies)
{
    // The first requirement has three clauses and the second just the identifier, so a record can
    // satisfy one and fail the other.
    const auto requirement = CodeRequirement::parse(
        "anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier \"com.anthropic.claude-code\"");
    const auto identifierOnly = CodeRequirement::parse("identifier \"com.anthropic.claude-code\"");
    ASSERT_TRUE(requirement && identifierOnly);
    struct Case {
        const char* name;
        TrustAnchors::Kind anchor;
        const char* team;
        const char* identifier;
        // The expected answers: full for the three-clause requirement, byIdentifier for the single
        // clause.
        bool full;
        bool byIdentifier;
    };
    // With another team the identifier alone still holds, giving false and true. Identifiers are
    // compared in full: one that is shorter, or has a trailing 2, fails both. The ad-hoc row has
    // the right identifier and still fails the single clause, which names no anchor, so the
    // refusal is not tied to an anchor clause. Both the testVendor and the product kinds meet the
    // generic anchor.
    const Case cases[] = {
        {"vendor build", TrustAnchors::Kind::testVendor, "Q6L2SF6YDW", "com.anthropic.claude-code", true, true},
        {"other team", TrustAnchors::Kind::testVendor, "2DC432GLL2", "com.anthropic.claude-code", false, true},
        {"other identifier", TrustAnchors::Kind::testVendor, "Q6L2SF6YDW", "com.anthropic.claude", false, false},
        {"identifier prefix", TrustAnchors::Kind::testVendor, "Q6L2SF6YDW", "com.anthropic.claude-code2", false, false},
        {"ad-hoc", TrustAnchors::Kind::adhoc, "", "com.anthropic.claude-code", false, false},
        {"product key", TrustAnchors::Kind::product, "Q6L2SF6YDW", "com.anthropic.claude-code", true, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        CodeSigningInformation information;
        information.anchor = item.anchor;
        information.team = item.team;
        information.identifier = item.identifier;
        EXPECT_EQ(requirement->satisfiedBy(information), item.full);
        EXPECT_EQ(identifierOnly->satisfiedBy(information), item.byIdentifier);
    }
}
