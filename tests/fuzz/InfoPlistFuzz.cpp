// XML property lists: an Info.plist and the information dictionary a
// signature carries.

#include "FuzzSupport.h"

#include "platform/PropertyList.h"

// Parses the same XML through both entry points and, where a dictionary comes out, requires the
// two to agree, then runs the typed getters and key lookups with their results ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view xml = Fuzz::text(data, size);
    const auto value = PropertyList::parse(xml);
    const auto dictionary = PropertyList::parseDictionary(xml);
    // Agreement is checked one way: XML that parse takes but parseDictionary refuses passes.
    if (dictionary) {
        Fuzz::require(value && value->dictionary() && *value->dictionary() == *dictionary,
                      "a dictionary reads the same either way");
        (void)PropertyList::text(*dictionary, "CFBundleIdentifier");
        (void)PropertyList::integer(*dictionary, "CFBundleVersion");
        (void)PropertyList::boolean(*dictionary, "LSUIElement");
        for (const auto& [key, item] : *dictionary) (void)PropertyList::find(*dictionary, key);
    }
    return 0;
}
