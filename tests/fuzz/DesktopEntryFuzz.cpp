// Desktop-entry files: the login item's autostart entry under our name in the
// person's autostart folder, which anyone of the user's programs may have written.

#include "FuzzSupport.h"

#include "platform/XdgAutostart.h"
#include "platform/XdgDesktopEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = Fuzz::text(data, size);
    const auto entry = XdgDesktopEntry::parse(text, XdgAutostart::markerKey);
    if (entry && !entry->exec.empty()) {
        Fuzz::require(entry->exec.size() <= XdgDesktopEntry::maxArguments, "arguments within the cap");
        // What we write for these arguments reads back as the same arguments.
        const auto again = XdgDesktopEntry::parse("[Desktop Entry]\nExec=" + XdgDesktopEntry::execValue(entry->exec) + "\n");
        Fuzz::require(again && again->exec == entry->exec, "an Exec line round-trips");
    }
    (void)XdgDesktopEntry::splitExec(text);
    return 0;
}
