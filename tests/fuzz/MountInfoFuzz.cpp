// /proc/self/mountinfo, read to decide whether a bundle lies on storage only
// this machine writes: any text gives the line of a mount or none, and a line
// found is the one asked for.

#include "FuzzSupport.h"

#include "platform/FixedStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = Fuzz::text(data, size);
    if (text.size() > FixedStorage::maxMountinfoBytes) return 0;
    for (const std::uint64_t id : {1u, 22u, 26u, 4294967295u}) {
        const auto mount = FixedStorage::mountOf(text, id);
        if (!mount) continue;
        Fuzz::require(mount->id == id, "the mount found is the one asked for");
        Fuzz::require(mount->type.size() <= text.size() && mount->source.size() <= text.size(), "fields come from the text");
    }
    return 0;
}
