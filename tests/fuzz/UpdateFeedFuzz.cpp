// The update feed: the signature line's split and the reader of the signed
// bytes (reached only after the signature holds, fuzzed here directly).

#include "FuzzSupport.h"

#include "platform/UpdateFeed.h"
#include "platform/UpdatePolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = Fuzz::text(data, size);
    const UpdateSignature::PublicKey key{};
    const auto read = UpdateFeed::read(text, key);
    Fuzz::require(!read, "nothing verifies with the zero key");
    const auto items = UpdateFeed::parse(text);
    if (items) {
        Fuzz::require(items->size() <= UpdateFeed::maxItems, "the item cap holds");
        for (const auto& item : *items) {
            Fuzz::require(item.length > 0 && item.length <= UpdateFeed::maxArchiveBytes, "the length cap holds");
            (void)DesktopUpdatePolicy::build(item.build);
            (void)DesktopUpdatePolicy::validURL(item.url);
        }
    }
    return 0;
}
