// The person's locale variables (LC_ALL, LC_TIME, LANG) as the windows' dates
// read them: any bytes give a locale's name, and a date formats in it.

#include "FuzzSupport.h"

#include "receiver/vocabulary/ReceiverDateText.h"

#include <algorithm>
#include <array>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Three values, apart at NUL bytes as an environment keeps them.
    std::array<std::string_view, 3> values{};
    std::string_view rest = Fuzz::text(data, size);
    for (std::string_view& value : values) {
        const auto end = rest.find('\0');
        value = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const std::string locale = ReceiverDateText::shownLocale(values[0], values[1], values[2]);
    Fuzz::require(!locale.empty() && locale.size() <= 64, "a locale's name of a bounded size");
    Fuzz::require(std::ranges::all_of(locale, [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                  }),
                  "a locale's name of letters, digits and underscores");
    Fuzz::require(!ReceiverDateText::abbreviatedDateTime(1'767'625'445'000, {locale, "UTC"}).empty(),
                  "a date formats in it");
    return 0;
}
