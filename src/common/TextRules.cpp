#include "common/TextRules.h"

#include "common/LazyIcu.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace TextRules {

namespace {

// Calls `visit(codePoint, start, end)` for each code point; false on ill-formed UTF-8.
template <typename Visit>
bool eachCodePoint(std::string_view text, Visit visit)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (!visit(c, start, i)) return true;
    }
    return true;
}

bool ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode's White_Space property: a fixed set of 25 code points (the same as
// ICU's u_isUWhiteSpace), so trimming never needs ICU.
bool whiteSpace(UChar32 c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// This thread's character break iterator. Opening one builds its rules
// anew, which costs many times the counting itself, and a status line counts
// thousands of short texts.
UBreakIterator* characterBreaks(const LazyIcu::Common& icu)
{
    struct Owned {
        UBreakIterator* breaks = nullptr;
        decltype(LazyIcu::Common::closeBreaks) close = nullptr;
        ~Owned()
        {
            if (breaks != nullptr) close(breaks);
        }
    };
    thread_local Owned owned;
    if (owned.breaks == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* opened = icu.openBreaks(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) {
            if (opened != nullptr) icu.closeBreaks(opened);
            return nullptr;
        }
        owned.breaks = opened;
        owned.close = icu.closeBreaks;
    }
    return owned.breaks;
}

} // namespace

bool validUtf8(std::string_view text)
{
    return eachCodePoint(text, [](UChar32, std::int32_t, std::int32_t) { return true; });
}

std::optional<std::size_t> utf16Length(std::string_view text)
{
    std::size_t units = 0;
    bool ok = eachCodePoint(text, [&](UChar32 c, std::int32_t, std::int32_t) {
        units += c > 0xFFFF ? 2 : 1;
        return true;
    });
    if (!ok) return std::nullopt;
    return units;
}

std::optional<std::size_t> graphemeCount(std::string_view text)
{
    if (ascii(text)) {
        // In ASCII every character is a cluster of its own, but for CR LF.
        std::size_t pairs = 0;
        for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++pairs;
        return text.size() - pairs;
    }
    if (!validUtf8(text)) return std::nullopt;
    const LazyIcu::Common* icu = LazyIcu::common();
    if (!icu) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(icu->closeText)> utext(
        icu->openUtf8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), icu->closeText);
    UBreakIterator* breaks = characterBreaks(*icu);
    if (U_FAILURE(status) || !utext || !breaks) return std::nullopt;
    // Setting a text starts the iterator afresh: nothing of the last text stays.
    icu->setBreakText(breaks, utext.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    icu->firstBreak(breaks);
    while (icu->nextBreak(breaks) != UBRK_DONE) ++count;
    return count;
}

bool graphemeCountWithin(std::string_view text, std::size_t max)
{
    std::size_t codePoints = 0;
    if (!eachCodePoint(text, [&](UChar32, std::int32_t, std::int32_t) {
            ++codePoints;
            return true;
        }))
        return false;
    // Beyond ASCII graphemeCount has no answer without ICU, and neither has this.
    if (codePoints <= max && (ascii(text) || LazyIcu::common() != nullptr)) return true;
    const std::optional<std::size_t> characters = graphemeCount(text);
    return characters && *characters <= max;
}

bool hasControlOrFormat(std::string_view text)
{
    // ASCII has controls (Cc) and no format characters (Cf).
    if (ascii(text)) {
        return std::any_of(text.begin(), text.end(), [](char c) { return c < 0x20 || c == 0x7f; });
    }
    const LazyIcu::Common* icu = LazyIcu::common();
    if (!icu) return true;
    bool found = false;
    bool ok = eachCodePoint(text, [&](UChar32 c, std::int32_t, std::int32_t) {
        const auto type = icu->charType(c);
        found = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
        return !found;
    });
    return found || !ok;
}

bool hasNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

std::string trimmed(std::string_view text)
{
    std::int32_t first = -1;
    std::int32_t last = 0;
    bool ok = eachCodePoint(text, [&](UChar32 c, std::int32_t start, std::int32_t end) {
        if (!whiteSpace(c)) {
            if (first < 0) first = start;
            last = end;
        }
        return true;
    });
    if (!ok) return std::string(text);
    if (first < 0) return {};
    return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

bool isTrimmed(std::string_view text)
{
    // Trimming would cut nothing exactly when neither end is white space;
    // reading the ends spares the copy a status line's texts would each make.
    UChar32 first = -1;
    UChar32 last = -1;
    const bool ok = eachCodePoint(text, [&](UChar32 c, std::int32_t start, std::int32_t) {
        if (start == 0) first = c;
        last = c;
        return true;
    });
    return ok && (text.empty() || (!whiteSpace(first) && !whiteSpace(last)));
}

} // namespace TextRules
