/*
 * Glues one chat command together by plain substring replacement on UTF-8 text.
 */
#include "ui-kit/KitTextMeasureRules.h"

namespace KitTextMeasure {

namespace {

// Resumes after each match in the source, so inserted text is not searched again. `from` must not
// be empty, or the loop would not advance.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string result;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        result.append(text.substr(start, at - start));
        result.append(to);
        start = at + from.size();
    }
    result.append(text.substr(start));
    return result;
}

} // namespace

std::string keepCommands(std::string_view text)
{
    // U+00A0 NO-BREAK SPACE before the separator; U+2060 WORD JOINER after "/" and "-".
    auto joined = replaceAll(text, " \u00B7 /reload-plugins", "\u00A0\u00B7 /reload-plugins");
    // Runs second, since the search above needs the command still unjoined.
    return replaceAll(joined, "/reload-plugins", "/\u2060reload-\u2060plugins");
}

} // namespace KitTextMeasure
