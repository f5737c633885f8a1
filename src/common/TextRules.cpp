#include "common/TextRules.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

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
    if (!validUtf8(text)) return std::nullopt;
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::nullopt;
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool hasControlOrFormat(std::string_view text)
{
    bool found = false;
    bool ok = eachCodePoint(text, [&](UChar32 c, std::int32_t, std::int32_t) {
        const auto type = u_charType(c);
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
        if (!u_isUWhiteSpace(c)) {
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
    return validUtf8(text) && trimmed(text).size() == text.size();
}

} // namespace TextRules
