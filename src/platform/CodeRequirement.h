#pragma once

// Code requirements in the forms this system writes, in the original grammar:
//   anchor apple generic
//   certificate leaf[subject.OU] = "TEAM"
//   identifier "ID"            (also: identifier = "ID")
// joined by "and". "anchor apple generic" is met by a signature from any
// compiled-in trust anchor. Every requirement, whatever its clauses, demands a
// signature by a trust anchor: ad-hoc and unsigned code never meet one.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct CodeSigningInformation;

class CodeRequirement final {
public:
    enum class Error { syntax };

    struct Clause {
        enum class Kind { anchorGeneric, team, identifier };
        Kind kind;
        std::string value;
        bool operator==(const Clause&) const = default;
    };

    static std::expected<CodeRequirement, Error> parse(std::string_view text);

    bool satisfiedBy(const CodeSigningInformation& information) const;
    const std::vector<Clause>& clauses() const { return clauses_; }

private:
    explicit CodeRequirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
    std::vector<Clause> clauses_;
};
