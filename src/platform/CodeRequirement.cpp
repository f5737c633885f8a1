/*
 * Parses a small requirement language for code signatures and tests signing information against
 * the result. Scanner walks the text once, and parse() turns each clause into a kind and a value,
 * accepting only clauses joined by "and". Unknown words or leftover text fail the whole parse
 * rather than being skipped, since a dropped clause would loosen the requirement. satisfiedBy()
 * then demands every clause.
 */
#include "platform/CodeRequirement.h"

#include "platform/CodeSignature.h"

#include <optional>

namespace {

class Scanner {
public:
    // Holds a view only: the text must outlive the scanner and the words it returns.
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd()
    {
        skipSpace();
        return position_ == text_.size();
    }
    // A bare word: everything up to white space, a quote or "=".
    std::optional<std::string_view> word()
    {
        skipSpace();
        const auto start = position_;
        // Brackets and dots do not end a word, so "leaf[subject.OU]" is read as one; in
        // "identifier=" the word stops before the sign.
        while (position_ < text_.size() && !isSpace(text_[position_]) && text_[position_] != '"' && text_[position_] != '=') {
            ++position_;
        }
        if (position_ == start) return std::nullopt;
        return text_.substr(start, position_ - start);
    }
    bool expectWord(std::string_view expected)
    {
        const auto save = position_;
        const auto found = word();
        if (found == expected) return true;
        // A mismatch gives the position back, leaving the word to be read by the next attempt.
        position_ = save;
        return false;
    }
    bool equalsSign()
    {
        skipSpace();
        if (position_ < text_.size() && text_[position_] == '=') {
            ++position_;
            return true;
        }
        return false;
    }
    // A double-quoted text without escapes or control characters.
    std::optional<std::string> quoted()
    {
        skipSpace();
        if (position_ >= text_.size() || text_[position_] != '"') return std::nullopt;
        const auto start = ++position_;
        while (position_ < text_.size() && text_[position_] != '"') {
            const auto byte = static_cast<unsigned char>(text_[position_]);
            // A backslash is refused rather than interpreted, so the value is exactly the bytes
            // between the quotes.
            if (byte < 0x20 || byte == 0x7f || byte == '\\') return std::nullopt;
            ++position_;
        }
        // Refuses both a missing closing quote and an empty value.
        if (position_ >= text_.size() || position_ == start) return std::nullopt;
        std::string value(text_.substr(start, position_ - start));
        ++position_;
        return value;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace()
    {
        while (position_ < text_.size() && isSpace(text_[position_])) ++position_;
    }
    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace

std::expected<CodeRequirement, CodeRequirement::Error> CodeRequirement::parse(std::string_view text)
{
    Scanner scanner(text);
    std::vector<Clause> clauses;
    // Each round reads one clause. Empty text and a trailing "and" both fail at the keyword, so a
    // parsed requirement has at least one clause.
    do {
        const auto keyword = scanner.word();
        if (!keyword) return std::unexpected(Error::syntax);
        if (*keyword == "anchor") {
            if (!scanner.expectWord("apple") || !scanner.expectWord("generic")) return std::unexpected(Error::syntax);
            clauses.push_back({Clause::Kind::anchorGeneric, {}});
        } else if (*keyword == "certificate") {
            if (!scanner.expectWord("leaf[subject.OU]") || !scanner.equalsSign()) return std::unexpected(Error::syntax);
            auto value = scanner.quoted();
            if (!value) return std::unexpected(Error::syntax);
            clauses.push_back({Clause::Kind::team, std::move(*value)});
        } else if (*keyword == "identifier") {
            // The sign is optional here, so both identifier "a" and identifier = "a" parse; the
            // certificate clause insists on it.
            scanner.equalsSign();
            auto value = scanner.quoted();
            if (!value) return std::unexpected(Error::syntax);
            clauses.push_back({Clause::Kind::identifier, std::move(*value)});
        } else {
            return std::unexpected(Error::syntax);
        }
        // The only successful way out: the text must end directly after a complete clause.
        if (scanner.atEnd()) return CodeRequirement(std::move(clauses));
    } while (scanner.expectWord("and"));
    return std::unexpected(Error::syntax);
}

bool CodeRequirement::satisfiedBy(const CodeSigningInformation& information) const
{
    // An ad-hoc signature names no signer, so it is refused before the clauses, even when the
    // requirement consists of an identifier alone that would match.
    if (information.anchor == TrustAnchors::Kind::adhoc) return false;
    // The clauses are a conjunction; two identifier clauses with different values can therefore
    // never be satisfied.
    for (const Clause& clause : clauses_) {
        switch (clause.kind) {
        case Clause::Kind::anchorGeneric:
            break; // every non-ad-hoc signature has been checked against a compiled-in anchor
        case Clause::Kind::team:
            if (information.team != clause.value) return false;
            break;
        case Clause::Kind::identifier:
            if (information.identifier != clause.value) return false;
            break;
        }
    }
    return true;
}
