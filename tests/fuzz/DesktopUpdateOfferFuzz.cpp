// The desktop update offer as the receiver's tray reads it.

#include "FuzzSupport.h"

#include "handshakes/DesktopUpdateOffer.h"

// Decodes the input with no build given, then holds an accepted offer to its size cap, its round
// trip and its build order.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = Fuzz::text(data, size);
    const auto offer = DesktopUpdateOffer::decode(bytes, std::nullopt);
    if (offer) {
        Fuzz::require(bytes.size() <= DesktopUpdateOffer::maxFileBytes, "no offer from an oversize file");
        Fuzz::require(DesktopUpdateOffer::decode(DesktopUpdateOffer::encode(*offer), std::nullopt) == offer,
                      "an offer written and read again is the same");
        // For an offer of build 12, a title must exist against build 11, while the same bytes
        // decoded against build 12 must give nothing.
        Fuzz::require(DesktopUpdateOffer::title(offer, offer->build - 1).has_value(), "a newer offer has a title");
        Fuzz::require(!DesktopUpdateOffer::decode(bytes, offer->build).has_value(), "not newer than itself");
    }
    return 0;
}
