// "inbox-check.json" as the settings window reads it: any bytes give a
// preference or none, and the picker shows a position only for what the
// desktop app itself would write.

#include "FuzzSupport.h"

#include "desktop/supervision/ReceiverInboxCheckPreference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(Fuzz::text(data, size));
    const auto preference = ReceiverInboxCheckPreference::decode(input);
    const auto shown = ReceiverInboxCheckPreference::selection(std::optional<std::string>(input));
    if (!shown) return 0;
    Fuzz::require(preference.has_value(), "a position is shown only for a preference read");
    const auto minutes = ReceiverInboxCheckPreference::minutesAt(*shown);
    Fuzz::require(minutes == preference->minutes && preference->version == ReceiverInboxCheckPreference::currentVersion,
                  "the position shown is the interval of a current file");
    return 0;
}
