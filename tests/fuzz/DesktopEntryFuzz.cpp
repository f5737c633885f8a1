// XDG autostart entries: a file under our name in the person's autostart
// folder, which anyone of the user's programs may have written.

#include "FuzzSupport.h"

#include "platform/XdgAutostart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = Fuzz::text(data, size);
    const auto entry = XdgAutostart::parse(text);
    if (entry && !entry->exec.empty()) {
        Fuzz::require(entry->exec.size() <= XdgAutostart::maxArguments, "arguments within the cap");
        // What we write for these arguments reads back as the same arguments.
        const auto again = XdgAutostart::parse("[Desktop Entry]\nExec=" + XdgAutostart::execValue(entry->exec) + "\n");
        Fuzz::require(again && again->exec == entry->exec, "an Exec line round-trips");
    }
    (void)XdgAutostart::splitExec(text);
    return 0;
}
