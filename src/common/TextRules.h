#pragma once

// Text measures and rules shared by every reader of outside text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace TextRules {

bool validUtf8(std::string_view text);
// UTF-16 code units of valid UTF-8 text; absent for invalid UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text);
// User-perceived characters (extended grapheme clusters); absent for invalid UTF-8.
std::optional<std::size_t> graphemeCount(std::string_view text);
// Whether graphemeCount(text) is known and at most `max`, counted only when
// the code points alone do not settle it: a cluster holds at least one.
bool graphemeCountWithin(std::string_view text, std::size_t max);
// True when any code point is a control (Cc) or format (Cf) character.
bool hasControlOrFormat(std::string_view text);
// True when the text holds a NUL character.
bool hasNul(std::string_view text);
// Removes leading and trailing Unicode white space (including line breaks).
std::string trimmed(std::string_view text);
bool isTrimmed(std::string_view text);

} // namespace TextRules
